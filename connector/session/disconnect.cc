// Tearing an instance's connection down (connector_disconnect): everything that hangs on the
// session is given back, the connection handle loses the owner's reference, and the session is
// logged and uncounted. Also the raise of a connector's hold time (connector_raise_hold), which
// the disconnect uses to let old sockets close before new connections are made.
//
// Invariants: after a disconnect the instance is IDLE, without user, peer texts, current message,
// outstanding operations, receive completions or mail domain, and not counted as a session. The
// owner's reference of the handle (the one fd_fb_create gives) is released here and only here,
// once per connection: the handle is marked when it goes, so a second disconnect of the same
// connection releases only the reference it took itself. fd_fb_create clears the mark with the
// other flags. The completions of the session's received messages run before anything is given
// back (they answer on the session).
//
// Runs on the instance's own thread. Locks: queuelock around the current message; userlock
// around the peer texts; the handle's lock while its owner mark is read and set; the connector's
// reroutelock around holduntil.
#include <string>

#include "base/thread/deadline.h"
#include "base/net/dnstype.h"
#include "base/io.h"
#include "base/log.h"
#include "base/mutex.h"
#include "config/dynconf3.h"
#include "connector/core/ccname.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "connector/log/log.h"
#include "connector/send/inflight.h"
#include "connector/log/logdata.h"
#include "connector/send/qepdu.h"
#include "connector/queue/queue.h"
#include "connector/receive/receive.h"
#include "connector/receive/seams.h"
#include "connector/session/session.h"
#include "connector/session/sessions.h"
#include "message/option/ozmkeys.h"
#include "message/queuetype.h"
#include "protocol/modem.h"
#include "services/dlr.h"
#include "services/proxy.h"

namespace {

constexpr const char *kFunc = "connector_disconnect";

// Handle flag (beside FB_CLOSING): the owner's reference of this connection was released.
constexpr int kOwnerReleased = 0x100;

// Event-log detail bit of a successful event.
constexpr int kLogOk = 0x1;

// The current message stops being current. Its operations in flight give it back with the flush
// that follows; one with a refused PDU takes the failure decision; any other was only waiting for
// the link and goes back untouched, so that a dropped link never fails or ages a message.
void give_back_current(connectorchild_t *cc) {
  mutex_lock(&cc->queuelock);
  QE *qe = cc->qe;
  cc->qe = nullptr;
  mutex_unlock(&cc->queuelock);
  if (qe == nullptr) return;
  cc_log(cc, XLOG_DEBUG2, "%s: %s clear current qe `%s' at %p\n", kFunc, connector_ccname(cc),
         qe_id_s(qe), static_cast<void *>(qe));
  if (cc_qe_in_flight(cc, qe)) return;
  if (qe->npdusnaked > 0)
    connector_retry_or_terminate(cc, qe, OZM_SMSCOP_NONE, CONNECTOR_EVENT_SEND, 0, 0, nullptr);
  else
    retryornotbusy(qe, cc);
}

// Clear the peer texts under userlock; the remote address as it was, for the log.
std::string clear_peer(connectorchild_t *cc) {
  MutexGuard guard(&cc->userlock);
  std::string remote = cc->remoteip != nullptr ? cc->remoteip : "";
  vbuf_set_slice(&cc->systemid, slice_from_str(""));
  vbuf_set_slice(&cc->remoteip_buf, slice_from_str(""));
  cc->remoteip = const_cast<char *>(vbuf_tostring(&cc->remoteip_buf));
  vbuf_set_slice(&cc->remoteport, slice_from_str(""));
  return remote;
}

// Mark the owner's reference released; whether it was still held (someone besides the caller,
// whose reference is ref, holds one and the mark was not set yet).
bool take_owner_reference(KIVSocket *ref) {
  MutexGuard guard(&ref->lock);
  const bool held = ref->refcount > 1 && (ref->flags & kOwnerReleased) == 0;
  __atomic_fetch_or(&ref->flags, FB_CLOSING | kOwnerReleased, __ATOMIC_RELEASE);
  return held;
}

bool is_modem(const connectorchild_t *cc) {
  return cc->connector != nullptr && cc->connector->conntype == 2;
}

// The owner's reference goes (a modem hangs up, which releases it), then the caller's. Whether
// there was a connection to close: the owner's reference still held, or an open modem line (a
// refused connect, or one whose TLS failed, leaves none).
bool close_connection(connectorchild_t *cc, KIVSocket *ref) {
  const int fd = ref != nullptr ? __atomic_load_n(&ref->fd, __ATOMIC_ACQUIRE) : -1;
  cc_log(cc, XLOG_DEBUG2, "%s: %s close fd %d\n", kFunc, connector_ccname(cc), fd);
  if (ref == nullptr) return false;
  const bool modem_line = is_modem(cc) && fd >= 0;
  const bool held = take_owner_reference(ref);
  if (held) {
    if (modem_line)
      modem_disconnect(cc, 0);
    else
      fd_fb_release(ref);
  }
  fd_fb_release(ref);
  return held || modem_line;
}

// New connections of an incoming connector, or of one binding fixed source ports, wait so that
// the old sockets can close.
void delay_new_connections(connectorchild_t *cc) {
  connector_t *c = cc->connector;
  if (c == nullptr) return;
  const bool incoming = c->type == 1;
  if (!incoming && connector_option_getint(c, OZM_KEY_TCPSOURCEPORT, 0) <= 0) return;
  const long seconds = dynconf3_get_long_value(nullptr, CONF_REFRESH_SLEEP, 0);
  if (seconds <= 0) return;
  cc_log(cc, XLOG_DEBUG,
         "%s: %s delaying new connections %d seconds, waiting for sockets to close\n", kFunc,
         connector_ccname(cc), static_cast<int>(seconds));
  struct timeval until;
  get_timing_tv(&until);
  until.tv_sec += seconds;
  connector_raise_hold(c, &until);
}

}  // namespace

int connector_release_owner_ref(FaxData *handle) {
  KIVSocket *ref = fd_fb_get_for_close(handle);
  if (ref == nullptr) return 0;
  const bool held = take_owner_reference(ref);
  if (held) fd_fb_release(ref);
  fd_fb_release(ref);
  return held ? 1 : 0;
}

void connector_raise_hold(connector_t *connector, const struct timeval *until) {
  if (connector == nullptr || until == nullptr) return;
  mutex_lock(connector->reroutelock);
  if (tv_compare(&connector->holduntil, until) < 0) connector->holduntil = *until;
  mutex_unlock(connector->reroutelock);
}

void connector_disconnect(connectorchild_t *cc) {
  if (cc == nullptr) return;
  const proxy_state_t proxy_state = cc_getproxystate(cc);
  cc_log(cc, XLOG_DEBUG,
         "%s: %s enter proxy state %d proxy flags 0x%02x state 0x%02x flags 0x%02x\n", kFunc,
         connector_ccname(cc), static_cast<int>(proxy_state), cc_getproxyflags(cc),
         cc_getstate(cc), cc_getflags(cc));

  // The completions of messages received in this session answer on it: they run first.
  connector_receive_wait(cc);
  give_back_current(cc);
  cc_clearflags(cc, CC_FLAG_ABORT | CC_FLAG_LOGOUT | CC_FLAG_AWAITING_REQUEST);
  if (proxy_state != PROXY_STATE_FREE) cc_setproxyflag(cc, PROXY_FLAG_DISCONNECTING);

  KIVSocket *ref = fd_fb_get_for_close(cc->FD);
  connector_ccops_flush(cc);

  const std::string remote = clear_peer(cc);
  connector_logout(cc);

  cc_setstate(cc, ZRTTHREADSTATE_IDLE);
  cc->nopssentsession = 0;
  cc->bind_op_sent = -1;

  const bool had_connection = close_connection(cc, ref);
  dlr_clear_unmatched(cc);

  // Uncounted in every case; logged as a disconnection only when a connection was closed.
  if (cc_unregister_instance(cc) && had_connection && cc->connector != nullptr &&
      cc->connector->protocol != PROTOCOL_EBE) {
    connector_logpdu_connection(cc, CONNECTOR_EVENT_DISCONNECT, cc->connector->type == 1, 0,
                                remote.c_str(), nullptr, nullptr, nullptr);
    connector_log(XLOG_INFO, CONNECTOR_EVENT_DISCONNECT, cc, logdata_create1(kLogOk, 0));
  }

  // The session on the mail domain ends and the instance lets go of the domain: it held one
  // session of it, given back here once (a second disconnect or the failed connect's release
  // finds nothing), and a record it no longer uses may be dropped as idle. The next message
  // for the domain takes a session again.
  domaininfo_t *domain = cc->domaininfo;
  cc->domaininfo = nullptr;
  dns_domainrelease(domain);
  cc_clearproxyflag(cc, PROXY_FLAG_DISCONNECTING);

  delay_new_connections(cc);
  cc_log(cc, XLOG_DEBUG, "%s: %s done\n", kFunc, connector_ccname(cc));
}
