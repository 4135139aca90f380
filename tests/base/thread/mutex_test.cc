// Locks, timed condition waits and reference-counted current objects.
#include "base/mutex.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <thread>

namespace {

// Objects published in the tests count their frees.
std::atomic<int> frees{0};

struct Versioned {
  int version;
};

void free_versioned(void *p) {
  frees++;
  delete static_cast<Versioned *>(p);
}

int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

TEST(RefCounter, ReplacedVersionLivesUntilItsLastReaderReleases) {
  frees = 0;
  refcounter_t *rc = refcounter_create(new Versioned{1}, free_versioned);
  void *a = nullptr, *b = nullptr, *c = nullptr;
  refobj_t *ra = refcounter_get(rc, &a);
  refobj_t *rb = refcounter_get(rc, &b);
  refcounter_set(rc, new Versioned{2}, free_versioned);
  refobj_t *rnew = refcounter_get(rc, &c);
  EXPECT_EQ(static_cast<Versioned *>(c)->version, 2);  // new readers see the new version at once
  EXPECT_EQ(static_cast<Versioned *>(a)->version, 1);
  refobj_release(ra);
  EXPECT_EQ(frees, 0);
  EXPECT_EQ(static_cast<Versioned *>(b)->version, 1);
  refobj_release_ptr(&rb);
  EXPECT_EQ(rb, nullptr);
  EXPECT_EQ(frees, 1);
  refobj_release(rnew);
  EXPECT_EQ(frees, 1);  // the current version stays
  refcounter_free(rc);
  EXPECT_EQ(frees, 2);
}

TEST(RefCounter, SetWithoutReadersFreesTheOldVersionAtOnce) {
  frees = 0;
  refcounter_t *rc = refcounter_create(new Versioned{1}, free_versioned);
  refcounter_set(rc, new Versioned{2}, free_versioned);
  EXPECT_EQ(frees, 1);
  refcounter_set(rc, nullptr, nullptr);
  EXPECT_EQ(frees, 2);
  refcounter_free(rc);
  EXPECT_EQ(frees, 2);
}

TEST(RefCounter, EmptyCounterGivesNullAndLeavesOutUntouched) {
  refcounter_t *rc = refcounter_create(nullptr, nullptr);
  int marker = 0;
  void *out = &marker;
  EXPECT_EQ(refcounter_get(rc, &out), nullptr);
  EXPECT_EQ(out, &marker);
  EXPECT_EQ(refcounter_get(nullptr, &out), nullptr);
  refcounter_free(rc);
  refcounter_free(nullptr);
  refobj_release(nullptr);
}

// A reader and a publisher race; every version is freed exactly once and no reader ever sees a
// freed one (the address sanitizer reports a use after free).
TEST(RefCounter, GetAndSetRaceFreesEachVersionExactlyOnce) {
  frees = 0;
  constexpr int kVersions = 20000;
  refcounter_t *rc = refcounter_create(new Versioned{0}, free_versioned);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    int last = 0;
    while (!done) {
      void *p = nullptr;
      refobj_t *ro = refcounter_get(rc, &p);
      if (ro == nullptr) continue;
      int v = static_cast<Versioned *>(p)->version;
      EXPECT_GE(v, last);  // versions only move forward
      last = v;
      refobj_release(ro);
    }
  });
  for (int i = 1; i <= kVersions; i++) refcounter_set(rc, new Versioned{i}, free_versioned);
  done = true;
  reader.join();
  EXPECT_EQ(frees, kVersions);
  refcounter_free(rc);
  EXPECT_EQ(frees, kVersions + 1);
}

TEST(Mutex, FailedLockWritesItsLineAndAborts) {
  mutex_t m;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutex_init(&m.mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  // Locking twice in the same thread is a detected self-deadlock (EDEADLK, 35).
  EXPECT_DEATH(
      {
        mutex_lock(&m);
        mutex_lock(&m);
      },
      "mutex_lock: failed, rc = 35");
  mutex_destroy(&m);
}

TEST(Mutex, NullObjectsAreIgnored) {
  mutex_lock(nullptr);
  EXPECT_EQ(mutex_unlock(nullptr), 0);
  EXPECT_EQ(mutex_unlock_ptr(nullptr), 0);
  EXPECT_EQ(zrtcond_wait(nullptr, 10), 0);
  EXPECT_EQ(zrtcond_signal(nullptr), 0);
  EXPECT_EQ(rwlock_readlock(nullptr), 0);
  mutex_t *heap = mutex_create();
  mutex_t *held = heap;
  mutex_lock(held);
  EXPECT_EQ(mutex_unlock_ptr(&held), 0);
  EXPECT_EQ(held, nullptr);
  mutex_free(heap);
}

TEST(Condition, TimedWaitEndsAfterItsTimeout) {
  zrtcond_t c;
  zrtcond_init(&c);
  zrtcond_lock(&c);
  int64_t start = now_ms();
  int rc = zrtcond_wait(&c, 100);
  int64_t took = now_ms() - start;
  zrtcond_unlock(&c);
  EXPECT_EQ(rc, ETIMEDOUT);
  EXPECT_GE(took, 100);
  EXPECT_LT(took, 1000);
  zrtcond_destroy(&c);
}

// Waits beyond 2147 ms must not overflow into an immediate time-out.
TEST(Condition, LongWaitDoesNotOverflow) {
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_lock(&mutex);
  int64_t start = now_ms();
  int rc;
  do {
    rc = kiv_cond_locked_wait(&cond, &mutex, 2200);
  } while (rc == 0 && now_ms() - start < 2200);  // spurious wake-ups
  int64_t took = now_ms() - start;
  pthread_mutex_unlock(&mutex);
  EXPECT_EQ(rc, ETIMEDOUT);
  EXPECT_GE(took, 2200);
}

TEST(Condition, UnlimitedWaitEndsWhenSignalled) {
  zrtcond_t c;
  zrtcond_init(&c);
  bool ready = false;
  std::thread signaller([&] {
    zrtcond_lock(&c);
    ready = true;
    zrtcond_signal_locked(&c);
    zrtcond_unlock(&c);
  });
  zrtcond_lock(&c);
  while (!ready) EXPECT_EQ(zrtcond_wait(&c, 0), 0);
  zrtcond_unlock(&c);
  signaller.join();
  zrtcond_destroy(&c);
}

// A wake-up given after the waiter read the count, while the waiter holds the mutex (between
// its look at the state and its wait), does not wait for the mutex and ends the wait at once.
// Then many rounds of a state changed without the mutex: a waiter that reads the count before
// it looks never sleeps out its time-out.
TEST(Condition, AWakeUpAfterTheCountWasReadIsNotLost) {
  zrtcond_t c;
  zrtcond_init(&c);
  zrtcond_lock(&c);
  const unsigned seen = zrtcond_wakes(&c);
  std::thread waker([&] { zrtcond_wake(&c); });  // joinable although the mutex is held
  waker.join();
  int64_t start = now_ms();
  EXPECT_EQ(zrtcond_wait_since(&c, seen, 5000), 0);
  EXPECT_LT(now_ms() - start, 1000);
  EXPECT_EQ(zrtcond_wait_since(&c, zrtcond_wakes(&c), 20), ETIMEDOUT);  // nothing new: times out
  zrtcond_unlock(&c);

  constexpr int kRounds = 2000;
  std::atomic<int> posted{0}, taken{0};
  int timeouts = 0;
  std::thread consumer([&] {
    for (int round = 1; round <= kRounds; round++) {
      zrtcond_lock(&c);
      for (;;) {
        const unsigned before = zrtcond_wakes(&c);
        if (posted.load() >= round) break;
        if (zrtcond_wait_since(&c, before, 2000) == ETIMEDOUT) timeouts++;
      }
      zrtcond_unlock(&c);
      taken.store(round);
    }
  });
  for (int round = 1; round <= kRounds; round++) {
    posted.store(round);
    zrtcond_wake(&c);
    while (taken.load() < round) std::this_thread::yield();  // the next round races the next wait
  }
  consumer.join();
  EXPECT_EQ(timeouts, 0);
  zrtcond_destroy(&c);
}

TEST(Timespec, DiffBorrowsAndAddCarries) {
  struct timespec from = {1, 900000000}, to = {3, 100000000}, diff;
  timespec_diff(&from, &to, &diff);
  EXPECT_EQ(diff.tv_sec, 1);
  EXPECT_EQ(diff.tv_nsec, 200000000);
  struct timespec ts = {5, 999999000};
  timespec_add(&ts, 1, 3000001);  // over 3 s of microseconds carries out of the nanoseconds
  EXPECT_EQ(ts.tv_sec, 10);
  EXPECT_EQ(ts.tv_nsec, 0);
}

TEST(RwLock, ReadersShareWritersExclude) {
  rwlock_t l;
  rwlock_init(&l);
  EXPECT_EQ(rwlock_readlock(&l), 0);
  EXPECT_EQ(pthread_rwlock_tryrdlock(&l.lock), 0);  // a second reader
  EXPECT_EQ(pthread_rwlock_trywrlock(&l.lock), EBUSY);
  rwlock_unlock_reader(&l);
  rwlock_t *lp = &l;
  rwlock_unlock_reader_ptr(&lp);
  EXPECT_EQ(lp, nullptr);
  EXPECT_EQ(rwlock_writelock(&l), 0);
  EXPECT_EQ(pthread_rwlock_tryrdlock(&l.lock), EBUSY);
  rwlock_unlock_writer(&l);
  rwlock_destroy(&l);
}
