// INTERIM serving loops of the protocols that have their own (GSM terminals, EBE programs) and the
// server of accepted OZM connections, until those drivers land. Each logs at ERROR that the
// protocol cannot be served yet and returns; the caller closes the connection. The loops of
// outgoing instances pause a second first, so that an instance thread calling them again and
// again does not spin. Weak, so a test program or the driver replaces one by defining it.
#include "connector/session/interim_serve.h"
#include "protocol/drivers.h"

#define KIV_WEAK __attribute__((weak))

KIV_WEAK void gsm_serve(connectorthread_t *ct) {
  connector_interim_unserved(ct, "gsm_serve", true);
}

KIV_WEAK void ebe_serve(connectorthread_t *ct) {
  connector_interim_unserved(ct, "ebe_serve", true);
}

KIV_WEAK void ozm_server(connectorthread_t *ct) {
  connector_interim_unserved(ct, "ozm_server", false);
}
