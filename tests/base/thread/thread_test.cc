// Worker threads: registration before the worker runs, lazy joins, self-detaching workers,
// cooperative stops (also of workers that ignore them) and cancellation only where allowed.
#include "base/thread/threadtype.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "base/log.h"
#include "tests/base/log_fixture.h"

namespace {

using clock_type = std::chrono::steady_clock;
long elapsed_ms(clock_type::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - since).count();
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Every test runs with a fresh table and captures WARNING-or-worse lines.
class Threads : public ::testing::Test {
 protected:
  void SetUp() override { zrtthread_init(); }
  void TearDown() override {
    zrtthread_shutdown();
    EXPECT_EQ(zrtthread_table_size(), 0);
  }
  std::string Captured() { return log_.Text(); }
  static bool WaitFor(const std::function<bool()> &done, int ms = 3000) {
    auto start = clock_type::now();
    while (!done()) {
      if (elapsed_ms(start) > ms) return false;
      sleep_ms(5);
    }
    return true;
  }
  CapturedLog log_;
};

// A worker's shared record: its handle, the result to return, and the stop-protocol state word.
struct Worker {
  std::atomic<void *> self{nullptr};
  std::atomic<bool> ran{false};
  std::atomic<bool> release{false};
  int result = 1;
  mutex_t lock = MUTEX_INITIALIZER;
  int state = ZRTTHREADSTATE_IDLE;
  list_t *input = nullptr;
};

int run_and_return(void *ptr, void *self) {
  Worker *w = static_cast<Worker *>(ptr);
  w->self = self;
  w->ran = true;
  return w->result;
}

TEST_F(Threads, WorkerReturningNonZeroIsJoinedByTheNextCreate) {
  Worker first;
  ASSERT_EQ(zrtthread_create(run_and_return, &first), 0);
  ASSERT_TRUE(WaitFor([&] { return first.ran.load(); }));
  sleep_ms(300);  // let it reach the join list
  EXPECT_TRUE(zrtthread_is_registered(static_cast<zrtthread_t *>(first.self.load())));
  Worker second;
  ASSERT_EQ(zrtthread_create(run_and_return, &second), 0);
  EXPECT_FALSE(zrtthread_is_registered(static_cast<zrtthread_t *>(first.self.load())));
  ASSERT_TRUE(WaitFor([&] { return second.ran.load(); }));
}

TEST_F(Threads, WorkerReturningZeroDetachesAndLeavesTheTable) {
  Worker w;
  w.result = 0;
  ASSERT_EQ(zrtthread_create(run_and_return, &w), 0);
  EXPECT_TRUE(WaitFor([] { return zrtthread_table_size() == 0; }));
}

std::atomic<int> unregistered_runs{0};
int check_registered(void *, void *self) {
  if (!zrtthread_is_registered(static_cast<zrtthread_t *>(self))) unregistered_runs++;
  return 1;
}

TEST_F(Threads, WorkerNeverRunsBeforeItsHandleIsRegistered) {
  unregistered_runs = 0;
  for (int i = 0; i < 300; i++) ASSERT_EQ(zrtthread_create(check_registered, nullptr), 0);  // table grows past 256
  zrtthread_shutdown();
  EXPECT_EQ(unregistered_runs.load(), 0);
  EXPECT_EQ(zrtthread_table_size(), 0);
}

// Waits on its input list until asked to stop, then dies after `linger_ms` with `final_state`.
struct Stoppable : Worker {
  int linger_ms = 0;
  int final_state = ZRTTHREADSTATE_DEAD;
  bool ignore_stop = false;
};

int stoppable_loop(void *ptr, void *) {
  Stoppable *w = static_cast<Stoppable *>(ptr);
  for (;;) {
    list_timedwait(w->input, 1000);
    mutex_lock(&w->lock);
    bool stop = (w->state & ZRTTHREADSTATE_STOP_REQUESTED) && !w->ignore_stop;
    mutex_unlock(&w->lock);
    if (stop || w->release) break;
  }
  sleep_ms(w->linger_ms);
  mutex_lock(&w->lock);
  w->state = w->final_state;
  mutex_unlock(&w->lock);
  return 0;
}

struct StopFixture : Threads {
  void SetUp() override {
    Threads::SetUp();
    w.input = list_create(LISTTYPE_LL, nullptr, nullptr);
  }
  void TearDown() override {
    w.release = true;
    list_wakeup(w.input);
    ASSERT_TRUE(WaitFor(
        [] {
          zrtthread_joinzombies();
          return zrtthread_table_size() == 0;
        },
        5000));
    kivlist_free(w.input);
    Threads::TearDown();
  }
  Stoppable w;
};

using ThreadStop = StopFixture;

TEST_F(ThreadStop, StopWaitsForTheDeadState) {
  w.linger_ms = 250;
  ASSERT_EQ(zrtthread_create(stoppable_loop, &w), 0);
  auto start = clock_type::now();
  EXPECT_EQ(thread_stopone(&w.lock, &w.state, w.input), 0);
  long took = elapsed_ms(start);
  EXPECT_GE(took, 250);
  EXPECT_LT(took, 2000);  // the wake-up reached the worker at once, not after its 1 s wait
  EXPECT_EQ(w.state, ZRTTHREADSTATE_DEAD);
}

TEST_F(ThreadStop, DeadWithStopBitStillSetIsNotDead) {
  w.final_state = ZRTTHREADSTATE_DEAD | ZRTTHREADSTATE_STOP_REQUESTED;
  ASSERT_EQ(zrtthread_create(stoppable_loop, &w), 0);
  thread_signal_one(&w.lock, &w.state, w.input);
  EXPECT_EQ(thread_wait_for_one2(&w.lock, &w.state, 5), -1);
  EXPECT_NE(Captured().find("thread_wait_for_one: worker did not stop within 500 ms (state 68 - 0x44)"),
            std::string::npos);
}

TEST_F(ThreadStop, WorkerIgnoringTheStopIsReportedNotAssumedStopped) {
  w.ignore_stop = true;
  ASSERT_EQ(zrtthread_create(stoppable_loop, &w), 0);
  auto start = clock_type::now();
  EXPECT_EQ(thread_stopone(&w.lock, &w.state, w.input), -1);
  EXPECT_GE(elapsed_ms(start), 9500);
  EXPECT_NE(Captured().find("worker did not stop within 10000 ms"), std::string::npos);
  EXPECT_EQ(zrtthread_table_size(), 1);  // still running and still owned by the table
}

int socket_reader(void *ptr, void *) {
  Stoppable *w = static_cast<Stoppable *>(ptr);
  char byte;
  ssize_t n = recv(w->linger_ms, &byte, 1, 0);  // linger_ms carries the descriptor here
  mutex_lock(&w->lock);
  w->state = n <= 0 ? ZRTTHREADSTATE_DEAD : ZRTTHREADSTATE_ERROR;
  mutex_unlock(&w->lock);
  return 1;
}

TEST_F(ThreadStop, SocketShutdownReleasesABlockedReader) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  w.linger_ms = fds[0];
  ASSERT_EQ(zrtthread_create(socket_reader, &w), 0);
  sleep_ms(50);
  EXPECT_EQ(thread_stopone2(&w.lock, &w.state, nullptr, fds[0]), 0);
  close(fds[0]);
  close(fds[1]);
}

// Cancellation reaches a worker only inside the section where it turned cancellation on.
int cancellable_reader(void *ptr, void *self) {
  Stoppable *w = static_cast<Stoppable *>(ptr);
  char byte;
  w->self = self;
  w->ran = true;
  int old = zrtthread_setcancel(1);
  ssize_t n = read(w->linger_ms, &byte, 1);
  zrtthread_setcancel(old);
  w->release = n > 0;
  return 1;
}

TEST_F(ThreadStop, CancelEndsAWorkerOnlyWhereItAllowedIt) {
  // A worker waiting on a list (lock held around its condition wait) is not cancelled.
  ASSERT_EQ(zrtthread_create(stoppable_loop, &w), 0);
  ASSERT_TRUE(WaitFor([] { return zrtthread_table_size() == 1; }));
  zrtthread_shutdown();  // cancels every worker, then waits about 5 s for them
  EXPECT_NE(Captured().find("is still running, its state is kept"), std::string::npos);
  EXPECT_EQ(zrtthread_table_size(), 1);
  EXPECT_EQ(thread_stopone(&w.lock, &w.state, w.input), 0);  // the list lock is still usable
  ASSERT_TRUE(WaitFor([] { return zrtthread_table_size() == 0; }));

  // A worker blocked in a read with cancellation on ends, and is joined.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Stoppable reader;
  reader.linger_ms = fds[0];
  ASSERT_EQ(zrtthread_create(cancellable_reader, &reader), 0);
  ASSERT_TRUE(WaitFor([&] { return reader.ran.load(); }));
  sleep_ms(50);
  zrtthread_cancel(reader.self.load(), nullptr);
  EXPECT_TRUE(WaitFor([] {
    zrtthread_joinzombies();
    return zrtthread_table_size() == 0;
  }));
  EXPECT_FALSE(reader.release.load());  // ended in the read, not after it
  close(fds[1]);
  close(fds[0]);
}

}  // namespace
