// The next entry an instance sends: connector_getqeorwait over the instance's list and the list
// " ", the per-list loop (reassembly, preferred routes, outbound throttle), the wait for the next
// ready entry, and the record of the instance condition the calling thread holds (see
// queue/select.h for the locks).
#include <errno.h>
#include <pthread.h>

#include <string>
#include <vector>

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
#include "connector/receive/seams.h"
#include "connector/send/windowsize.h"
#include "message/store/qe-db.h"
#include "message/queuetype.h"

namespace {

// The instance whose condition this thread holds during a selection, and the wake-ups of other
// instances put off until it is released.
thread_local connectorchild_t *t_selecting = nullptr;
thread_local std::vector<connectorchild_t *> t_deferred;

constexpr int kWaitMsecs = 1000;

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

// Signal the instance's condition without waiting for its lock while this thread holds another
// condition: a busy one is signalled once this thread holds none.
void signal_without_blocking(connectorchild_t *cc) {
  if (pthread_mutex_trylock(&cc->cond.mutex) == 0) {
    zrtcond_signal_locked(&cc->cond);
    pthread_mutex_unlock(&cc->cond.mutex);
    return;
  }
  pthread_cond_signal(&cc->cond.cond);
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

void cc_selecting_defer(connectorchild_t *cc) {
  if (cc == nullptr) return;
  for (connectorchild_t *d : t_deferred)
    if (d == cc) return;
  t_deferred.push_back(cc);
}

void cc_selecting_leave(connectorchild_t *previous, int cond_still_held) {
  t_selecting = previous;
  if (previous != nullptr || t_deferred.empty()) return;
  std::vector<connectorchild_t *> pending;
  pending.swap(t_deferred);
  for (connectorchild_t *cc : pending) {
    if (cond_still_held)
      signal_without_blocking(cc);
    else
      zrtcond_signal(&cc->cond);
  }
}

// Called by cc_wakeup when no state machine took the event.
int cc_selecting_signal(connectorchild_t *cc) {
  if (t_selecting == nullptr) return 0;
  if (pthread_mutex_trylock(&cc->cond.mutex) == 0) {
    zrtcond_signal_locked(&cc->cond);
    pthread_mutex_unlock(&cc->cond.mutex);
  } else {
    cc_selecting_defer(cc);
  }
  return 1;
}

// ---- waiting ----

int connector_waitmsecs(const multitime_t *now, const struct timeval *next) {
  if (now == nullptr || next == nullptr) return kWaitMsecs;
  const int64_t left = usecs_between(now->wall, *next);
  if (left >= static_cast<int64_t>(kWaitMsecs) * 1000) return kWaitMsecs;
  return static_cast<int>(left > 0 ? left / 1000 : 0) + 1;
}

void connector_waitfornext(connectorchild_t *cc, const multitime_t *now,
                           const struct timeval *next) {
  if (cc == nullptr) return;
  const int msecs = connector_waitmsecs(now, next);
  cc_log(cc, XLOG_DEBUG2, "%s: %s waiting %d ms\n", "connector_waitfornext", cc->nameno, msecs);
  zrtcond_wait(&cc->cond, msecs);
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
  connectorchild_t *previous = cc_selecting_enter(cc);
  QE *qe = nullptr;
  if (!(flags & QE_MATCH_ONLY_WAIT)) {
    if (connectorchild_can_send2(cc, flags)) {
      list_t *list2 = nullptr;
      list_t *list = connector_getqueue(cc, nullptr, 0, &list2, nullptr);
      if (list != nullptr || !qe_db_queue_internally())
        qe = cc_getnextqe(cc, flags, list, domaininfo, now, words, next);
      if (qe == nullptr && list2 != nullptr)
        qe = cc_getnextqe(cc, flags | QE_MATCH_NO_SERVICE, list2, domaininfo, now, words, next);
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
    if (flags & QE_MATCH_WAIT) connector_waitfornext(cc, now, next);
  }
  if (lock) {
    zrtcond_unlock(&cc->cond);
    cc_selecting_leave(previous, 0);
  } else {
    cc_selecting_leave(previous, 1);
  }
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
