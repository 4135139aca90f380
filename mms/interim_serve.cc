// INTERIM serving loop of outgoing MMS instances, until the MMS roads land: it logs at ERROR that
// the protocol cannot be served yet, pauses a second (so an instance thread calling it again and
// again does not spin) and returns. Weak, so a test program or the real loop replaces it.
#include "base/deadline.h"
#include "base/log.h"
#include "connector/connector.h"
#include "mms/mms.h"

__attribute__((weak)) void mms_serve(connectorthread_t *ct) {
  connectorchild_t *cc = ct != nullptr ? ct->cc : nullptr;
  cc_log(cc, XLOG_ERROR, "%s: %s this protocol cannot be served yet\n", "mms_serve",
         cc != nullptr && cc->nameno != nullptr ? cc->nameno : "");
  xpause(1000);
}
