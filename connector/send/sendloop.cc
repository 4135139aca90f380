// The steps of an outgoing instance's serving pass that move messages out: whether the instance
// may take another message now and taking it, handing it to the driver, and writing pending PDUs
// within the window.
//
// Runs on the instance's writer thread. The pending-messages and sent-operations lists are shared
// with the reader thread and read only under pending_messages_lock and opssent_lock; the
// connector's hold time under its reroutelock; the instance's flags, state, bind type and proxy
// state together, once per decision, under its threadlock. A message taken here is the taker's
// until the driver has it (or the retry decision, or the mail-domain check, has consumed it).
//
// A pass that sends a message through a driver of the pending road goes on with the messages
// ready now, as long as nothing stops the instance (checked per message with one look at its
// flags and state) and its window has room; their PDUs are gathered and written together, one
// write per kWriteEvery messages.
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
#include "connector/csm.h"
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

// Most messages one pass sends; the window bounds it first.
constexpr int kMostPerPass = 256;
// Messages gathered before the pass writes them: one write carries this many, and the first of
// them waits for at most this many others to be built.
constexpr int kWriteEvery = 16;

// The instance's flags, state, bind type and proxy state, read under one lock.
struct instance_view_t {
  int flags;
  thread_state_t state;
  int bindtype;
  int proxy_state;
};

instance_view_t read_instance(connectorchild_t *cc) {
  mutex_lock(&cc->threadlock);
  const instance_view_t v = {cc->flags, cc->threadstate, cc->bindtype,
                             static_cast<int>(cc->proxy_state)};
  mutex_unlock(&cc->threadlock);
  return v;
}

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

  const instance_view_t view = read_instance(cc);
  const int proxyflags = cc_getproxyflags(cc);
  bool maysend = may_send_now(ct, view.flags, proxyflags);

  ct->cc_flags = view.flags;
  ct->state = view.state;
  ct->bindtype = view.bindtype;
  ct->proxy_state = view.proxy_state;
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

namespace {

// Send one message; the driver's result (above 0 refused and handed to the retry decision, below
// 0 given back by the driver's failure path).
int send_one(connectorthread_t *ct, QE *qe) {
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
  return result;
}

// Whether a pass may gather: a writer on a plain session (no MX domains, no proxy pairing)
// without MSGDELAY.
bool may_gather(const connectorthread_t *ct) {
  const connector_t *c = ct->cc->connector;
  if (c == nullptr || c->msgdelay > 0 || (ct->flags & CT_FLAG_WRITER) == 0) return false;
  if (ct->proxy_state != 0) return false;
  return (connector_peekflags(c, CONNECTOR_FLAGS_WORD0) & CONNECTOR_FLAG_ADDRESS_MX) == 0;
}

// Whether the pass may take another message: the instance still bound and not told to stop,
// room in the window and in the session's allowance, the connector not held.
bool may_take_another(connectorthread_t *ct) {
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  constexpr int kStops = CC_FLAG_BOUNCE | CC_FLAG_ABORT | CC_FLAG_LOGOUT | CC_FLAG_CLOSING |
                         CC_FLAG_FAILED | CC_FLAG_TERMINATE;
  const instance_view_t view = read_instance(cc);
  if ((view.flags & kStops) != 0 || view.state != ZRTTHREADSTATE_BOUND) return false;
  if (cc->csm != nullptr && csm_get_state(cc->csm) != CSM_STATE_ACTIVE) return false;
  // The sent count is read at the pass's start and after each write; operations only leave the
  // sent list meanwhile, so it bounds them.
  if (ct->pending_messages + ct->opssent >= ct->opsmaxpending) return false;
  if (c->opsmaxpersession > 0 && cc->nopssentsession >= c->opsmaxpersession) return false;
  const int words0 = connector_peekflags(c, CONNECTOR_FLAGS_WORD0);
  const int words1 = connector_peekflags(c, CONNECTOR_FLAGS_WORD1);
  if ((words0 & CONNECTOR_FLAG_HOLD) || (words1 & CONNECTOR_FLAG2_FORCED_CLOSED)) return false;
  return !held_until_later(ct);
}

// A context whose gathered write failed: its session must end, which the caller's next
// connector_send_all_messages reports instead of writing again on the broken stream.
thread_local connectorthread_t *t_broken = nullptr;

// Write the PDUs gathered so far within the window's room; false when the write failed. The count
// of sent operations is read again: what was written now counts against the window.
bool write_gathered(connectorthread_t *ct) {
  connectorchild_t *cc = ct->cc;
  mutex_lock(&cc->pending_messages_lock);
  const bool none = pbuf_size(&cc->pending_messages) == 0;
  mutex_unlock(&cc->pending_messages_lock);
  if (none) return true;
  int broken = 0;
  (void)connector_send_all_messages(ct, &broken);
  ct->opssent = locked_size(&cc->opssent_lock, &cc->opssent);
  return broken == 0;
}

}  // namespace

void ct_send_qe(connectorthread_t *ct, QE *qe) {
  if (ct == nullptr || ct->cc == nullptr || qe == nullptr) return;
  if (t_broken == ct) t_broken = nullptr;  // left over from a session already ended
  if (!may_gather(ct)) {
    (void)send_one(ct, qe);
    return;
  }
  connectorchild_t *cc = ct->cc;
  ct_gather_begin(ct);
  int result = send_one(ct, qe);
  if (result == 0 && ct_gather_count(ct) > 0)
    ct->opssent = locked_size(&cc->opssent_lock, &cc->opssent);
  // Only a driver of the pending road has its PDUs gathered; another writes each message itself,
  // one per pass. Every kWriteEvery messages the gathered PDUs go out, so that the peer starts on
  // them while the pass takes the next ones.
  bool broken = false;
  for (int taken = 1, unwritten = 1; result == 0 && taken < kMostPerPass &&
                                     ct_gather_count(ct) > 0 && !broken;
       taken++, unwritten++) {
    if (unwritten >= kWriteEvery) {
      broken = !write_gathered(ct);
      unwritten = 0;
      if (broken) break;
    }
    if (!may_take_another(ct)) break;
    QE *next = ct_getqeorwait(ct, 0, nullptr);
    if (next == nullptr) break;
    result = send_one(ct, next);
  }
  ct_gather_end(ct);
  if (!broken) broken = !write_gathered(ct);
  if (broken) {
    t_broken = ct;
    // A machine ends its session on this event; the serving pass on the report above.
    csm_handle_event(cc->csm, CSM_EVENT_READ_FATAL, nullptr);
  }
}

int connector_send_all_messages(connectorthread_t *ct, int *do_break) {
  if (ct == nullptr || ct->cc == nullptr) return -1;
  connectorchild_t *cc = ct->cc;
  if (t_broken == ct) {
    t_broken = nullptr;
    if (do_break != nullptr) *do_break = 1;
    return 0;
  }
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
