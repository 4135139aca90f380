// The condition with its own mutex (zrtcond_t in base/mutex.h): a wake-up is a count, and a
// waiter sleeps in the kernel's wait on that count's word only while the word still holds the
// value it saw, so a wake-up given at any moment after the waiter read the count is never lost.
//
// Invariants: `wakes` only grows (modulo 2^32) and is changed by wake-ups alone; `sleepers` counts
// the threads between the start and the end of a wait. A waker adds to `wakes` before it reads
// `sleepers`, a waiter adds to `sleepers` before it reads `wakes` (both sequentially consistent),
// so either the waker sees the sleeper and wakes it, or the sleeper sees the new count.
//
// Timed waits measure CLOCK_MONOTONIC (the kernel's bitset wait takes an absolute time on it), so
// a change of the system time neither shortens nor stretches them.
#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "base/mutex.h"

namespace {

constexpr int64_t kNanosPerSec = 1000000000;

unsigned load(const unsigned *word) { return __atomic_load_n(word, __ATOMIC_SEQ_CST); }

// Sleep while *word == expected, until woken or the absolute monotonic deadline (null: none).
// Returns ETIMEDOUT at the deadline, else 0 (woken, changed, or interrupted).
int sleep_on(unsigned *word, unsigned expected, const struct timespec *deadline) {
  const long rc = syscall(SYS_futex, word, FUTEX_WAIT_BITSET_PRIVATE, expected, deadline, nullptr,
                          FUTEX_BITSET_MATCH_ANY);
  return rc == -1 && errno == ETIMEDOUT ? ETIMEDOUT : 0;
}

void wake(zrtcond_t *c, int how_many) {
  __atomic_add_fetch(&c->wakes, 1u, __ATOMIC_SEQ_CST);
  if (load(&c->sleepers) == 0) return;
  syscall(SYS_futex, &c->wakes, FUTEX_WAKE_PRIVATE, how_many, nullptr, nullptr, 0);
}

struct timespec deadline_after(int msecs) {
  struct timespec at;
  clock_gettime(CLOCK_MONOTONIC, &at);
  const int64_t nsec = at.tv_nsec + static_cast<int64_t>(msecs % 1000) * 1000000;
  at.tv_sec += msecs / 1000 + nsec / kNanosPerSec;
  at.tv_nsec = nsec % kNanosPerSec;
  return at;
}

}  // namespace

int zrtcond_init(zrtcond_t *c) {
  if (c == nullptr) return 0;
  c->wakes = 0;
  c->sleepers = 0;
  return pthread_mutex_init(&c->mutex, nullptr);
}

int zrtcond_destroy(zrtcond_t *c) {
  if (c == nullptr) return 0;
  return pthread_mutex_destroy(&c->mutex);
}

int zrtcond_lock(zrtcond_t *c) {
  if (c == nullptr) return 0;
  return pthread_mutex_lock(&c->mutex);
}

int zrtcond_unlock(zrtcond_t *c) {
  if (c == nullptr) return 0;
  return pthread_mutex_unlock(&c->mutex);
}

int zrtcond_unlock_ptr(zrtcond_t **cp) {
  if (cp == nullptr || *cp == nullptr) return 0;
  int rc = zrtcond_unlock(*cp);
  *cp = nullptr;
  return rc;
}

int zrtcond_signal(zrtcond_t *c) {
  if (c == nullptr) return 0;
  pthread_mutex_lock(&c->mutex);
  wake(c, 1);
  pthread_mutex_unlock(&c->mutex);
  return 0;
}

void zrtcond_signal_locked(zrtcond_t *c) {
  if (c == nullptr) return;
  wake(c, 1);
}

int zrtcond_broadcast_locked(zrtcond_t *c) {
  if (c == nullptr) return 0;
  wake(c, INT_MAX);
  return 0;
}

void zrtcond_wake(zrtcond_t *c) {
  if (c == nullptr) return;
  wake(c, 1);
}

void zrtcond_wake_all(zrtcond_t *c) {
  if (c == nullptr) return;
  wake(c, INT_MAX);
}

unsigned zrtcond_wakes(const zrtcond_t *c) { return c != nullptr ? load(&c->wakes) : 0; }

int zrtcond_wait(zrtcond_t *c, int msecs) {
  if (c == nullptr) return 0;
  return zrtcond_wait_since(c, load(&c->wakes), msecs);
}

int zrtcond_wait_since(zrtcond_t *c, unsigned seen, int msecs) {
  if (c == nullptr) return 0;
  if (load(&c->wakes) != seen) return 0;
  struct timespec at;
  if (msecs > 0) at = deadline_after(msecs);
  __atomic_add_fetch(&c->sleepers, 1u, __ATOMIC_SEQ_CST);
  pthread_mutex_unlock(&c->mutex);
  int rc = 0;
  while (load(&c->wakes) == seen) {
    if (sleep_on(&c->wakes, seen, msecs > 0 ? &at : nullptr) == ETIMEDOUT) {
      rc = ETIMEDOUT;
      break;
    }
  }
  __atomic_sub_fetch(&c->sleepers, 1u, __ATOMIC_SEQ_CST);
  pthread_mutex_lock(&c->mutex);
  // A wake-up given right at the time-out is a wake-up.
  if (rc == ETIMEDOUT && load(&c->wakes) != seen) rc = 0;
  return rc;
}
