// Asking an instance to drop its session (cc_bounce): the bounce flag, which the instance's
// thread sees at its next check (a state machine is woken with UNBIND at once, cc_setflags).
// Any thread may bounce an instance; the flag word is guarded by its threadlock.
#include "base/log.h"
#include "connector/core/ccname.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/session/session.h"

int cc_bounce(connectorchild_t *cc) {
  if (cc == nullptr) return 0;
  cc_log(cc, XLOG_DEBUG2, "%s: %s signalling a bounce\n", "cc_bounce", connector_ccname(cc));
  const int old = cc_getflags(cc);
  cc_setflags(cc, CC_FLAG_BOUNCE);
  return old;
}
