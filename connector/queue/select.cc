// The next entry an instance sends: connector_getqeorwait over the instance's list and the list
// " ", the per-list loop (reassembly, preferred routes, outbound throttle), parking the instance
// among the connector's waiters when it finds nothing (queue/waiters.h), the wait for the next
// ready entry, and the record of the instance condition the calling thread holds (see
// queue/select.h for the locks).
//
// No wake-up is lost: the count of the instance condition's wake-ups and the connector's count of
// entries are read before the lists are looked at; the wait ends at once on a wake-up given since,
// and an instance does not park (it looks again) when an entry came in since.
#include <errno.h>
#include <sys/time.h>

#include <string>

#include "base/thread/deadline.h"
#include "base/list.h"
#include "base/log.h"
#include "base/log/profiling.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "connector/group/group.h"
#include "connector/queue/merge.h"
#include "connector/queue/queue.h"
#include "connector/queue/select.h"
#include "connector/queue/waiters.h"
#include "connector/receive/receive.h"
#include "connector/receive/seams.h"
#include "connector/send/windowsize.h"
#include "message/store/qe-db.h"
#include "message/queuetype.h"

namespace {

// The instance whose condition this thread holds during a selection.
thread_local connectorchild_t *t_selecting = nullptr;
// The instance of this thread's last selection and its condition's wake-up count when that
// selection began: a later wait of that instance on this thread counts from there.
thread_local const connectorchild_t *t_looked = nullptr;
thread_local unsigned t_looked_seen = 0;

constexpr int kWaitMsecs = 1000;
// Looks at the lists before an instance parks whatever came in meanwhile (entries it cannot take
// keep coming in).
constexpr int kParkTries = 3;
constexpr int kIncoming = 1;  // connector type of an incoming connector

int64_t usecs_between(const struct timeval &from, const struct timeval &to) {
  return static_cast<int64_t>(to.tv_sec - from.tv_sec) * 1000000 + (to.tv_usec - from.tv_usec);
}

struct timeval plus_usecs(const struct timeval &t, int64_t usecs) {
  int64_t total = static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_usec + usecs;
  struct timeval r;
  r.tv_sec = static_cast<time_t>(total / 1000000);
  r.tv_usec = static_cast<suseconds_t>(total % 1000000);
  if (r.tv_usec < 0) {
    r.tv_usec += 1000000;
    r.tv_sec -= 1;
  }
  return r;
}

// A preferred connector that takes the entry: not forced closed and connected, idle or bound.
bool usable_preferred(connector_t *c) {
  if (c == nullptr) return false;
  if (connector_getflags(c, CONNECTOR_FLAGS_WORD1) & CONNECTOR_FLAG2_FORCED_CLOSED) return false;
  const int state = connector_getstate(c);
  return state == ZRTTHREADSTATE_CONNECTED || state == ZRTTHREADSTATE_IDLE ||
         state == ZRTTHREADSTATE_BOUND;
}

// True when the entry went back to a preferred connector other than this one.
bool moved_to_preferred(connectorchild_t *cc, QE *qe) {
  static const char kFunc[] = "cc_getnextqe";
  const qe_more_t *more = qe_more_ro(qe);
  const int n = pbuf_size(&more->preferredroute);
  if (n <= 0) return false;
  cc_log(cc, XLOG_DEBUG, "%s: %s QE %s has %d preferred routes\n", kFunc, cc->nameno, qe_id_s(qe),
         n);
  for (int i = 0; i < n; i++) {
    connector_t *c = static_cast<connector_t *>(pbuf_getat(&more->preferredroute, i));
    if (!usable_preferred(c)) continue;
    if (c == cc->connector) return false;
    cc_log(cc, XLOG_DEBUG, "%s: %s QE %s moved back to %s\n", kFunc, cc->nameno, qe_id_s(qe),
           connector_name(c));
    connector_queue_delete(cc, qe);
    connector_addqe(c, qe);
    return true;
  }
  return false;
}

}  // namespace

// ---- the calling thread's selection ----

connectorchild_t *cc_selecting_enter(connectorchild_t *cc) {
  connectorchild_t *previous = t_selecting;
  t_selecting = cc;
  return previous;
}

connectorchild_t *cc_selecting(void) { return t_selecting; }

void cc_selecting_leave(connectorchild_t *previous) { t_selecting = previous; }

// ---- waiting ----

int connector_waitmsecs(const multitime_t *now, const struct timeval *next) {
  if (now == nullptr || next == nullptr) return kWaitMsecs;
  const int64_t left = usecs_between(now->wall, *next);
  if (left >= static_cast<int64_t>(kWaitMsecs) * 1000) return kWaitMsecs;
  return static_cast<int>(left > 0 ? left / 1000 : 0) + 1;
}

void connector_waitfornext_since(connectorchild_t *cc, unsigned seen, const multitime_t *now,
                                 const struct timeval *next) {
  if (cc == nullptr) return;
  const int msecs = connector_waitmsecs(now, next);
  cc_log(cc, XLOG_DEBUG2, "%s: %s waiting %d ms\n", "connector_waitfornext", cc->nameno, msecs);
  zrtcond_wait_since(&cc->cond, seen, msecs);
}

void connector_waitfornext(connectorchild_t *cc, const multitime_t *now,
                           const struct timeval *next) {
  if (cc == nullptr) return;
  const unsigned seen = t_looked == cc ? t_looked_seen : zrtcond_wakes(&cc->cond);
  t_looked = nullptr;
  connector_waitfornext_since(cc, seen, now, next);
}

// ---- one list ----

QE *cc_getnextqe(connectorchild_t *cc, int flags, list_t *list, domaininfo_t **domaininfo,
                 const multitime_t *now, const int *cflags, struct timeval *next) {
  static const char kFunc[] = "cc_getnextqe";
  if (cc == nullptr || cc->connector == nullptr || now == nullptr || cflags == nullptr)
    return nullptr;
  const int word0 = cflags[CONNECTOR_FLAGS_WORD0];
  if ((word0 & CONNECTOR_FLAG_HOLD) && !(flags & QE_MATCH_IGNORE_HOLD)) {
    cc_log(cc, XLOG_DEBUG2, "%s: %s connector on hold, returning NULL\n", kFunc, cc->nameno);
    return nullptr;
  }
  if (word0 & CONNECTOR_FLAG_USEDELTIME) flags |= QE_MATCH_DELTIME;
  const time_t secs = now->wall.tv_sec;
  for (;;) {
    QE *qe = connector_merge_expired(cc, secs);
    if (qe == nullptr) {
      qe = (word0 & CONNECTOR_FLAG_ADDRESS_MX)
               ? connector_getmailqe(cc, list, domaininfo, &now->wall, flags, next)
               : connector_getidleqe(cc, list, &now->wall, flags, next);
      if (qe == nullptr) return nullptr;
      qe = connector_merge(cc, qe, secs);
      if (qe == nullptr) continue;
    }
    if (moved_to_preferred(cc, qe)) continue;
    const int kept = cc_throttle_out_how(cc, qe, now);
    if (kept == CC_THROTTLE_SEND) return qe;
    // An entry held back is back in its list; emptying a queue regardless of hold times would
    // take it again at once, so that selection ends here.
    if (kept == CC_THROTTLE_HELD && (flags & QE_MATCH_IGNORE_HOLD)) return nullptr;
  }
}

// ---- the instance's next entry ----

namespace {

// Whether an instance that finds nothing parks among the waiters: a real instance selecting to
// take an entry now (not only waiting, not emptying a queue regardless of hold times, its
// connector not on hold), over the daemon's own lists.
bool may_park(const connectorchild_t *cc, int flags, const int *words) {
  if (cc->instance < 0 || cc == cc->connector->dummychild) return false;
  if (flags & (QE_MATCH_ONLY_WAIT | QE_MATCH_IGNORE_HOLD)) return false;
  if (words[CONNECTOR_FLAGS_WORD0] & CONNECTOR_FLAG_HOLD) return false;
  return qe_db_queue_internally() != 0;
}

// Park cc on its user's list (and " ", which an instance of an incoming connector serves too) or,
// on an outgoing connector, on " "; -1 when an entry came in since mark.
int park(connectorchild_t *cc, uint64_t mark) {
  connector_t *c = cc->connector;
  const slice_t blank = {1, " "};
  if (c->type != kIncoming) return connector_waiters_park(c, cc, mark, blank, 0);
  vbuf_t user;
  connector_get_username(cc, &user);
  const slice_t key = vbuf_length(&user) > 0
                          ? slice_t{static_cast<uint32_t>(vbuf_length(&user)), user.ptr}
                          : blank;
  const int rc = connector_waiters_park(c, cc, mark, key, 1);
  vbuf_freeptr(&user);
  return rc;
}

// One look at the instance's lists; *could_send tells whether the instance may send at all.
QE *select_from_lists(connectorchild_t *cc, int flags, domaininfo_t **domaininfo,
                      const multitime_t *now, const int *words, struct timeval *next,
                      bool *could_send) {
  *could_send = connectorchild_can_send2(cc, flags) != 0;
  if (!*could_send) return nullptr;
  list_t *list2 = nullptr;
  list_t *list = connector_getqueue(cc, nullptr, 0, &list2, nullptr);
  QE *qe = nullptr;
  if (list != nullptr || !qe_db_queue_internally())
    qe = cc_getnextqe(cc, flags, list, domaininfo, now, words, next);
  if (qe == nullptr && list2 != nullptr)
    qe = cc_getnextqe(cc, flags | QE_MATCH_NO_SERVICE, list2, domaininfo, now, words, next);
  return qe;
}

}  // namespace

void connector_selection_now(multitime_t *now) {
  if (now == nullptr) return;
  time_t secs = 0;
  int usecs = 0;
  xgettime2(&secs, &usecs);
  now->wall.tv_sec = secs;
  now->wall.tv_usec = usecs;
  get_timing_tv(&now->monotonic);
}

QE *connector_getqeorwait(connectorchild_t *cc, int flags, domaininfo_t **domaininfo,
                          const multitime_t *now, const int *cflags, struct timeval *next) {
  static const char kFunc[] = "connector_getqeorwait";
  if (cc == nullptr || cc->connector == nullptr) return nullptr;
  connector_t *c = cc->connector;
  int words[CONNECTOR_FLAGS_NWORDS] = {0, 0, 0};
  if (cflags != nullptr) {
    for (int i = 0; i < CONNECTOR_FLAGS_NWORDS; i++) words[i] = cflags[i];
  } else {
    connector_get_all_flags(c, words);
  }
  multitime_t clock;
  if (now == nullptr) {
    connector_selection_now(&clock);
    now = &clock;
  }
  const bool lock = !(flags & QE_MATCH_COND_LOCKED);
  if (lock) zrtcond_lock(&cc->cond);
  const unsigned seen = zrtcond_wakes(&cc->cond);
  t_looked = cc;
  t_looked_seen = seen;
  connectorchild_t *previous = cc_selecting_enter(cc);
  QE *qe = nullptr;
  multitime_t fresh;
  if (!(flags & QE_MATCH_ONLY_WAIT)) {
    const bool parks = may_park(cc, flags, words);
    for (int tries = 1;; tries++) {
      const uint64_t mark = parks ? connector_waiters_mark(c) : 0;
      // An instance that may park looks with a clock read after the mark (when that is later
      // than the caller's): an entry counted in before the mark was made before it, so its hold
      // time is never ahead only because the caller's clock was read earlier (the instance
      // would park beside it and sleep out its wait).
      if (parks) {
        connector_selection_now(&fresh);
        if (timercmp(&now->wall, &fresh.wall, <)) now = &fresh;
      }
      bool could_send = false;
      qe = select_from_lists(cc, flags, domaininfo, now, words, next, &could_send);
      if (qe != nullptr) {
        if (parks) connector_waiters_unpark(c, cc);
        break;
      }
      if (!parks || !could_send) break;
      if (park(cc, tries < kParkTries ? mark : connector_waiters_mark(c)) == 0) break;
    }
    connectorchild_found(cc, qe);
  }
  if (qe != nullptr) {
    cc_log(cc, XLOG_DEBUG, "%s: %s read job %s with qe at %p\n", kFunc, cc->nameno, qe_id_s(qe),
           static_cast<void *>(qe));
    if (profiling_enabled && qe_db_queue_internally()) {
      std::string what =
          std::string("queue time for message ") + qe_id_s(qe) + " on " + connector_name(c);
      vbuf_t op;
      vbuf_init_slice(&op, slice_t{static_cast<uint32_t>(what.size()), what.data()});
      profiling_complete(&qe->profdata, &op);
      vbuf_freeptr(&op);
    }
  } else {
    cc_windowsize_init(cc, (words[CONNECTOR_FLAGS_WORD1] & CONNECTOR_FLAG2_ADAPTIVE_WINDOW)
                               ? CC_WINDOWSIZE_ADAPTIVE
                               : 0);
    if (flags & QE_MATCH_WAIT) {
      t_looked = nullptr;
      connector_waitfornext_since(cc, seen, now, next);
    }
  }
  if (lock) zrtcond_unlock(&cc->cond);
  cc_selecting_leave(previous);
  return qe;
}

QE *ct_getqeorwait(connectorthread_t *ct, int flags, domaininfo_t **domaininfo) {
  if (ct == nullptr) return nullptr;
  // The thread context keeps `next` on the monotonic clock, hold times are on the wall clock:
  // the selection works on a wall-clock copy and the earlier time is carried back.
  int64_t ahead = usecs_between(ct->now.monotonic, ct->next);
  if (ahead < 0) ahead = 0;
  if (ahead > static_cast<int64_t>(kWaitMsecs) * 1000)
    ahead = static_cast<int64_t>(kWaitMsecs) * 1000;
  struct timeval next = plus_usecs(ct->now.wall, ahead);
  QE *qe = connector_getqeorwait(ct->cc, flags, domaininfo, &ct->now, ct->connector_flags, &next);
  const int64_t moved = usecs_between(ct->now.wall, next);
  if (moved < ahead) ct->next = plus_usecs(ct->now.monotonic, moved);
  return qe;
}
