// Many threads at once: lines whole and each thread's in its order in every file, nothing lost,
// while the files are flushed, rotated by time and the logger is torn down and started again.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "tests/base/log_fixture.h"

namespace {

using LogThreads = LogFixture;

constexpr int kThreads = 8;
constexpr int kLines = 1500;

// The lines of one file (or of several, read one after the other) per writer: the sequence
// numbers in the order they were found. A line that is not whole fails the test.
struct Seen {
  std::map<int, std::vector<int>> per_writer;
  void Read(const std::string &path, const std::string &tail) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      size_t at = line.find("writer ");
      ASSERT_NE(at, std::string::npos) << line;
      int writer = -1, seq = -1;
      char rest[64] = {};
      ASSERT_EQ(sscanf(line.c_str() + at, "writer %d line %d %63s", &writer, &seq, rest), 3)
          << line;
      ASSERT_EQ(tail, rest) << line;
      per_writer[writer].push_back(seq);
    }
  }
  // Every writer's lines 0 .. lines-1, each once and in order.
  void ExpectComplete(int writers, int lines, const std::string &what) const {
    ASSERT_EQ((int)per_writer.size(), writers) << what;
    for (const auto &[writer, seqs] : per_writer) {
      ASSERT_EQ((int)seqs.size(), lines) << what << " writer " << writer;
      for (int i = 0; i < lines; i++) ASSERT_EQ(seqs[i], i) << what << " writer " << writer;
    }
  }
};

const std::string kTail(40, 't');  // makes a line long enough to cross stdio buffer ends

// Each writer alternates between the general file, one connector file all share and a connector
// file of its own, while another thread flushes as the main loop does.
TEST_F(LogThreads, SharedAndOwnFilesKeepEveryLineWholeAndInOrder) {
  log_enable_flushlogs();  // buffered, as after start-up
  std::atomic<bool> done{false};
  std::thread flusher([&] {
    while (!done.load()) logserver_flush();
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; t++)
    writers.emplace_back([t] {
      const std::string own = "own" + std::to_string(t);
      for (int i = 0; i < kLines; i++) {
        xlog(XLOG_INFO, "writer %d line %d %s\n", t, i, kTail.c_str());
        xlog_cb2(nullptr, nullptr, "shared", XLOG_FAC_CONNECTOR | XLOG_INFO,
                 "writer %d line %d %s\n", t, i, kTail.c_str());
        xlog_cb2(nullptr, nullptr, own.c_str(), XLOG_FAC_CONNECTOR | XLOG_INFO,
                 "writer %d line %d %s\n", t, i, kTail.c_str());
      }
    });
  for (auto &w : writers) w.join();
  done = true;
  flusher.join();
  logserver_flush();

  for (const char *file : {"general", "connector.shared"}) {
    Seen seen;
    seen.Read(Path(file), kTail);
    seen.ExpectComplete(kThreads, kLines, file);
  }
  for (int t = 0; t < kThreads; t++) {
    Seen seen;
    seen.Read(Path("connector.own" + std::to_string(t)), kTail);
    seen.ExpectComplete(1, kLines, "own file");
  }
}

std::atomic<time_t> g_clock_secs{kClockStart};

void SharedClock(time_t *secs, int *usecs) {
  if (secs) *secs = g_clock_secs.load();
  if (usecs) *usecs = 0;
}

// Minute periods pass while the writers write: the files moved aside and the current one, read
// in the order of their periods, hold every line once, each writer's in its order.
TEST_F(LogThreads, TimeRotationUnderLoadLosesNothing) {
  g_clock_secs = kClockStart - kClockStart % 60;
  log_set_clock(SharedClock);
  logserver_free();
  logserver_alloc();
  log_enable_flushlogs();
  rotate_params_t minute = {60, 0, 0};
  log_set_rotate_params(&minute, nullptr);

  std::atomic<int> running{kThreads};
  std::atomic<int> periods{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; t++)
    writers.emplace_back([t, &running, &periods] {
      for (int i = 0; i < kLines; i++) {
        if (i == kLines / 2)  // at least one period ends in the middle of the writes
          while (periods.load() == 0) std::this_thread::yield();
        xlog(XLOG_INFO, "writer %d line %d %s\n", t, i, kTail.c_str());
        xlogconnector(XLOG_FAC_CONNECTOR, "smsc", nullptr,
                      ("writer " + std::to_string(t) + " line " + std::to_string(i) + " " + kTail +
                       "\n")
                          .c_str(),
                      0);
      }
      running--;
    });
  while (running.load() > 0 && periods.load() < 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    g_clock_secs += 60;
    periods++;
  }
  for (auto &w : writers) w.join();
  logserver_flush();
  log_set_clock(TestClock);

  for (const std::string base : {"general", "connector.smsc"}) {
    std::vector<std::string> aside;
    for (auto &e : std::filesystem::directory_iterator(dir_)) {
      std::string name = e.path().filename().string();
      if (name.rfind(base + ".2", 0) == 0) aside.push_back(name);
    }
    EXPECT_GE(aside.size(), 1u) << base;
    std::sort(aside.begin(), aside.end());  // the stamps sort as their periods
    aside.push_back(base);
    Seen seen;
    for (const std::string &file : aside) seen.Read(Path(file), kTail);
    seen.ExpectComplete(kThreads, kLines, base);
  }
}

// Writers keep writing while the logger is freed and started again: a line finds its queue
// retired (and writes nothing) or the new one, never freed memory; afterwards lines are written.
TEST_F(LogThreads, FreeAndAllocWhileThreadsWrite) {
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; t++)
    writers.emplace_back([t, &done] {
      const std::string own = "own" + std::to_string(t);
      while (!done.load()) {
        xlog(XLOG_ERROR, "writer %d\n", t);
        xlog_cb2(nullptr, nullptr, own.c_str(), XLOG_FAC_PDU | XLOG_ERROR, "writer %d\n", t);
      }
    });
  for (int round = 0; round < 30; round++) {
    logserver_free();
    logserver_alloc();
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  done = true;
  for (auto &w : writers) w.join();
  xlog(XLOG_ERROR, "after the rounds\n");
  logserver_flush();
  EXPECT_NE(Read("general").find("after the rounds\n"), std::string::npos);
}

}  // namespace
