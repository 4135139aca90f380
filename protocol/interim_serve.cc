// INTERIM serving loops of the protocols that have their own (GSM terminals, EBE programs) and the
// server of accepted OZM connections, until those drivers land. Each logs at ERROR that the
// protocol cannot be served yet and returns; the caller closes the connection. The loops of
// outgoing instances pause a second first, so that an instance thread calling them again and
// again does not spin. Weak, so a test program or the driver replaces one by defining it.
#include "base/deadline.h"
#include "base/log.h"
#include "connector/connector.h"
#include "protocol/drivers.h"

#define KIV_WEAK __attribute__((weak))

namespace {

constexpr unsigned kLoopPauseMs = 1000;

void not_served(connectorthread_t *ct, const char *fn, bool pause) {
  connectorchild_t *cc = ct != nullptr ? ct->cc : nullptr;
  cc_log(cc, XLOG_ERROR, "%s: %s this protocol cannot be served yet\n", fn,
         cc != nullptr && cc->nameno != nullptr ? cc->nameno : "");
  if (pause) xpause(kLoopPauseMs);
}

}  // namespace

KIV_WEAK void gsm_serve(connectorthread_t *ct) { not_served(ct, "gsm_serve", true); }
KIV_WEAK void ebe_serve(connectorthread_t *ct) { not_served(ct, "ebe_serve", true); }
KIV_WEAK void ozm_server(connectorthread_t *ct) { not_served(ct, "ozm_server", false); }
