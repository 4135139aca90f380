// Two health marks of an instance: the just-connected flag, which the first successful read of a
// connection clears together with the failed-connect count (a connection counts as good only
// once something was read on it) and with an accepted connection's first-request mark, and the remembered last failure, forgotten when the
// connector's hold is over.
//
// The flag and the count change under the instance's threadlock; the last failure is written on
// the instance's own thread only.
#include "base/log.h"
#include "base/mutex.h"
#include "connector/core/ccname.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/session/session.h"
#include "message/ozm.h"

void connector_readok(connectorchild_t *cc) {
  if (cc == nullptr) return;
  mutex_lock(&cc->threadlock);
  cc->flags &= ~CC_FLAG_AWAITING_REQUEST;
  const bool first = (cc->flags & CC_FLAG_JUST_CONNECTED) != 0;
  if (first) {
    cc->flags &= ~CC_FLAG_JUST_CONNECTED;
    cc->failedconnects = 0;
  }
  mutex_unlock(&cc->threadlock);
  if (first) cc_log(cc, XLOG_DEBUG2, "%s: %s\n", "connector_readok", connector_ccname(cc));
}

void cc_clear_error(connectorchild_t *cc) {
  if (cc == nullptr) return;
  // Written only when set: the pass of an instance without failure leaves the fields alone.
  if (cc->lastlevel == -1 && cc->lastcommand == OZM_SMSCOP_NONE && cc->lasterror == 0) return;
  cc->lastlevel = -1;
  cc->lastcommand = OZM_SMSCOP_NONE;
  cc->lasterror = 0;
}
