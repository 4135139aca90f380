// INTERIM serving loops of outgoing HTTP and SMTP instances and the server of accepted SMTP
// connections, until that code lands. Each logs at ERROR that the protocol cannot be served
// yet and returns; the caller closes the connection. The loops of outgoing instances pause a
// second first, so that an instance thread calling them again and again does not spin. Weak, so
// a test program or the real code replaces one by defining it.
#include "connector/session/interim_serve.h"
#include "web/http.h"

#define KIV_WEAK __attribute__((weak))

KIV_WEAK void http_serve(connectorthread_t *ct) {
  connector_interim_unserved(ct, "http_serve", true);
}

KIV_WEAK void smtp_serve(connectorthread_t *ct) {
  connector_interim_unserved(ct, "smtp_serve", true);
}

KIV_WEAK void smtp_server(connectorthread_t *ct) {
  connector_interim_unserved(ct, "smtp_server", false);
}
