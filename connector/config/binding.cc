// The PROTOCOL names a connector section may give: which protocol number and variant each one
// selects, which driver set-up fills a new connector's hooks, and which names ask for TLS; and
// which serving loop the instances of each protocol and direction run, so that creation refuses a
// connector whose loop is still a stand-in.
//
// The tables are constant, and the record of stand-in loops is complete before main; lookups need
// no lock.
#include <string.h>

#include "connector/config/create_int.h"
#include "connector/session/interim_serve.h"
#include "mms/mms.h"
#include "plugin/plugintype.h"
#include "protocol/drivers.h"
#include "web/http.h"

namespace {

const connector_binding_t bindings[] = {
    {"OZM", PROTOCOL_OZM, 0, nullptr, 0, nullptr},
    {"HTTP", PROTOCOL_HTTP, 0, http_func_setup, 0, nullptr},
    {"HTTPS", PROTOCOL_HTTP, 0, http_func_setup, 1, nullptr},
    {"HTTP-MOBILEWAY", PROTOCOL_HTTP, 1, http_func_setup, 0, nullptr},
    {"HTTP-SWAPCOM", PROTOCOL_HTTP, 2, http_func_setup, 0, nullptr},
    {"HTTP-DYNAMIC", PROTOCOL_HTTP, 6, http_func_setup, 0, nullptr},
    {"HTTP-SYNIVERSEHLR", PROTOCOL_HTTP, 7, http_func_setup, 0, nullptr},
    {"HTTP-TYNTECHLR", PROTOCOL_HTTP, 8, http_func_setup, 0, nullptr},
    {"HTTP-JSON", PROTOCOL_HTTP, 9, http_func_setup, 0, nullptr},
    {"SMTP", PROTOCOL_SMTP, 0, smtp_func_setup, 0, nullptr},
    {"SMTPS", PROTOCOL_SMTP, 0, smtp_func_setup, 1, nullptr},
    {"UCP", PROTOCOL_UCP, 0, ucp_func_setup, 0, nullptr},
    {"UCPS", PROTOCOL_UCP, 0, ucp_func_setup, 1, nullptr},
    {"CIMD2", PROTOCOL_CIMD2, 0, cimd2_func_setup, 0, nullptr},
    {"CIMD2S", PROTOCOL_CIMD2, 0, cimd2_func_setup, 1, nullptr},
    {"SMSCI", PROTOCOL_CIMD2, SUBPROTOCOL_SMSCI, cimd2_func_setup, 0, nullptr},
    {"SMSCIS", PROTOCOL_CIMD2, SUBPROTOCOL_SMSCI, cimd2_func_setup, 1, nullptr},
    {"SMPP", PROTOCOL_SMPP, 0, smpp_func_setup, 0, nullptr},
    {"SMPPS", PROTOCOL_SMPP, 0, smpp_func_setup, 1, nullptr},
    {"OIS", PROTOCOL_OIS, 0, ois_func_setup, 0, nullptr},
    {"GSM", PROTOCOL_GSM, 0, gsm_func_setup, 0, nullptr},
    {"EBE", PROTOCOL_EBE, 0, ebe_func_setup, 0, nullptr},
    {"MM1", PROTOCOL_MM1, 0, nullptr, 0, nullptr},
    {"EAIF", PROTOCOL_EAIF, 0, nullptr, 0, nullptr},
    {"MM7", PROTOCOL_MM7, 0, nullptr, 0, "REL-5-MM7-1-2"},
    {"MM7-TMOBILE", PROTOCOL_MM7, 3, nullptr, 0, "REL-5-MM7-1-3"},
    {"PAP", PROTOCOL_PAP, 0, nullptr, 0, nullptr},
    {"PAP-PPG", PROTOCOL_PAP, 5, nullptr, 0, nullptr},
    {"CMGPAP", PROTOCOL_CMG, 0, nullptr, 0, nullptr},
    {"DLL", PROTOCOL_DLL, 0, dll_func_setup, 0, nullptr},
    {"ROUTE", PROTOCOL_ROUTE, 0, nullptr, 0, nullptr},
};

// The protocols whose instances run a loop of their own on one side (connector/session/serve.cc
// for incoming, serve_sms.cc for outgoing). The SMS protocols and ROUTE run the framework's loops,
// and a connector with the state machine runs the machine instead, whatever its protocol.
struct own_loop_t {
  protocol_t protocol;
  int type;  // CREATION_INCOMING or CREATION_OUTGOING
  connector_loop_t loop;
};

const own_loop_t own_loops[] = {
    {PROTOCOL_OZM, CREATION_INCOMING, ozm_server},
    {PROTOCOL_HTTP, CREATION_INCOMING, http_server},
    {PROTOCOL_MM1, CREATION_INCOMING, http_server},
    {PROTOCOL_EAIF, CREATION_INCOMING, http_server},
    {PROTOCOL_MM7, CREATION_INCOMING, http_server},
    {PROTOCOL_PAP, CREATION_INCOMING, http_server},
    {PROTOCOL_CMG, CREATION_INCOMING, http_server},
    {PROTOCOL_SMTP, CREATION_INCOMING, smtp_server},
    {PROTOCOL_HTTP, CREATION_OUTGOING, http_serve},
    {PROTOCOL_SMTP, CREATION_OUTGOING, smtp_serve},
    {PROTOCOL_GSM, CREATION_OUTGOING, gsm_serve},
    {PROTOCOL_EBE, CREATION_OUTGOING, ebe_serve},
    {PROTOCOL_MM1, CREATION_OUTGOING, mms_serve},
    {PROTOCOL_EAIF, CREATION_OUTGOING, mms_serve},
    {PROTOCOL_MM7, CREATION_OUTGOING, mms_serve},
    {PROTOCOL_PAP, CREATION_OUTGOING, mms_serve},
    {PROTOCOL_CMG, CREATION_OUTGOING, mms_serve},
    {PROTOCOL_DLL, CREATION_OUTGOING, dll_serve},
};

}  // namespace

int connector_binding_servable(protocol_t protocol, int type, int csm) {
  if (csm) return 1;
  for (const own_loop_t &l : own_loops)
    if (l.protocol == protocol && l.type == type) return connector_interim_loop(l.loop) ? 0 : 1;
  return 1;
}

const connector_binding_t *connector_binding_find(const char *name) {
  if (name == nullptr) return nullptr;
  for (const connector_binding_t &b : bindings)
    if (strcmp(b.name, name) == 0) return &b;
  return nullptr;
}

const connector_binding_t *connector_binding_table(int *count) {
  if (count != nullptr) *count = (int)(sizeof bindings / sizeof bindings[0]);
  return bindings;
}
