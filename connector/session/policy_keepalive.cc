// The timed exchanges a bound session makes without traffic: the keep-alive of the persistent
// instances (KEEPALIVE seconds after the last operation, which it resets; without KEEPALIVE a
// persistent instance of a STATIC connector, which no idle time-out ends, sends it after
// IDLETIMEOUT seconds, where it would otherwise have logged out) and the receive poll (every
// POLLRECEIVE seconds).
//
// Both run on the instance's thread at the end of a pass that may have waited on the instance's
// condition for up to a second since the context was refreshed: they read the monotonic clock,
// the instance's state and flags (threadlock) and the connector's removed bit themselves rather
// than the context's snapshot, so a session that ended meanwhile gets no keep-alive.
// lastpollreceive is the instance thread's own; lastop is also set by the reader thread on each
// read (a keep-alive that races with a read only moves it by the same second).
#include "base/thread/deadline.h"
#include "base/log.h"
#include "base/mutex.h"
#include "connector/core/ccname.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/session/session.h"

namespace {

// Monotonic seconds now, never before the context's now.
time_t now_secs(const connectorthread_t *ct) {
  const time_t now = get_timing_secs(nullptr);
  return now > ct->now.monotonic.tv_sec ? now : ct->now.monotonic.tv_sec;
}

bool removed(const connector_t *c) {
  return (connector_peekflags(c, CONNECTOR_FLAGS_WORD1) & CONNECTOR_FLAG2_REMOVED) != 0;
}

// Seconds from the last operation to the keep-alive of a persistent instance; 0 none.
int keepalive_interval(connector_t *c) {
  if (c->keepalive > 0) return c->keepalive;
  if (!(connector_peekflags(c, CONNECTOR_FLAGS_WORD0) & CONNECTOR_FLAG_STATIC)) return 0;
  mutex_lock(c->flaglock);  // a reload changes IDLETIMEOUT under it
  const int secs = c->idletimeout;
  mutex_unlock(c->flaglock);
  return secs;
}

}  // namespace

void ct_keepalive(connectorthread_t *ct) {
  if (ct == nullptr || ct->cc == nullptr || ct->cc->connector == nullptr) return;
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  if (c->func_keepalive == nullptr || cc_getstate(cc) != ZRTTHREADSTATE_BOUND ||
      (cc_getflags(cc) & (CC_FLAG_ABORT | CC_FLAG_TERMINATE)) || removed(c))
    return;
  if (cc->instance >= c->persistent_instances) return;
  const int every = keepalive_interval(c);
  const time_t now = now_secs(ct);
  if (every <= 0 || now < cc_lastop(cc) + every) return;
  cc_log(cc, XLOG_DEBUG2, "%s: %s keepalive after %ld seconds\n", "ct_keepalive",
         connector_ccname(cc), static_cast<long>(now - cc_lastop(cc)));
  c->func_keepalive(ct);
  cc_set_lastop(cc, now);
}

int check_pollreceive(connectorthread_t *ct, int checkonly, void *arg) {
  if (ct == nullptr || ct->cc == nullptr || ct->cc->connector == nullptr) return 0;
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  if (c->func_pollreceive == nullptr || c->pollreceive <= 0) return 0;
  const time_t now = now_secs(ct);
  const bool due = now >= cc->lastpollreceive + c->pollreceive;
  if (checkonly) return due ? 1 : 0;
  if (!due || cc_getstate(cc) != ZRTTHREADSTATE_BOUND) return 0;
  c->func_pollreceive(ct, arg);
  cc->lastpollreceive = now;
  return 1;
}
