// The serving loops of the protocols whose loops are still stand-ins (OZM, SMTP, GSM, EBE, the MMS
// protocols, DLL), and the blocking loop of outgoing HTTP, which would connect to its address, for
// a test program that builds connectors of those protocols as fixtures rather than to serve them.
//
// Creation refuses a connector whose loop is a stand-in; these definitions are the program's own,
// so they replace the weak stand-ins and creation takes such connectors. Each behaves as the
// stand-in does. They are strong definitions: include this header from exactly one file of a test
// program.
#ifndef KIV_TESTS_SUPPORT_SERVING_LOOPS_H
#define KIV_TESTS_SUPPORT_SERVING_LOOPS_H

#include "connector/session/interim_serve.h"
#include "mms/mms.h"
#include "plugin/plugintype.h"
#include "protocol/drivers.h"
#include "web/http.h"

#define KIV_TEST_SERVING_LOOP(name, pause) \
  void name(connectorthread_t *ct) { connector_interim_unserved(ct, #name, pause); }

KIV_TEST_SERVING_LOOP(gsm_serve, true)
KIV_TEST_SERVING_LOOP(ebe_serve, true)
KIV_TEST_SERVING_LOOP(ozm_server, false)
KIV_TEST_SERVING_LOOP(http_serve, true)
KIV_TEST_SERVING_LOOP(smtp_serve, true)
KIV_TEST_SERVING_LOOP(smtp_server, false)
KIV_TEST_SERVING_LOOP(mms_serve, true)
KIV_TEST_SERVING_LOOP(dll_serve, true)

#undef KIV_TEST_SERVING_LOOP

#endif  // KIV_TESTS_SUPPORT_SERVING_LOOPS_H
