// Locks, conditions and reference-counted current objects.
//
// Thin wrappers over POSIX threads used by every module:
//   mutex_t       a plain (non-recursive) mutual-exclusion lock;
//   zrtcond_t     a condition with its own mutex, timed waits in milliseconds; a wake-up is a
//                 count the waiter compares with the one it saw, so none is ever lost (below);
//   rwlock_t      a read/write lock;
//   refcounter_t  publishes the current version of a reloadable object; readers take a reference
//                 (refobj_t) and keep a valid object until they release it, however many reloads
//                 happen meanwhile. Each replaced version is freed exactly once: by the replacement
//                 when it has no readers, else by its last reader.
//
// Every operation accepts a null object and then does nothing (returning 0).
//
// Timed waits measure the monotonic clock, so a change of the system time neither shortens nor
// stretches a pending wait. Wait times are converted with 64-bit arithmetic.
//
// A failed mutex_lock is a broken invariant: it writes one line to standard error and aborts.
//
// Lock order for reference counters: the counter's lock, then the version's lock. Readers never
// hold the counter's lock while they use the published object.
#ifndef KIV_BASE_MUTEX_H
#define KIV_BASE_MUTEX_H

#include <pthread.h>
#include <time.h>

#include "base/pbuf.h"

typedef struct mutex_s {
  pthread_mutex_t mutex;
} mutex_t;

#define MUTEX_INITIALIZER { PTHREAD_MUTEX_INITIALIZER }

// A wake-up adds one to `wakes` and wakes a sleeper through the kernel's wait on that word
// (futex), which compares the word with what the sleeper saw before it sleeps: a wake-up given
// after a waiter read the count ends its wait, whether or not the waker holds the mutex, and
// whether the waiter has reached its sleep yet or not. Both counts are atomic; `sleepers` lets a
// wake-up with nobody asleep skip the system call.
typedef struct zrtcond_s {
  pthread_mutex_t mutex;  // the condition's own; guards whatever the waiters wait for
  unsigned wakes;         // wake-ups given so far (wraps)
  unsigned sleepers;      // threads inside a wait
} zrtcond_t;

typedef struct rwlock_s {
  pthread_rwlock_t lock;
} rwlock_t;

#define REFOBJ_STALE 0x1

// One published version (heap).
typedef struct refobj_s {
  int refs;                    // readers holding this version
  int flags;                   // REFOBJ_STALE: a newer version replaced it
  mutex_t lock;                // guards refs and flags
  void *p;                     // the published object
  pbuf_func_free_t func_free;  // frees p; null means plain free
} refobj_t;

typedef struct refcounter_s {
  mutex_t lock;        // guards current
  refobj_t *current;   // null when nothing is published
} refcounter_t;

// ---- mutex ----

int mutex_init(mutex_t *m);
mutex_t *mutex_create(void);
int mutex_destroy(mutex_t *m);
void mutex_free(mutex_t *m);
// Lock. On failure writes "mutex_lock: failed, rc = N" and aborts.
void mutex_lock(mutex_t *m);
int mutex_unlock(mutex_t *m);
// Scope-exit release: unlock *mp and set *mp to null; a null mp or *mp is ignored.
int mutex_unlock_ptr(mutex_t **mp);

// ---- condition ----

int zrtcond_init(zrtcond_t *c);
int zrtcond_destroy(zrtcond_t *c);
int zrtcond_lock(zrtcond_t *c);
int zrtcond_unlock(zrtcond_t *c);
int zrtcond_unlock_ptr(zrtcond_t **cp);
// Lock the condition's mutex, wake one waiter, unlock: for a state changed without the mutex
// and waited for by zrtcond_wait.
int zrtcond_signal(zrtcond_t *c);
// REQUIRES: the caller holds the condition's mutex.
void zrtcond_signal_locked(zrtcond_t *c);
int zrtcond_broadcast_locked(zrtcond_t *c);
// Wake one waiter without the mutex and without blocking: seen by every wait whose count was
// read before it (zrtcond_wakes, then zrtcond_wait_since).
void zrtcond_wake(zrtcond_t *c);
// The same for every waiter.
void zrtcond_wake_all(zrtcond_t *c);
// The wake-ups given so far: read before looking at the state waited for.
unsigned zrtcond_wakes(const zrtcond_t *c);
// REQUIRES: the caller holds the condition's mutex. msecs <= 0 waits without limit, else at most
// msecs milliseconds. Returns 0 when woken, ETIMEDOUT on time-out. zrtcond_wait counts from the
// moment it is called; zrtcond_wait_since returns at once when a wake-up was given after `seen`
// was read.
int zrtcond_wait(zrtcond_t *c, int msecs);
int zrtcond_wait_since(zrtcond_t *c, unsigned seen, int msecs);

// Timed wait on a plain pthread condition and mutex (held by the caller): at most msecs
// milliseconds on the monotonic clock, whatever clock the condition was created with; msecs <= 0
// waits without limit. Returns the POSIX result.
int kiv_cond_locked_wait(pthread_cond_t *cond, pthread_mutex_t *mutex, int msecs);

// Add seconds and microseconds in place, carrying whole seconds out of the nanoseconds.
void timespec_add(struct timespec *ts, int secs, int usecs);
// result = to - from, borrowing one second when the nanoseconds go negative.
void timespec_diff(const struct timespec *from, const struct timespec *to, struct timespec *result);

// ---- read/write lock ----

int rwlock_init(rwlock_t *l);
// A lock whose waiting writer goes before readers that come after it, so that a stream of
// readers cannot hold a writer off. REQUIRES: no thread takes it for reading twice.
int rwlock_init_writer_first(rwlock_t *l);
int rwlock_destroy(rwlock_t *l);
int rwlock_readlock(rwlock_t *l);
int rwlock_writelock(rwlock_t *l);
int rwlock_unlock_reader(rwlock_t *l);
int rwlock_unlock_writer(rwlock_t *l);
void rwlock_unlock_reader_ptr(rwlock_t **lp);
void rwlock_unlock_writer_ptr(rwlock_t **lp);

// ---- reference-counted current object ----

// A new counter publishing object (null publishes nothing).
refcounter_t *refcounter_create(void *object, pbuf_func_free_t func_free);
// Publish a new version (null object publishes nothing). The old version is freed now when no
// reader holds it, else by its last reader.
void refcounter_set(refcounter_t *rc, void *object, pbuf_func_free_t func_free);
// Take a reference on the current version; the object goes to *out when out is not null.
// Returns the version to release later; null (out untouched) when nothing is published.
refobj_t *refcounter_get(refcounter_t *rc, void **out);
void refobj_release(refobj_t *ro);
void refobj_release_ptr(refobj_t **rop);
// Publish nothing (the last version is freed now or by its last reader) and free the counter.
void refcounter_free(refcounter_t *rc);

// Scope guard over mutex_t: locks on construction, unlocks on destruction.
class MutexGuard {
 public:
  explicit MutexGuard(mutex_t *m) : m_(m) { mutex_lock(m_); }
  ~MutexGuard() { mutex_unlock(m_); }
  MutexGuard(const MutexGuard &) = delete;
  MutexGuard &operator=(const MutexGuard &) = delete;

 private:
  mutex_t *m_;
};

#endif  // KIV_BASE_MUTEX_H
