// Locks, timed waits on plain conditions and reference-counted current objects (see base/mutex.h;
// zrtcond_t is in cond.cc).
//
// Timed waits go through pthread_cond_clockwait on CLOCK_MONOTONIC, which measures the monotonic
// clock whatever attribute the condition was created with.
#include "base/mutex.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

namespace {

// Wraps pthread mutexes, read/write locks and timed condition waits, and lets a shared object be
// replaced while threads still use the previous one. Most wrappers accept null and do nothing. For
// shared objects, refcounter_set installs a version, refcounter_get hands out a counted reference
// to the current one, and refobj_release gives it back. A replaced version is marked stale and
// destroyed once its count is zero, by refcounter_set itself or by the last release.
constexpr int64_t kNanosPerSec = 1000000000;

// A null func_free means the object came from malloc and is released with free; PBUF_NOFREE leaves
// it to its owner; anything else is called on it. The object's lock must not be held here, since
// it is destroyed too.
void refobj_destroy(refobj_t *ro) {
  if (ro->func_free != nullptr && ro->func_free != PBUF_NOFREE)
    ro->func_free(ro->p);
  else if (ro->func_free == nullptr)
    free(ro->p);
  mutex_destroy(&ro->lock);
  free(ro);
}

int timed_wait(pthread_cond_t *cond, pthread_mutex_t *mutex, int msecs) {
  // Zero or negative msecs waits without limit.
  if (msecs <= 0) return pthread_cond_wait(cond, mutex);
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  int64_t nsec = deadline.tv_nsec + static_cast<int64_t>(msecs % 1000) * 1000000;
  // 2500 ms from a clock at 700000000 ns gives nsec 1200000000, so 2 + 1 seconds are added and
  // 200000000 ns remain.
  deadline.tv_sec += msecs / 1000 + nsec / kNanosPerSec;
  deadline.tv_nsec = nsec % kNanosPerSec;
  return pthread_cond_clockwait(cond, mutex, CLOCK_MONOTONIC, &deadline);
}

}  // namespace

// ---- mutex ----

int mutex_init(mutex_t *m) {
  // Null counts as success here and in the other wrappers that return a code, so 0 does not prove
  // that a lock exists.
  if (m == nullptr) return 0;
  return pthread_mutex_init(&m->mutex, nullptr);
}

mutex_t *mutex_create(void) {
  mutex_t *m = static_cast<mutex_t *>(calloc(1, sizeof(mutex_t)));
  if (m == nullptr) return nullptr;
  mutex_init(m);
  return m;
}

int mutex_destroy(mutex_t *m) {
  if (m == nullptr) return 0;
  return pthread_mutex_destroy(&m->mutex);
}

void mutex_free(mutex_t *m) {
  if (m == nullptr) return;
  mutex_destroy(m);
  free(m);
}

// With null no lock is taken and the caller simply goes on.
void mutex_lock(mutex_t *m) {
  if (m == nullptr) return;
  int rc = pthread_mutex_lock(&m->mutex);
  if (rc != 0) {
    // Going on unlocked would be a silent data race: stop here.
    fprintf(stderr, "mutex_lock: failed, rc = %d\n", rc);
    fflush(stderr);
    abort();
  }
}

int mutex_unlock(mutex_t *m) {
  if (m == nullptr) return 0;
  return pthread_mutex_unlock(&m->mutex);
}

// Clearing the caller's pointer makes a second call through it harmless, where a second unlock of
// the mutex would not be.
int mutex_unlock_ptr(mutex_t **mp) {
  if (mp == nullptr || *mp == nullptr) return 0;
  int rc = mutex_unlock(*mp);
  *mp = nullptr;
  return rc;
}

int kiv_cond_locked_wait(pthread_cond_t *cond, pthread_mutex_t *mutex, int msecs) {
  if (cond == nullptr || mutex == nullptr) return 0;
  // The caller must hold mutex, which is released during the wait and held again on return.
  // Wake-ups can be spurious, so test the awaited state in a loop; each new call starts the full
  // msecs again.
  return timed_wait(cond, mutex, msecs);
}

void timespec_add(struct timespec *ts, int secs, int usecs) {
  if (ts == nullptr) return;
  int64_t nsec = ts->tv_nsec + static_cast<int64_t>(usecs) * 1000;
  int64_t carry = nsec / kNanosPerSec;
  nsec %= kNanosPerSec;
  // With tv_nsec 200000000 and usecs -500000 the sum is -300000000; borrowing a second gives
  // 700000000 ns.
  if (nsec < 0) {
    nsec += kNanosPerSec;
    carry -= 1;
  }
  ts->tv_sec += secs + carry;
  ts->tv_nsec = nsec;
}

void timespec_diff(const struct timespec *from, const struct timespec *to, struct timespec *result) {
  if (from == nullptr || to == nullptr || result == nullptr) return;
  result->tv_sec = to->tv_sec - from->tv_sec;
  result->tv_nsec = to->tv_nsec - from->tv_nsec;
  // tv_nsec ends up non-negative even when to is earlier: from 2.0 s to 1.5 s gives -1 s and
  // 500000000 ns. tv_diff, in contrast, gives both parts the same sign.
  if (result->tv_nsec < 0) {
    result->tv_sec -= 1;
    result->tv_nsec += kNanosPerSec;
  }
}

// ---- read/write lock ----

int rwlock_init(rwlock_t *l) {
  if (l == nullptr) return 0;
  return pthread_rwlock_init(&l->lock, nullptr);
}

int rwlock_init_writer_first(rwlock_t *l) {
  if (l == nullptr) return 0;
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // Under this kind a waiting writer holds back new readers. A thread must therefore not take the
  // read lock again while holding it: with a writer queued in between, it would deadlock.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  const int rc = pthread_rwlock_init(&l->lock, &attr);
  pthread_rwlockattr_destroy(&attr);
  return rc;
}

int rwlock_destroy(rwlock_t *l) {
  if (l == nullptr) return 0;
  return pthread_rwlock_destroy(&l->lock);
}

int rwlock_readlock(rwlock_t *l) {
  if (l == nullptr) return 0;
  return pthread_rwlock_rdlock(&l->lock);
}

int rwlock_writelock(rwlock_t *l) {
  if (l == nullptr) return 0;
  return pthread_rwlock_wrlock(&l->lock);
}

int rwlock_unlock_reader(rwlock_t *l) {
  if (l == nullptr) return 0;
  return pthread_rwlock_unlock(&l->lock);
}

int rwlock_unlock_writer(rwlock_t *l) {
  if (l == nullptr) return 0;
  // The same pthread call ends a read or a write hold; the two names only document which one the
  // caller had.
  return pthread_rwlock_unlock(&l->lock);
}

void rwlock_unlock_reader_ptr(rwlock_t **lp) {
  if (lp == nullptr || *lp == nullptr) return;
  rwlock_unlock_reader(*lp);
  *lp = nullptr;
}

void rwlock_unlock_writer_ptr(rwlock_t **lp) {
  if (lp == nullptr || *lp == nullptr) return;
  rwlock_unlock_writer(*lp);
  *lp = nullptr;
}

// ---- reference-counted current object ----

refcounter_t *refcounter_create(void *object, pbuf_func_free_t func_free) {
  refcounter_t *rc = static_cast<refcounter_t *>(calloc(1, sizeof(refcounter_t)));
  if (rc == nullptr) return nullptr;
  mutex_init(&rc->lock);
  // calloc left current null, so this first call finds no old version to retire.
  refcounter_set(rc, object, func_free);
  return rc;
}

void refcounter_set(refcounter_t *rc, void *object, pbuf_func_free_t func_free) {
  if (rc == nullptr) return;
  // The new version is prepared before the counter lock is taken, which keeps allocation out of
  // the locked section.
  refobj_t *fresh = nullptr;
  if (object != nullptr) {
    fresh = static_cast<refobj_t *>(calloc(1, sizeof(refobj_t)));
    if (fresh == nullptr) return;
    mutex_init(&fresh->lock);
    fresh->p = object;
    fresh->func_free = func_free;
  }
  mutex_lock(&rc->lock);
  refobj_t *old = rc->current;
  bool free_old = false;
  if (old != nullptr) {
    // Lock order is the counter first, then the object, as in refcounter_get; reversing it in one
    // place could deadlock.
    mutex_lock(&old->lock);
    old->flags |= REFOBJ_STALE;
    // With references outstanding, the last refobj_release sees the stale flag and destroys the
    // version. With none, no later release would come, so it has to happen here.
    free_old = old->refs == 0;
    mutex_unlock(&old->lock);
  }
  rc->current = fresh;
  mutex_unlock(&rc->lock);
  // Runs after both locks are released, so func_free is not called under them. No thread can pick
  // up old any more, as current was replaced under the counter lock.
  if (free_old) refobj_destroy(old);
}

refobj_t *refcounter_get(refcounter_t *rc, void **out) {
  if (rc == nullptr) return nullptr;
  // The counter lock is held across the read of current and the increment, so that a concurrent
  // refcounter_set cannot free the version in between.
  mutex_lock(&rc->lock);
  refobj_t *ro = rc->current;
  if (ro != nullptr) {
    mutex_lock(&ro->lock);
    ro->refs++;
    mutex_unlock(&ro->lock);
    // Without a current object, out is left unchanged; check the returned reference, not out.
    if (out != nullptr) *out = ro->p;
  }
  mutex_unlock(&rc->lock);
  return ro;
}

void refobj_release(refobj_t *ro) {
  if (ro == nullptr) return;
  mutex_lock(&ro->lock);
  ro->refs--;
  // Zero references alone do not end a version, since the current one may be fetched again. If it
  // is replaced while refs is 2, the first release leaves 1 and the second destroys it.
  bool last = ro->refs <= 0 && (ro->flags & REFOBJ_STALE) != 0;
  // The decision is kept in a local because ro must be unlocked before its lock is destroyed, and
  // must not be touched after that.
  mutex_unlock(&ro->lock);
  if (last) refobj_destroy(ro);
}

void refobj_release_ptr(refobj_t **rop) {
  if (rop == nullptr || *rop == nullptr) return;
  refobj_release(*rop);
  *rop = nullptr;
}

void refcounter_free(refcounter_t *rc) {
  if (rc == nullptr) return;
  // Retires the current version. References still held stay valid and can be released later, since
  // a release uses only the object's own lock; no other thread may still be using rc itself.
  refcounter_set(rc, nullptr, nullptr);
  mutex_destroy(&rc->lock);
  free(rc);
}
