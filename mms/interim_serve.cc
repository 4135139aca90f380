// INTERIM serving loop of outgoing MMS instances, until the MMS roads land: it logs at ERROR that
// the protocol cannot be served yet, pauses a second (so an instance thread calling it again and
// again does not spin) and returns. Weak, so a test program or the real loop replaces it.
#include "connector/session/interim_serve.h"
#include "mms/mms.h"

__attribute__((weak)) void mms_serve(connectorthread_t *ct) {
  connector_interim_unserved(ct, "mms_serve", true);
}
