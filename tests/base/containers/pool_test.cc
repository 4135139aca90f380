// Resource pools: waiting at the maximum, bounded fetches, failing creators, shrinking, signals,
// and exclusive hand-out under contention.
#include "base/pool.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "tests/base/log_fixture.h"

namespace {

using clock_type = std::chrono::steady_clock;
// Uses the steady clock, so changes to the system time do not disturb the limits checked below.
// Fractions of a millisecond are cut off.
long elapsed_ms(clock_type::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - since).count();
}
void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Resources are heap ints numbered by creation; the factory counts creations and destructions
// and can be told to fail a number of times.
struct Factory {
  // The counters are atomic because creators also run on the threads that the tests start.
  std::atomic<int> created{0};
  std::atomic<int> destroyed{0};
  std::atomic<int> failures_left{0};
  std::atomic<int> delay_ms{0};  // a slow creation (a connect to a far database)
};
// The destroy callback gets no argument besides the resource, so it reaches the current test's
// factory through this pointer.
Factory *factory = nullptr;

// A planned failure returns at once, before the delay. The count goes up only after the delay, so
// created means finished creations, and the first resource has number 1.
resource_t make_resource(void *arg) {
  Factory *f = static_cast<Factory *>(arg);
  if (f->failures_left > 0) {
    f->failures_left--;
    return nullptr;
  }
  if (f->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f->delay_ms.load()));
  return new int(++f->created);
}
void destroy_resource(resource_t r) {
  factory->destroyed++;
  delete static_cast<int *>(r);
}
// Reads the number out of the resource itself, so it may only be called while the resource has not
// been destroyed.
int id(resource_t r) { return *static_cast<int *>(r); }

slice_t name_of(const char *s) { return slice_from_str(s); }

class Pools : public ::testing::Test {
 protected:
  void SetUp() override { factory = &f; }
  // Runs before the fixture's members are destroyed, so destroy_resource can still use f while the
  // pools are shut down.
  void TearDown() override { pools_shutdown(); }
  pool_t *Make(const char *name, int maxsize) {
    return pool_create(name_of(name), maxsize, make_resource, &f, destroy_resource);
  }
  std::string Captured() { return log_.Text(); }
  static int WaitingCount(pool_t *pool) {
    // Fetching threads change the waiting list, so its size is read under the pool's own lock.
    zrtcond_lock(&pool->lock);
    int n = pbuf_size(&pool->waiting);
    zrtcond_unlock(&pool->lock);
    return n;
  }
  static int Count(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  }
  CapturedLog log_;
  Factory f;
};

TEST_F(Pools, ThirdFetchAtMaximumTwoWaitsForARelease) {
  pool_t *pool = Make("db", 2);
  resource_t a = pool_fetch(pool), b = pool_fetch(pool);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  auto third = std::async(std::launch::async, [&] { return pool_fetch(pool); });
  // Still not ready after 300 ms, so the fetch is really waiting and has not created a third
  // resource.
  EXPECT_EQ(third.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  pool_release(pool, a);
  ASSERT_EQ(third.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // The waiter receives the very resource that was released, and the creation count stays at 2.
  EXPECT_EQ(third.get(), a);
  EXPECT_EQ(f.created, 2);
  pool_release(pool, a);
  pool_release(pool, b);
}

TEST_F(Pools, MaximumZeroGivesNullAtOnce) {
  pool_t *pool = Make("none", 0);
  auto start = clock_type::now();
  EXPECT_EQ(pool_fetch(pool), nullptr);
  // With a maximum of 0 no release could ever end a wait, so the fetch must not start one.
  EXPECT_LT(elapsed_ms(start), 500);
  EXPECT_EQ(pool_fetch(nullptr), nullptr);
}

TEST_F(Pools, FetchGivesUpAfterItsBoundAndLeavesNoStaleWaiter) {
  pool_t *pool = Make("busy", 1);
  resource_t a = pool_fetch(pool);
  auto start = clock_type::now();
  EXPECT_EQ(pool_fetch2(pool, 300), nullptr);
  // The limit is slightly below 300 ms to leave room for timer rounding.
  EXPECT_GE(elapsed_ms(start), 290);
  EXPECT_EQ(WaitingCount(pool), 0);
  pool_release(pool, a);  // no departed waiter swallows it
  // A bound of 0 still succeeds when a resource is idle; it only rules out waiting.
  EXPECT_EQ(pool_fetch2(pool, 0), a);
  pool_release(pool, a);
}

TEST_F(Pools, FailingCreatorIsRetriedOnceASecond) {
  pool_t *pool = Make("flaky", 1);
  // Two failures mean two pauses of about a second before the third attempt succeeds, hence at
  // least 1900 ms and two log lines.
  f.failures_left = 2;
  auto start = clock_type::now();
  resource_t r = pool_fetch(pool);
  ASSERT_NE(r, nullptr);
  EXPECT_GE(elapsed_ms(start), 1900);
  EXPECT_EQ(Count(Captured(), "pool_fetch: resource couldn't be created, waiting a while"), 2);
  EXPECT_EQ(pool_size(pool), 1);
  pool_release(pool, r);
}

TEST_F(Pools, CreatorThatKeepsFailingGivesNull) {
  pool_t *pool = Make("down", 2);
  // Far more failures than the pool has tries, so the fetch must end by its own limit. The log
  // holds one line for each attempt.
  f.failures_left = 1000;
  EXPECT_EQ(pool_fetch(pool), nullptr);
  std::string log = Captured();
  EXPECT_EQ(Count(log, "resource couldn't be created"), POOL_CREATE_TRIES);
  EXPECT_NE(log.find("giving up on pool `down'"), std::string::npos);
  EXPECT_EQ(pool_size(pool), 0);  // no slot is left reserved
}

// A creation in progress must not hold up the other users of the pool.
TEST_F(Pools, SlowCreatorDoesNotBlockReleases) {
  pool_t *pool = Make("slow", 2);
  resource_t a = pool_fetch(pool);
  ASSERT_NE(a, nullptr);
  // Set only after the first fetch, so that creating a is quick and only the second creation is
  // slow.
  f.delay_ms = 1500;
  auto second = std::async(std::launch::async, [&] { return pool_fetch(pool); });
  sleep_ms(200);  // the second fetch is inside the creator now
  auto start = clock_type::now();
  pool_release(pool, a);
  EXPECT_EQ(pool_size(pool), 2);  // the slot being created counts
  EXPECT_EQ(pool_fetch2(pool, 0), a);
  // Well below the 1500 ms creation, so neither the release nor the fetch waited for the creator
  // to finish.
  EXPECT_LT(elapsed_ms(start), 500);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  resource_t b = second.get();
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  pool_release(pool, a);
  pool_release(pool, b);
}

TEST_F(Pools, ShrinkingDestroysSurplusAsTheyComeBack) {
  pool_t *pool = Make("shrink", 3);
  resource_t r[3] = {pool_fetch(pool), pool_fetch(pool), pool_fetch(pool)};
  // All three resources are busy, so nothing can be destroyed yet. The first two releases bring
  // the pool from 3 to 1, and the third resource fits the new maximum and stays as an idle one.
  pool_resize(pool, 1);
  pool_release(pool, r[0]);
  pool_release(pool, r[1]);
  EXPECT_EQ(f.destroyed, 2);
  pool_release(pool, r[2]);
  EXPECT_EQ(f.destroyed, 2);
  EXPECT_EQ(pool_size(pool), 1);
  EXPECT_EQ(pool_fetch2(pool, 0), r[2]);
  pool_release(pool, r[2]);
}

void record_signal(void *resource, void *arg) {
  static_cast<std::vector<int> *>(arg)->push_back(id(resource));
}

TEST_F(Pools, SignalReachesIdleNowAndBusyOnRelease) {
  pool_t *pool = Make("sig", 2);
  resource_t a = pool_fetch(pool), b = pool_fetch(pool);
  pool_release(pool, a);
  std::vector<int> signalled;
  // Only a is idle, so only a is signalled during this call; b gets its turn when it is released.
  pool_signal(pool, record_signal, &signalled);
  EXPECT_EQ(signalled, std::vector<int>{id(a)});
  auto fetch = std::async(std::launch::async, [&] { return pool_fetch(pool); });
  // The fetch waits even though a is idle: nothing is handed out until the busy resource has been
  // signalled too.
  EXPECT_EQ(fetch.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  pool_release(pool, b);
  ASSERT_EQ(fetch.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(fetch.get(), b);  // the last released
  EXPECT_EQ(signalled, (std::vector<int>{id(a), id(b)}));
  // Once the last busy resource has had its signal the function is cleared, so later releases do
  // not signal again.
  EXPECT_EQ(pool->signal_func, nullptr);
  pool_release(pool, b);
}

TEST_F(Pools, SignalIsClearedWhenTheLastBusyResourceIsKilled) {
  pool_t *pool = Make("sigkill", 2);
  resource_t a = pool_fetch(pool), b = pool_fetch(pool);
  pool_release(pool, a);
  std::vector<int> signalled;
  pool_signal(pool, record_signal, &signalled);
  // Killing b leaves no busy resource whose release could end the signal, so the kill has to end
  // it. Otherwise the fetch below would find a idle and still time out.
  pool_kill(pool, b);
  EXPECT_EQ(pool->signal_func, nullptr);
  EXPECT_EQ(pool_fetch2(pool, 100), a);
  pool_release(pool, a);
}

TEST_F(Pools, ClearDestroysEveryIdleResource) {
  pool_t *pool = Make("clear", 3);
  resource_t r[3] = {pool_fetch(pool), pool_fetch(pool), pool_fetch(pool)};
  for (resource_t x : r) pool_release(pool, x);
  pool_clear(pool);
  EXPECT_EQ(pool_size(pool), 0);
  EXPECT_EQ(f.destroyed, 3);
  // The creator would succeed, yet the fetch gets null: a cleared pool does not make new resources
  // to replace the old ones.
  EXPECT_EQ(pool_fetch2(pool, 100), nullptr);
}

TEST_F(Pools, WaitersAreServedInArrivalOrder) {
  pool_t *pool = Make("fifo", 1);
  resource_t r = pool_fetch(pool);
  std::vector<int> order;
  std::mutex order_lock;
  auto waiter = [&](int who) {
    resource_t got = pool_fetch(pool);
    {
      // The number is recorded while the resource is still held, so the next waiter cannot record
      // itself first. The inner block frees the lock before the sleep.
      std::lock_guard<std::mutex> g(order_lock);
      order.push_back(who);
    }
    sleep_ms(50);
    pool_release(pool, got);
  };
  // Polls for up to 500 times 10 ms, about five seconds, and then reports whether exactly n
  // fetches are waiting.
  auto queued = [&](int n) {
    for (int i = 0; i < 500 && WaitingCount(pool) < n; i++) sleep_ms(10);
    return WaitingCount(pool) == n;
  };
  std::thread first(waiter, 1);
  // The second thread may start only when the first is already in the queue; otherwise the
  // scheduler would decide the arrival order.
  EXPECT_TRUE(queued(1));
  std::thread second(waiter, 2);
  EXPECT_TRUE(queued(2));
  pool_release(pool, r);
  first.join();
  second.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(Pools, NamesAreUniqueAndEmptyNamesAreAddresses) {
  pool_t *first = Make("same", 1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Make("same", 1), nullptr);
  EXPECT_NE(Captured().find("a pool named `same' exists already"), std::string::npos);

  pool_t *anon = Make("", 1);
  ASSERT_NE(anon, nullptr);
  uintptr_t address = reinterpret_cast<uintptr_t>(anon);
  char expected[17];
  // Builds the expected name from the address, low byte first and two hex digits a byte. An
  // address of 0x1234 would give 3412000000000000, which is 16 digits plus the terminator.
  for (int i = 0; i < 8; i++) snprintf(expected + 2 * i, 3, "%02X", (unsigned)((address >> (8 * i)) & 0xFF));
  EXPECT_STREQ(vbuf_tostring(&anon->name), expected);

  pools_remove("same");
  EXPECT_NE(Make("same", 1), nullptr);  // the name is free again
}

// Many threads fetch and release; a resource is never held by two of them at once, and the pool
// never grows beyond its maximum.
TEST_F(Pools, ResourcesAreExclusiveUnderContention) {
  constexpr int kMax = 3, kThreads = 8, kRounds = 300;
  pool_t *pool = Make("contended", kMax);
  // Indexed by resource number, which starts at 1. Far more entries than kMax, so a few surplus
  // resources would still be counted within bounds.
  std::vector<std::atomic<int>> holders(64);
  std::atomic<int> overlaps{0}, misses{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; i++) {
        resource_t r = pool_fetch(pool);
        if (!r) {
          misses++;
          continue;
        }
        // The increment returns the former count, so anything but 0 means another thread holds the
        // same resource.
        if (holders[id(r)]++ != 0) overlaps++;
        std::this_thread::yield();
        // Must come before the release: afterwards another thread may hold the resource and would
        // be counted as an overlap.
        holders[id(r)]--;
        pool_release(pool, r);
      }
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(misses.load(), 0);
  EXPECT_LE(f.created.load(), kMax);
  EXPECT_EQ(WaitingCount(pool), 0);
}

}  // namespace
