// INTERIM serving loop of outgoing loadable-driver instances, until that loop lands: it logs at
// ERROR that the protocol cannot be served yet, pauses a second (so an instance thread calling it
// again and again does not spin) and returns. Weak, so a test program or the real loop replaces
// it.
#include "connector/session/interim_serve.h"
#include "plugin/plugintype.h"

__attribute__((weak)) void dll_serve(connectorthread_t *ct) {
  connector_interim_unserved(ct, "dll_serve", true);
}
