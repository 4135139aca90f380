// When a session ends and how: the time-out of a session (abort or bounce asked, forced closed,
// an accepted connection silent past FIRSTREQUESTTIMEOUT, IDLETIMEOUT, the logged-in user's own
// idle time-out), the end of an idle session (logout first
// for an outgoing instance, then the close that fits the connection), the protocol loops' idle
// close, and the logout of an outgoing instance. A persistent instance of a STATIC connector
// never times out for idleness: it stays bound.
//
// Runs on the instance's thread. The user's idle time-out is read under the instance's userlock
// and the user's lock, the list sizes under each list's lock, flags and states under threadlock.
// A session that ends before anything was read on it (still just connected) counts as a failed
// connect, unless an abort was asked for.
#include "base/log.h"
#include "base/mutex.h"
#include "base/pbuf.h"
#include "connector/core/ccname.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/send/inflight.h"
#include "connector/session/session.h"
#include "services/proxy.h"

namespace {

constexpr int kIncoming = 1;
constexpr int kOutgoing = 2;
// Proxy flags: proxied without a login of its own, logged out, must disconnect.
constexpr int kProxyNoOwnLogin = PROXY_FLAG_RAW;
constexpr int kProxyLoggedOut = PROXY_FLAG_PARTNER_GONE;
constexpr int kProxyMustDisconnect = PROXY_FLAG_DISCONNECTING;

bool nothing_outstanding(connectorchild_t *cc) {
  return cc_oplist_size(&cc->pending_messages_lock, &cc->pending_messages) == 0 &&
         cc_oplist_size(&cc->opssent_lock, &cc->opssent) == 0 &&
         cc_oplist_size(&cc->pending_replies_lock, &cc->pending_replies) == 0;
}

// IDLETIMEOUT: a reload changes it under the connector's flaglock while instances of incoming
// connectors keep running.
int configured_idletimeout(connector_t *c) {
  mutex_lock(c->flaglock);
  const int secs = c->idletimeout;
  mutex_unlock(c->flaglock);
  return secs;
}

// FIRSTREQUESTTIMEOUT, changed by a reload as IDLETIMEOUT is.
int first_request_timeout(connector_t *c) {
  mutex_lock(c->flaglock);
  const int secs = c->firstrequesttimeout;
  mutex_unlock(c->flaglock);
  return secs;
}

// The idle time-out of the logged-in user (0 none), with its name copied into user.
int user_idletimeout(connectorchild_t *cc, vbuf_t *user) {
  int secs = 0;
  mutex_lock(&cc->userlock);
  accessuser_t *au = cc->au;
  if (au != nullptr) {
    mutex_lock(&au->lock);
    secs = au->idletimeout;
    vbuf_append(user, au->user != nullptr ? au->user : "");
    mutex_unlock(&au->lock);
  }
  mutex_unlock(&cc->userlock);
  return secs;
}

// Ask a running reader to stop (state IDLE). One that has ended stays DEAD: a DEAD reader set
// back to IDLE would never say DEAD again, and the close that waits for it would wait for ever.
void stop_running_reader(connectorchild_t *cc) {
  mutex_lock(&cc->threadlock);
  const thread_state_t old = cc->readerthreadstate;
  const bool running = old != ZRTTHREADSTATE_NULL && old != ZRTTHREADSTATE_DEAD;
  if (running) cc->readerthreadstate = ZRTTHREADSTATE_IDLE;
  mutex_unlock(&cc->threadlock);
  if (running)
    cc_log(cc, XLOG_DEBUG, "%s: %s reader state 0x%02x -> 0x%02x\n", "cc_setreaderstate",
           connector_ccname(cc), old, ZRTTHREADSTATE_IDLE);
}

// A persistent instance of a STATIC outgoing connector: bound for good, kept by its keep-alive.
bool keeps_bind(const connectorchild_t *cc) {
  const connector_t *c = cc->connector;
  return c->type == kOutgoing && cc->instance < c->persistent_instances &&
         (connector_peekflags(c, CONNECTOR_FLAGS_WORD0) & CONNECTOR_FLAG_STATIC) != 0;
}

// A session ended before its first successful read: a failed connect (status tells where).
void count_failed_connect(connectorchild_t *cc, const char *fn, int status) {
  mutex_lock(&cc->threadlock);
  const int failedconnects = cc->failedconnects;
  mutex_unlock(&cc->threadlock);
  cc_log(cc, XLOG_DEBUG, "%s: %s failedconnects=%d\n", fn, connector_ccname(cc), failedconnects);
  connector_connect_error(cc, nullptr, CONNECTOR_EVENT_SEND, 0, status);
}

}  // namespace

int connector_timedout(connectorthread_t *ct) {
  static const char fn[] = "connector_timedout";
  if (ct == nullptr || ct->cc == nullptr || ct->cc->connector == nullptr) return 0;
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  const int flags = cc_getflags(cc);
  if (flags & CC_FLAG_ABORT) {
    cc_log(cc, XLOG_DEBUG, "%s: %s abort\n", fn, connector_ccname(cc));
    return 1;
  }
  if (flags & CC_FLAG_BOUNCE) return 1;
  if (connector_peekflags(c, CONNECTOR_FLAGS_WORD1) & CONNECTOR_FLAG2_FORCED_CLOSED) return 1;
  // However quiet its line, a STATIC session keeps its bind (ct_keepalive holds it open).
  if (keeps_bind(cc)) return 0;
  const time_t now = ct->now.monotonic.tv_sec;
  const int idletimeout = configured_idletimeout(c);
  const time_t lastop = cc_lastop(cc);
  // An accepted connection that has sent nothing yet: lastop is still the accept's second.
  const int firstrequest = first_request_timeout(c);
  if ((flags & CC_FLAG_AWAITING_REQUEST) && firstrequest > 0 && now >= lastop + firstrequest) {
    cc_log(cc, XLOG_DEBUG, "%s: %s sent no request within %d seconds (%ld)\n", fn,
           connector_ccname(cc), firstrequest, static_cast<long>(now - lastop));
    return 1;
  }
  if (idletimeout > 0 && now >= lastop + idletimeout) {
    cc_log(cc, XLOG_DEBUG, "%s: %s timed out with idletimeout %d, has been %ld seconds\n", fn,
           connector_ccname(cc), idletimeout, static_cast<long>(now - lastop));
    return 1;
  }
  vbuf_t user;
  vbuf_init0(&user);
  const int secs = user_idletimeout(cc, &user);
  const bool user_timedout = secs > 0 && now >= lastop + secs;
  if (user_timedout)
    cc_log(cc, XLOG_DEBUG, "%s: %s user `%s' timed out\n", fn, connector_ccname(cc),
           vbuf_notnull(&user));
  vbuf_freeptr(&user);
  return user_timedout ? 1 : 0;
}

int connector_should_disconnect(connectorthread_t *ct) {
  static const char fn[] = "connector_should_disconnect";
  if (ct == nullptr || ct->cc == nullptr) return 0;
  connectorchild_t *cc = ct->cc;
  const int flags = cc_getflags(cc);
  const thread_state_t state = cc_getstate(cc);
  if (flags & (CC_FLAG_REFRESH_LOCKED | CC_FLAG_WRITER_PAUSED | CC_FLAG_READER_PAUSED)) {
    cc_log(cc, XLOG_DEBUG2,
           "%s: %s state 0x%02x reader state 0x%02x flags 0x%02x => don't disconnect\n", fn,
           connector_ccname(cc), state, cc_getreaderstate(cc), flags);
    return 0;
  }
  if (!connector_state_bound_or_connected(state) || !nothing_outstanding(cc)) return 0;
  const int proxy_flags = cc_getproxyflags(cc);
  cc_log(cc, XLOG_DEBUG, "%s: %s state %d flags 0x%02x proxy state %d, proxy flags 0x%02x\n", fn,
         connector_ccname(cc), state, flags, static_cast<int>(cc_getproxystate(cc)), proxy_flags);
  return (proxy_flags & kProxyMustDisconnect) || connector_timedout(ct) ? 1 : 0;
}

int connector_disconnect_if_needed(connectorthread_t *ct, int *dobreak) {
  static const char fn[] = "connector_disconnect_if_needed";
  int ignored = 0;
  if (dobreak == nullptr) dobreak = &ignored;
  *dobreak = 0;
  if (!connector_should_disconnect(ct) || ct->cc->connector == nullptr) return 0;
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  const thread_state_t state = cc_getstate(cc);
  if (c->type == kOutgoing && state == ZRTTHREADSTATE_BOUND && connector_logout_outgoing(ct))
    return 1;  // the disconnect follows once the logout is answered
  cc_log(cc, XLOG_DEBUG, "%s: %s disconnecting, idle timeout %d\n", fn, connector_ccname(cc),
         configured_idletimeout(c));

  const bool modem_line = vbuf_length(&c->modem) > 0;
  if (c->type == kIncoming && cc_getstate(cc) == ZRTTHREADSTATE_CONNECTED) {
    stop_running_reader(cc);
    *dobreak = 1;
    return 1;
  }
  if (c->type == kOutgoing || !modem_line) {
    const int old = cc_clearflags(cc, CC_FLAG_ABORT);
    // Looked at before the close, which may end the connection's marks.
    const bool never_read = !(old & CC_FLAG_ABORT) && (old & CC_FLAG_JUST_CONNECTED);
    connector_gentleclose(cc);
    if (never_read) count_failed_connect(cc, fn, 1);
    if (cc_getproxyflags(cc) & kProxyMustDisconnect) {
      *dobreak = 1;
      return 1;
    }
  } else {
    cc_setstate(cc, ZRTTHREADSTATE_IDLE);
  }
  cc_clearflags(cc, CC_FLAG_BOUNCE);
  return 1;
}

int connector_checktimeout(connectorthread_t *ct) {
  if (ct == nullptr || ct->cc == nullptr || ct->cc->connector == nullptr) return 0;
  connectorchild_t *cc = ct->cc;
  if (!connector_isconnected(cc) || !connector_timedout(ct)) return 0;
  cc_log(cc, XLOG_DEBUG, "%s: %s idle timeout\n", "connector_checktimeout", connector_ccname(cc));
  if (cc->connector->func_logout != nullptr) cc->connector->func_logout(ct);
  connector_disconnect(cc);
  return 1;
}

int connector_logout_outgoing(connectorthread_t *ct) {
  static const char fn[] = "connector_logout_outgoing";
  if (ct == nullptr || ct->cc == nullptr || ct->cc->connector == nullptr) return 0;
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  const int proxy_flags = cc_getproxyflags(cc);
  if (c->type != kOutgoing || cc_getstate(cc) != ZRTTHREADSTATE_BOUND ||
      (proxy_flags & kProxyLoggedOut))
    return 0;
  cc_log(cc, XLOG_DEBUG, "%s: %s logout\n", fn, connector_ccname(cc));
  if (c->func_logout == nullptr) {
    cc_setstate(cc, ZRTTHREADSTATE_CONNECTED);
    return 0;
  }
  // A session proxied without a login of its own has none to end.
  const int rc = (proxy_flags & kProxyNoOwnLogin) ? 0 : c->func_logout(ct);
  const proxy_state_t proxy_state = cc_getproxystate(cc);
  cc_log(cc, XLOG_DEBUG, "%s: %s after logout which returned %d, proxystate %d proxy flags 0x%02x\n",
         fn, connector_ccname(cc), rc, static_cast<int>(proxy_state), cc_getproxyflags(cc));
  if (proxy_state != PROXY_STATE_FREE)
    cc_setproxyflag(cc, kProxyLoggedOut);
  else if (rc == -2)
    cc_setstate(cc, ZRTTHREADSTATE_IDLE);
  else
    cc_clearflags(cc, CC_FLAG_ABORT);
  return 1;
}
