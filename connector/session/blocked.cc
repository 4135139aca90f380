// The hold point of an instance's writer: first the reload pause point, then the connector's hold
// (holduntil, monotonic). A held instance pauses its thread a little each pass and sends nothing;
// once the hold is over an instance left in ERROR by its failures becomes IDLE and its last
// failure is forgotten.
//
// holduntil is read under the connector's reroutelock; the pause is taken with no lock held.
#include "base/thread/deadline.h"
#include "base/log.h"
#include "base/mutex.h"
#include "connector/core/ccname.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/group/group.h"
#include "connector/session/session.h"

namespace {

// The longest pause of one pass, in milliseconds.
constexpr long kMaxPauseMsecs = 1000;

}  // namespace

int connector_blocked(connectorchild_t *cc, const struct timeval *now) {
  if (cc == nullptr) return 0;
  connector_checkrefresh(cc, 0);
  connector_t *c = cc->connector;
  if (c == nullptr) return 0;
  struct timeval clock;
  if (now == nullptr) {
    get_timing_tv(&clock);
    now = &clock;
  }
  struct timeval left;
  mutex_lock(c->reroutelock);
  tv_diff(now, &c->holduntil, &left);
  mutex_unlock(c->reroutelock);
  if (left.tv_sec < 0 || left.tv_usec < 0 || (left.tv_sec == 0 && left.tv_usec == 0)) {
    if (cc_getstate(cc) == ZRTTHREADSTATE_ERROR) cc_setstate(cc, ZRTTHREADSTATE_IDLE);
    cc_clear_error(cc);
    return 0;
  }
  cc_log(cc, XLOG_DEBUG2, "%s: %s Holding for %ld.%06ld more seconds.\n", "connector_blocked",
         connector_ccname(cc), static_cast<long>(left.tv_sec), static_cast<long>(left.tv_usec));
  long msecs = kMaxPauseMsecs;
  if (left.tv_sec < 1) msecs = left.tv_usec / 1000 > 0 ? left.tv_usec / 1000 : 1;
  xpause(static_cast<unsigned int>(msecs));
  return 1;
}
