// INTERIM serving loops of outgoing HTTP and SMTP instances and the servers of accepted HTTP and
// SMTP connections, until that code lands. Each logs at ERROR that the protocol cannot be served
// yet and returns; the caller closes the connection. The loops of outgoing instances pause a
// second first, so that an instance thread calling them again and again does not spin. Weak, so
// a test program or the real code replaces one by defining it.
#include "base/deadline.h"
#include "base/log.h"
#include "connector/connector.h"
#include "web/http.h"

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

KIV_WEAK void http_serve(connectorthread_t *ct) { not_served(ct, "http_serve", true); }
KIV_WEAK void smtp_serve(connectorthread_t *ct) { not_served(ct, "smtp_serve", true); }
KIV_WEAK void http_server(connectorthread_t *ct) { not_served(ct, "http_server", false); }
KIV_WEAK void smtp_server(connectorthread_t *ct) { not_served(ct, "smtp_server", false); }
