// Message ids: node digits, the window written ahead, wrap-around, restarts without reuse (after
// a clean stop, a killed process and a state file that cannot be written), the older stores of the
// counter, UUID text ids.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/dynconf3.h"
#include "message/store/ldb.h"
#include "message/store/seqno.h"
#include "message/store/tcdriver.h"
#include "tests/message/store_fixture.h"
#include "tests/support/crash_child.h"

namespace {

// Tests a generator of message ids that combine a node number with a counter and are reserved in
// windows, whose end is kept in the state file seqno2. The fixture's start() stops the module,
// writes a new configuration and initialises the module again on the same spool directory, so a
// second call within a test acts as a restart. Tests usually seed the state file, start, take ids
// through next() and compare both the ids and the file. The common rule is that the file must
// already cover an id before a caller gets it. The later tests check this with threads, unwritable
// state and killed child processes.
class Seqno : public testing::Test {
 protected:
  void SetUp() override {
    setenv("KIVDIR", spool_.path().c_str(), 1);
    dynconf3_init();
    // These process-wide values are changed by some tests; resetting them here and in TearDown
    // keeps a start value or schema number from reaching the next test.
    seqno_start = -1;
    globalprofile_schema = -1;
  }
  void TearDown() override {
    qe_seqno_shutdown();
    seqno_start = -1;
    globalprofile_schema = -1;
    dynconf3_discard(conf_);
    dynconf3_destroy();
    unsetenv("KIVDIR");
  }
  // Starts the id module with the given general options.
  int start(const std::string &cfg, int backend = BACKEND_LEVELDB) {
    qe_seqno_shutdown();
    spool_.write("server.cfg", cfg);
    // The old configuration is discarded only after the id module has stopped; on the first call
    // conf_ is still null.
    dynconf3_discard(conf_);
    conf_ = dynconf3_new();
    EXPECT_NE(conf_, nullptr);
    return qe_seqno_init(conf_, backend);
  }
  int64_t next() {
    int64_t n = 0;
    char text[40];
    xgetseqno(&n, text);
    EXPECT_EQ(std::to_string(n), text);
    return n;
  }
  std::string state() { return spool_.read("seqno2"); }

  SpoolDir spool_;
  dynconf3_t *conf_ = nullptr;
};

// An id is the node number times F plus the counter, so node 12 with counter 42 gives 12 * F + 42.
constexpr int64_t F = SEQNO_NODE_FACTOR;

TEST_F(Seqno, NodeDigitsAndTheWindowEndOnDisk) {
  spool_.write("seqno2", "41\n");
  ASSERT_EQ(start("NODEID=12\n"), 0);
  // The stored 41 counts as used, so the first id has counter 42. With the default window of one
  // id, the file then holds 43, now with the node digits in front.
  EXPECT_EQ(next(), 12 * F + 42);
  EXPECT_EQ(state(), std::to_string(12 * F + 43) + "\n");
  EXPECT_FALSE(spool_.exists("seqno2.tmp"));
}

TEST_F(Seqno, AWindowOfAHundredIdsIsWrittenOnce) {
  spool_.write("seqno2", "41\n");
  ASSERT_EQ(start("IDWINDOW=100\n"), 0);
  EXPECT_EQ(next(), 42);
  EXPECT_EQ(state(), "142\n");
  // Id 42 reserved up to 142. These 99 calls hand out 43 to 141 without touching the file; 142 is
  // the first id outside the window and moves the end to 142 + 100 = 242.
  for (int i = 0; i < 99; i++) next();
  EXPECT_EQ(state(), "142\n");
  EXPECT_EQ(next(), 142);
  EXPECT_EQ(state(), "242\n");
}

TEST_F(Seqno, RestartContinuesAfterTheWindowWithoutReuse) {
  ASSERT_EQ(start("IDWINDOW=10\n"), 0);
  std::set<int64_t> seen;
  // 25 ids use up two windows of 10 and five ids of a third, so a restart may skip the unused rest
  // but no more than a window's length.
  for (int i = 0; i < 25; i++) seen.insert(next());
  // No shutdown: the process ends here as after a crash.
  ASSERT_EQ(start("IDWINDOW=10\n"), 0);
  int64_t after = next();
  EXPECT_GT(after, *seen.rbegin());
  EXPECT_LE(after, *seen.rbegin() + 10);
}

TEST_F(Seqno, WrapGivesZeroThenOneAndKeepsWritingTheWindow) {
  spool_.write("seqno2", "999999999999999\n");
  ASSERT_EQ(start(""), 0);
  EXPECT_EQ(next(), 0);
  EXPECT_EQ(state(), "1\n");
  EXPECT_EQ(next(), 1);
  EXPECT_EQ(state(), "2\n");
}

TEST_F(Seqno, WindowNeverSpillsIntoTheNodeDigits) {
  spool_.write("seqno2", std::to_string(7 * F + 999999999999990) + "\n");
  ASSERT_EQ(start("NODEID=7\nIDWINDOW=100\n"), 0);
  EXPECT_EQ(next(), 7 * F + 999999999999991);
  // 991 + 100 in the last digits would carry into the node number, so the window end stops at the
  // highest counter value. The restart then continues from that end, which wraps the counter to 0
  // and leaves node 7 intact.
  EXPECT_EQ(state(), std::to_string(7 * F + SEQNO_COUNTER_MAX) + "\n");
  ASSERT_EQ(start("NODEID=7\nIDWINDOW=100\n"), 0);
  EXPECT_EQ(next(), 7 * F);
}

TEST_F(Seqno, ChangedNodeKeepsTheCounterAndSaysSo) {
  spool_.write("seqno2", std::to_string(3 * F + 500) + "\n");
  int saved = thread_loglevel;
  // The message is looked for on standard output at debug level, because the fixture's warned()
  // sees only WARNING and worse lines.
  thread_loglevel = XLOG_DEBUG;
  logstdout = 1;
  testing::internal::CaptureStdout();
  ASSERT_EQ(start("NODEID=5\n"), 0);
  std::string out = testing::internal::GetCapturedStdout();
  logstdout = 0;
  thread_loglevel = saved;
  EXPECT_NE(out.find("qe_seqno_init: NODEID changed from 3 to 5"), std::string::npos) << out;
  EXPECT_EQ(next(), 5 * F + 501);
}

TEST_F(Seqno, NodeAboveTheLimitIsRefused) {
  ASSERT_EQ(start("NODEID=9000\n"), 0);
  EXPECT_TRUE(spool_.warned("NODEID can not be higher than 8999 => value 9000 ignored"));
  // The start itself succeeds; the ignored value leaves the ids with node number 0.
  EXPECT_EQ(seqno_nodeno(next()), 0);
}

TEST_F(Seqno, StartValueFromTheCommandLine) {
  spool_.write("seqno2", "41\n");
  seqno_start = 1000;
  ASSERT_EQ(start("NODEID=2\n"), 0);
  // A start value wins over the stored 41 and is itself the first id, whereas a stored value is
  // followed by the next higher one.
  EXPECT_EQ(next(), 2 * F + 1000);
}

TEST_F(Seqno, UuidTextIdsAndTheSchemaLimit) {
  ASSERT_EQ(start("UUID=1\n"), 0);
  char text[40];
  int64_t n;
  xgetseqno(&n, text);
  EXPECT_EQ(strlen(text), 36u);
  EXPECT_EQ(text[8], '-');
  // Schema 45 is one below the required 46, so the option is ignored with a warning and the text
  // is the decimal number again.
  globalprofile_schema = 45;
  ASSERT_EQ(start("UUID=1\n"), 0);
  EXPECT_TRUE(spool_.warned("global option UUID requires database schema 46 or later"));
  xgetseqno(&n, text);
  EXPECT_EQ(std::to_string(n), text);
}

TEST_F(Seqno, OlderStoresAreReadWhenNothingNewerExists) {
  // The oldest text file, then deleted.
  spool_.write("seqno", "300\n");
  ASSERT_EQ(start("", BACKEND_TC), 0);
  EXPECT_EQ(next(), 301);
  EXPECT_FALSE(spool_.exists("seqno"));
  // The newer state file has to go before each further step, or it would be read in place of the
  // older store under test.
  std::remove(spool_.path("seqno2").c_str());

  // The Tokyo Cabinet file with an 8-byte value.
  TCHDB *tc = nullptr;
  ASSERT_EQ(tc_init("seqno", &tc, 0), 0);
  int64_t v = 500;
  tchdbput(tc, "seqno", 5, &v, 8);
  // The test's handle must be closed before the module opens the same file, since an open Tokyo
  // Cabinet database holds a lock on it.
  tc_close(tc);
  ASSERT_EQ(start("", BACKEND_TC), 0);
  EXPECT_EQ(next(), 501);
  qe_seqno_shutdown();
  std::remove(spool_.path("seqno2").c_str());
  std::remove(spool_.path("seqno.hdb").c_str());

  // The LevelDB database, with the LevelDB backend only.
  leveldb_t *db = ldb_open("seqno");
  ldb_update_record3(db, "seqno", -1, "700", 3);
  ldb_close(db);
  ASSERT_EQ(start("", BACKEND_LEVELDB), 0);
  EXPECT_EQ(next(), 701);
}

TEST_F(Seqno, BrokenOldTokyoCabinetFileStopsTheStart) {
  spool_.write("seqno.hdb", std::string(300, 'z'));
  // The start fails instead of falling back to a fresh counter, which could hand out ids already
  // in use.
  EXPECT_EQ(start(""), -1);
  EXPECT_TRUE(spool_.exists("seqno.hdb"));  // left in place
}

TEST_F(Seqno, ConcurrentCallersGetDistinctIdsAndTheWindowCoversThem) {
  // A window of 7 makes 1200 calls cross a window end over 170 times, so threads often meet while
  // the state is being written.
  ASSERT_EQ(start("IDWINDOW=7\n"), 0);
  constexpr int kThreads = 4, kEach = 300;
  std::vector<std::vector<int64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&got, t] {
      for (int i = 0; i < kEach; i++) {
        int64_t n;
        char text[40];
        xgetseqno(&n, text);
        // The outer vector has its full size before the threads start and each thread appends only
        // to its own element, so no lock is needed.
        got[t].push_back(n);
      }
    });
  for (std::thread &t : threads) t.join();
  std::set<int64_t> all;
  for (const auto &v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), (size_t)kThreads * kEach);
  EXPECT_GE(std::stoll(state()), *all.rbegin());
}

// Ways the state file cannot be replaced, even for root.
struct Blocker {
  const char *what;
  std::function<void(const SpoolDir &)> block, unblock;
};

// Neither obstacle depends on permissions: a directory cannot be opened as a file for writing, and
// no path below a plain file can be resolved.
const Blocker kBlockers[] = {
    {"a directory where the temporary file goes",
     [](const SpoolDir &s) { mkdir(s.path("seqno2.tmp").c_str(), 0700); },
     [](const SpoolDir &s) { rmdir(s.path("seqno2.tmp").c_str()); }},
    {"a file in place of the spool directory",
     [](const SpoolDir &s) {
       // The directory is renamed, not deleted, so that unblock brings back the state file with
       // its contents.
       std::filesystem::rename(s.path(), s.path() + ".away");
       std::ofstream(s.path()) << "x";
     },
     [](const SpoolDir &s) {
       std::filesystem::remove(s.path());
       std::filesystem::rename(s.path() + ".away", s.path());
     }},
};

TEST_F(Seqno, NoIdIsHandedOutWhileTheStateCannotBeWritten) {
  for (const Blocker &b : kBlockers) {
    SCOPED_TRACE(b.what);
    spool_.write("seqno2", "41\n");
    ASSERT_EQ(start(""), 0);
    std::set<int64_t> seen = {next(), next()};
    EXPECT_EQ(seen, (std::set<int64_t>{42, 43}));
    b.block(spool_);
    // Drops the lines captured so far, so the check below only sees warnings from the blocked
    // calls.
    spool_.warnings();
    for (int i = 0; i < 3; i++) {
      // The preset number and text show that a failed call leaves both outputs alone.
      int64_t n = -7;
      char text[40] = "untouched";
      int rc = xgetseqno(&n, text);
      if (rc == 0) seen.insert(n);
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(n, -7);
      EXPECT_STREQ(text, "untouched");
    }
    EXPECT_TRUE(spool_.warned("xgetseqno: no id handed out, the id state cannot be written"));
    b.unblock(spool_);
    EXPECT_EQ(next(), 44);  // the counter did not move while nothing could be written
    seen.insert(44);
    ASSERT_EQ(start(""), 0);  // a restart without a clean stop
    int64_t after = next();
    EXPECT_EQ(seen.count(after), 0u) << after;
    EXPECT_GT(after, *seen.rbegin());
  }
}

// A child process hands out ids and reports each one through a pipe until it is killed (no
// shutdown); the parent then restarts the module on the same spool directory. In some runs the
// state file becomes unwritable shortly before the kill.
struct CrashCase {
  int window;
  bool block_before_kill;
};

TEST_F(Seqno, AKilledProcessNeverHandsOutAnIdThatComesAgainAfterTheRestart) {
  KillPointRandom rng;
  for (CrashCase c : {CrashCase{1, false}, CrashCase{10, false}, CrashCase{1, true},
                      CrashCase{10, true}}) {
    SCOPED_TRACE("IDWINDOW " + std::to_string(c.window) + (c.block_before_kill ? ", blocked" : ""));
    std::remove(spool_.path("seqno2").c_str());
    const std::string cfg = "IDWINDOW=" + std::to_string(c.window) + "\n";
    // Shared by all three rounds of a case, so an id repeated after any of the restarts is caught
    // as well.
    std::set<int64_t> seen;
    for (int round = 0; round < 3; round++) {
      qe_seqno_shutdown();
      CrashChild child;
      ASSERT_TRUE(child.start([&](int report_fd) {
        // _exit ends the child without running the exit handlers and static destructors inherited
        // from the test process.
        if (start(cfg) != 0) _exit(2);
        for (;;) {
          int64_t n;
          char text[40];
          if (xgetseqno(&n, text) == 0) {
            if (!crash_child_report(report_fd, n)) _exit(3);
          } else {
            // While the state is blocked every call fails, so the child waits a millisecond
            // between attempts instead of spinning.
            usleep(1000);
          }
        }
      }));
      // Reads ids until want of them arrived or the time is up; false at the end of the pipe.
      auto take = [&](size_t want, int ms) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (size_t got = 0; got < want;) {
          int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                         until - std::chrono::steady_clock::now())
                         .count();
          pollfd p{child.fd(), POLLIN, 0};
          if (left <= 0 || poll(&p, 1, left) <= 0) return true;
          int64_t n;
          if (!child.read_report(&n)) return false;
          EXPECT_TRUE(seen.insert(n).second) << "id " << n << " handed out twice";
          got++;
        }
        return true;
      };
      // Takes 1 to 40 ids with a window of one and 1 to 300 with a window of ten, so the kill
      // falls at varying places within a window.
      EXPECT_TRUE(take(1 + rng() % (c.window == 1 ? 40 : 300), 10000));
      if (c.block_before_kill) {
        mkdir(spool_.path("seqno2.tmp").c_str(), 0700);
        // SIZE_MAX ids never arrive, so this reads for about 20 ms while the child runs into the
        // blocked state file.
        take(SIZE_MAX, 20);
      }
      int status = child.kill();
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      // What the child wrote before it died is still in the pipe.
      for (int64_t n; child.read_report(&n);)
        EXPECT_TRUE(seen.insert(n).second) << "id " << n << " handed out twice";
      // Removes the obstacle before the next start; rmdir takes away only an empty directory, so a
      // plain temporary file left by the kill stays.
      rmdir(spool_.path("seqno2.tmp").c_str());
      // The highest id is read through rbegin() below, which is undefined for an empty set.
      ASSERT_FALSE(seen.empty());
    }
    ASSERT_EQ(start(cfg), 0);
    int64_t after = next();
    EXPECT_EQ(seen.count(after), 0u) << after;
    EXPECT_GT(after, *seen.rbegin());
  }
}

TEST(SeqnoMath, NodeMaskAndNumber) {
  EXPECT_EQ(seqno_nodemask(12), 12 * F);
  EXPECT_EQ(seqno_nodeno(12 * F + 5), 12);
}

}  // namespace
