// The steps of an outgoing instance's serving pass that move messages out: whether the instance
// may take another message now and taking it, handing it to the driver, and writing pending PDUs
// within the window.
//
// Runs on the instance's writer thread. The pending-messages and sent-operations lists are shared
// with the reader thread and read only under pending_messages_lock and opssent_lock; the
// connector's hold time under its reroutelock. A message taken here is the taker's until the
// driver has it (or the retry decision, or the mail-domain check, has consumed it).
#include <string>

#include "base/thread/deadline.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/pbuf.h"
#include "connector/core/ccname.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/queue/queue.h"
#include "connector/queue/select.h"
#include "connector/receive/seams.h"
#include "connector/send/send.h"
#include "connector/session/session.h"
#include "message/queuetype.h"
#include "services/proxy.h"

namespace {

constexpr const char *kQueueFunc = "connector_queue_message";

// Proxy flags read here: a proxied session without a window of its own, and a session whose
// login answer is still awaited.
constexpr int kProxyNoOwnWindow = PROXY_FLAG_RAW;
constexpr int kProxyWaitingLoginReply = 0x40;

// Selection flags: take one (waiting when there is none), or only wait.
constexpr int kTakeOne = QE_MATCH_WAIT;
constexpr int kOnlyWait = QE_MATCH_WAIT | QE_MATCH_ONLY_WAIT;

// Connector types.
constexpr int kIncoming = 1;
constexpr int kOutgoing = 2;

int locked_size(mutex_t *lock, const pbuf_t *list) {
  mutex_lock(lock);
  const int n = pbuf_size(list);
  mutex_unlock(lock);
  return n;
}

// Steps 1 and 2: bouncing, forced closed, the window of pending and sent operations.
bool may_send_now(connectorthread_t *ct, int ccflags, int proxyflags) {
  connectorchild_t *cc = ct->cc;
  if (ccflags & CC_FLAG_BOUNCE) {
    cc_log(cc, XLOG_DEBUG2, "%s: %s Shouldn't send anything, instance is bouncing.\n", kQueueFunc,
           connector_ccname(cc));
    return false;
  }
  if (connector_peekflags(cc->connector, CONNECTOR_FLAGS_WORD1) & CONNECTOR_FLAG2_FORCED_CLOSED) {
    cc_log(cc, XLOG_DEBUG2, "%s: %s Shouldn't send anything, instance is forced closed.\n",
           kQueueFunc, connector_ccname(cc));
    return false;
  }
  if (proxyflags & kProxyNoOwnWindow) return true;
  ct->pending_messages = locked_size(&cc->pending_messages_lock, &cc->pending_messages);
  ct->opssent = locked_size(&cc->opssent_lock, &cc->opssent);
  if (ct->pending_messages + ct->opssent >= ct->opsmaxpending) {
    cc_log(cc, XLOG_DEBUG2, "%s: %s maxpending reached (pending %d, sent %d, max %d)\n", kQueueFunc,
           connector_ccname(cc), ct->pending_messages, ct->opssent, ct->opsmaxpending);
    return false;
  }
  return true;
}

// Steps 4 and 5: the session (bound, per-session limit, login answer), the bind type and the hold.
bool session_allows(connectorthread_t *ct, int proxyflags) {
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  if (ct->proxy_state < PROXY_STATE_CONNECTED && ct->state != ZRTTHREADSTATE_BOUND) return false;
  if (c->opsmaxpersession > 0 && cc->nopssentsession >= c->opsmaxpersession) {
    cc_log(cc, XLOG_DEBUG2, "%s: %s %d messages sent in this session, the most allowed\n",
           kQueueFunc, connector_ccname(cc), cc->nopssentsession);
    return false;
  }
  if (ct->proxy_state == PROXY_STATE_CONNECTED && (proxyflags & kProxyWaitingLoginReply)) {
    cc_log(cc, XLOG_DEBUG2, "%s: %s waiting for login reply, not sending anything more now\n",
           kQueueFunc, connector_ccname(cc));
    return false;
  }
  if (ct->proxy_state >= PROXY_STATE_CONNECTED) return true;
  const bool held = (connector_peekflags(c, CONNECTOR_FLAGS_WORD0) & CONNECTOR_FLAG_HOLD) != 0;
  const bool receiver_only = c->type == kOutgoing && ct->bindtype == BINDTYPE_RX;
  const bool transmitter_only = c->type == kIncoming && ct->bindtype == BINDTYPE_TX;
  if (receiver_only || transmitter_only || held) {
    cc_log(cc, XLOG_DEBUG2, "%s: %s not sending with bind type %d, on hold %d\n", kQueueFunc,
           connector_ccname(cc), ct->bindtype, held ? 1 : 0);
    return false;
  }
  return true;
}

// Whether the connector's hold time still lies ahead of the thread's monotonic now (logged).
bool held_until_later(connectorthread_t *ct) {
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  mutex_lock(c->reroutelock);
  const struct timeval until = c->holduntil;
  mutex_unlock(c->reroutelock);
  if (tv_compare(&until, &ct->now.monotonic) <= 0) return false;
  struct timeval left;
  tv_diff(&ct->now.monotonic, &until, &left);
  cc_log(cc, XLOG_DEBUG2, "%s: %s Connector on hold for %ld.%06ld more seconds\n", kQueueFunc,
         connector_ccname(cc), static_cast<long>(left.tv_sec), static_cast<long>(left.tv_usec));
  return true;
}

// Back into the connector's queue without a try counted; a joined message as its parts.
void put_back_unchanged(connector_t *c, QE *qe) {
  connector_addqe_parts(c, qe);
}

}  // namespace

int connector_queue_message(connectorthread_t *ct, int *docontinue) {
  int ignored = 0;
  if (docontinue == nullptr) docontinue = &ignored;
  *docontinue = 0;
  if (ct == nullptr || ct->cc == nullptr || ct->cc->connector == nullptr) return 0;
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;

  const int ccflags = cc_getflags(cc);
  const int proxyflags = cc_getproxyflags(cc);
  bool maysend = may_send_now(ct, ccflags, proxyflags);

  ct->cc_flags = ccflags;
  ct->state = cc_getstate(cc);
  ct->bindtype = cc_getbindtype(cc);
  ct->proxy_state = static_cast<int>(cc_getproxystate(cc));
  cc_log(cc, XLOG_DEBUG2, "%s: %s proxy state %d flags 0x%02x bound? %s bind type %d\n", kQueueFunc,
         connector_ccname(cc), ct->proxy_state, proxyflags,
         ct->state == ZRTTHREADSTATE_BOUND ? "yes" : "no", ct->bindtype);
  if (maysend) maysend = session_allows(ct, proxyflags);

  // A message a connect brought is sent before the queues are asked.
  QE *qe = maysend ? cc_swap_qe(cc, nullptr) : nullptr;
  if ((!maysend || qe == nullptr) && held_until_later(ct)) maysend = false;

  domaininfo_t *domaininfo = nullptr;
  if (qe == nullptr) qe = ct_getqeorwait(ct, maysend ? kTakeOne : kOnlyWait, &domaininfo);
  if (qe == nullptr) return 0;

  if (connector_peekflags(c, CONNECTOR_FLAGS_WORD0) & CONNECTOR_FLAG_ADDRESS_MX) {
    // The message in hand is made current first, so that an instance without a domain to serve
    // fails this very message instead of losing it.
    const domaininfo_t *served = cc->domaininfo;
    cc_swap_qe(cc, qe);
    if (connector_usedomain(ct, domaininfo) != 0) {
      *docontinue = 1;
      return 0;
    }
    qe = cc_swap_qe(cc, nullptr);
    if (qe == nullptr) return 0;  // given back while the instance switched domain
    if (cc->domaininfo != served) {
      // The instance now serves the message's domain and has left the session it had: the
      // message must not go out over that one. It goes back untouched; the connection to its
      // domain takes it again (a joined message as its parts).
      put_back_unchanged(c, qe);
      return 0;
    }
  }
  ct_send_qe(ct, qe);
  return 1;
}

void ct_send_qe(connectorthread_t *ct, QE *qe) {
  if (ct == nullptr || ct->cc == nullptr || qe == nullptr) return;
  connectorchild_t *cc = ct->cc;
  connector_event_t event = CONNECTOR_EVENT_SEND;
  vbuf_t errortext;
  vbuf_init0(&errortext);
  const int result = connector_send(ct, qe, &event, &errortext);
  if (result > 0) {
    connector_retry_or_terminate(cc, qe, OZM_SMSCOP_BEFORESEND, event, 0, result,
                                 vbuf_length(&errortext) > 0 ? vbuf_tostring(&errortext)
                                                             : nullptr);
  } else if (result == 0) {
    mutex_lock(&cc->pending_messages_lock);
    const int now_pending = pbuf_size(&cc->pending_messages);
    cc_log(cc, XLOG_DEBUG2, "%s: %s ct->pending_messages %d => %d\n", "ct_send_qe",
           connector_ccname(cc), ct->pending_messages, now_pending);
    ct->pending_messages = now_pending;
    cc->nopssentsession++;
    mutex_unlock(&cc->pending_messages_lock);
  }
  // Below 0 the driver could not send: the message is back in its queue already.
  vbuf_freeptr(&errortext);
}

int connector_send_all_messages(connectorthread_t *ct, int *do_break) {
  if (ct == nullptr || ct->cc == nullptr) return -1;
  connectorchild_t *cc = ct->cc;
  ct->opssent = locked_size(&cc->opssent_lock, &cc->opssent);
  const int room = ct->opsmaxoutstanding - ct->opssent;
  cc_log(cc, XLOG_DEBUG, "%s: %s enter sent %d window size %d\n", "connector_send_all_messages",
         connector_ccname(cc), ct->opssent, ct->opsmaxoutstanding);
  if (room <= 0) return -1;
  int close_afterwards = 0;
  int activity = 0;
  mutex_lock(&cc->pending_messages_lock);
  ct->pending_messages =
      connector_send_pendings(ct, &cc->pending_messages, &close_afterwards, &activity, room);
  mutex_unlock(&cc->pending_messages_lock);
  if (close_afterwards && do_break != nullptr) *do_break = 1;
  return activity;
}
