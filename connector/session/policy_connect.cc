// Whether and when an idle outgoing instance connects: a persistent STATIC instance always, one
// with a sendable message (which it takes along as its current message), one with pending work,
// and one whose receive poll is due; never while the connector is held, and in MODE RX never for
// messages (only to poll). An instance with nothing to do waits on its condition until the next
// due time.
//
// Runs on the instance's thread. The hold time is read under the connector's reroutelock, the
// pending lists under their own locks; the message taken is the instance's current message
// (queuelock) from then on.
#include "base/log.h"
#include "base/mutex.h"
#include "base/pbuf.h"
#include "connector/core/ccname.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/send/inflight.h"
#include "connector/queue/queue.h"
#include "connector/queue/select.h"
#include "connector/receive/seams.h"
#include "connector/session/session.h"
#include "message/queuetype.h"
#include "services/proxy.h"

namespace {

constexpr int kOutgoing = 2;
// The selection flags of the look for a message: take one without waiting, the instance's
// condition not held.
constexpr int kTakeNoWait = 0;
// Proxy flags that end the instance's session instead of connecting.
constexpr int kProxyGone = PROXY_FLAG_PARTNER_GONE | PROXY_FLAG_DISCONNECTING;

bool held(connectorthread_t *ct) {
  connector_t *c = ct->cc->connector;
  mutex_lock(c->reroutelock);
  const struct timeval until = c->holduntil;
  mutex_unlock(c->reroutelock);
  return tv_compare(&until, &ct->now.monotonic) > 0;
}

// Wait on the instance's condition until the context's next due time (monotonic), at most a
// second.
void wait_for_next(connectorthread_t *ct) {
  connectorchild_t *cc = ct->cc;
  struct timeval ahead;
  tv_diff(&ct->now.monotonic, &ct->next, &ahead);
  if (ahead.tv_sec < 0 || ahead.tv_usec < 0) ahead = timeval{0, 0};
  struct timeval next = ct->now.wall;
  tv_add(&next, &ahead);
  zrtcond_lock(&cc->cond);
  connector_waitfornext(cc, &ct->now, &next);
  zrtcond_unlock(&cc->cond);
}

}  // namespace

int connector_should_connect_now(connectorthread_t *ct, QE **qep, domaininfo_t **domaininfop) {
  static const char fn[] = "connector_should_connect_now";
  if (qep != nullptr) *qep = nullptr;
  if (ct == nullptr || ct->cc == nullptr || ct->cc->connector == nullptr) return 0;
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  cc_log(cc, XLOG_DEBUG2, "%s: %s enter\n", fn, connector_ccname(cc));
  if (held(ct)) return 0;
  if (cc->instance < c->persistent_instances &&
      (ct->connector_flags[CONNECTOR_FLAGS_WORD0] & CONNECTOR_FLAG_STATIC))
    return 1;
  // A receive-only connector connects for no message, but still for its receive polls.
  if (c->mode == BINDTYPE_RX) return check_pollreceive(ct, 1, nullptr);
  QE *qe = ct_getqeorwait(ct, kTakeNoWait, domaininfop);
  if (qe != nullptr) {
    cc_log(cc, XLOG_DEBUG2, "%s: %s found qe %s at %p\n", fn, connector_ccname(cc), qe_id_s(qe),
           static_cast<void *>(qe));
    if (qep != nullptr)
      *qep = qe;
    else
      connector_addqe_parts(c, qe);  // nobody to take it: back where it came from
    return 1;
  }
  const bool pending = cc_oplist_size(&cc->pending_messages_lock, &cc->pending_messages) > 0 ||
                       cc_oplist_size(&cc->pending_replies_lock, &cc->pending_replies) > 0;
  if (!pending) return check_pollreceive(ct, 1, nullptr);
  return 1;
}

int connector_connect_if_needed(connectorthread_t *ct, int isidle, int *dobreak) {
  static const char fn[] = "connector_connect_if_needed";
  int ignored = 0;
  if (dobreak == nullptr) dobreak = &ignored;
  *dobreak = 0;
  if (ct == nullptr || ct->cc == nullptr || ct->cc->connector == nullptr) return 0;
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  if (c->type != kOutgoing || !isidle ||
      (connector_peekflags(c, CONNECTOR_FLAGS_WORD1) & CONNECTOR_FLAG2_FORCED_CLOSED))
    return 0;

  const char *name = connector_ccname(cc);
  const proxy_state_t proxy_state = cc_getproxystate(cc);
  const int proxy_flags = cc_getproxyflags(cc);
  const int flags = cc_getflags(cc);
  cc_log(cc, XLOG_DEBUG, "%s: %s enter\n", fn, name);
  cc_log(cc, XLOG_DEBUG2, "%s: %s proxy state %d proxy flags 0x%02x flags 0x%02x\n", fn, name,
         static_cast<int>(proxy_state), proxy_flags, flags);
  connector_clearcurrent(cc, nullptr);

  if ((proxy_flags & kProxyGone) || (flags & CC_FLAG_ABORT)) {
    cc_setproxystate(cc, PROXY_STATE_FREE);
    *dobreak = 1;
    cc_log(cc, XLOG_DEBUG2, "%s: %s we should disconnect\n", fn, name);
    return 1;
  }

  QE *qe = nullptr;
  domaininfo_t *domaininfo = nullptr;
  if (proxy_state == PROXY_STATE_FREE && !connector_should_connect_now(ct, &qe, &domaininfo)) {
    wait_for_next(ct);
    return 1;
  }

  if (qe != nullptr) {
    QE *previous = cc_swap_qe(cc, qe);
    if (previous != nullptr) connector_addqe_parts(c, previous);  // cleared above: never expected
    cc_log(cc, XLOG_DEBUG2, "%s: %s set cc->qe to %p with id `%s' and flags %d\n", fn, name,
           static_cast<void *>(qe), qe_id_s(qe), qe->flags);
  }
  cc_log(cc, XLOG_DEBUG2,
         "%s: %s about to connect proxy state %d proxy flags 0x%02x qe `%s' at %p with "
         "qe->flags 0x%02x msgtype %d pending messages %d pending replies %d\n",
         fn, name, static_cast<int>(cc_getproxystate(cc)), cc_getproxyflags(cc),
         qe != nullptr ? qe_id_s(qe) : "", static_cast<void *>(qe), qe != nullptr ? qe->flags : 0,
         qe != nullptr ? qe_int_get(&qe->msgtype, 0) : 0,
         cc_oplist_size(&cc->pending_messages_lock, &cc->pending_messages),
         cc_oplist_size(&cc->pending_replies_lock, &cc->pending_replies));
  if (connector_usedomain(ct, domaininfo) == 0)
    connector_connect_ct(ct);
  else
    wait_for_next(ct);  // nothing to connect to: the next pass would come straight back
  return 1;
}
