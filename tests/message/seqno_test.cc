// Message ids: node digits, the window written ahead, wrap-around, restarts without reuse, the
// older stores of the counter, UUID text ids.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/dynconf3.h"
#include "daemon/daemon.h"
#include "message/ldb.h"
#include "message/seqno.h"
#include "message/tcdriver.h"
#include "tests/message/store_fixture.h"

namespace {

// Runs the id module in a spool directory of its own for each test. A test usually writes a
// counter file, calls start() with some options, draws ids with next() and reads the file back
// with state(). The file runs ahead of the ids: it holds the first number after the current
// window, and a later start goes on behind it, so numbers may be skipped but not given twice. The
// start value and the schema are globals, so they are reset before and after each test.
class Seqno : public testing::Test {
 protected:
  void SetUp() override {
    setenv("KIVDIR", spool_.path().c_str(), 1);
    dynconf3_init();
    // -1 means not given, for the start value as well as for the schema; UUID ids are allowed with
    // an unset schema.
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
    dynconf3_discard(conf_);
    conf_ = dynconf3_new();
    EXPECT_NE(conf_, nullptr);
    return qe_seqno_init(conf_, backend);
  }
  // Requires the text form to be the number in decimal, so it cannot be used while UUID ids are
  // on.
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

// An id is node * F + counter.
constexpr int64_t F = SEQNO_NODE_FACTOR;

TEST_F(Seqno, NodeDigitsAndTheWindowEndOnDisk) {
  // The file has no node digits, as with node 0; the counter goes on and the configured node is
  // put in front. Without IDWINDOW the window is one id, so giving 42 writes 43.
  spool_.write("seqno2", "41\n");
  ASSERT_EQ(start("NODEID=12\n"), 0);
  EXPECT_EQ(next(), 12 * F + 42);
  EXPECT_EQ(state(), std::to_string(12 * F + 43) + "\n");
  EXPECT_FALSE(spool_.exists("seqno2.tmp"));
}

TEST_F(Seqno, AWindowOfAHundredIdsIsWrittenOnce) {
  spool_.write("seqno2", "41\n");
  ASSERT_EQ(start("IDWINDOW=100\n"), 0);
  EXPECT_EQ(next(), 42);
  EXPECT_EQ(state(), "142\n");
  // With 42 these make the hundred ids 42 to 141, all covered by the one write. The next, 142, is
  // the first outside and causes the second.
  for (int i = 0; i < 99; i++) next();
  EXPECT_EQ(state(), "142\n");
  EXPECT_EQ(next(), 142);
  EXPECT_EQ(state(), "242\n");
}

TEST_F(Seqno, RestartContinuesAfterTheWindowWithoutReuse) {
  ASSERT_EQ(start("IDWINDOW=10\n"), 0);
  std::set<int64_t> seen;
  for (int i = 0; i < 25; i++) seen.insert(next());
  // No shutdown: the process ends here as after a crash.
  ASSERT_EQ(start("IDWINDOW=10\n"), 0);
  int64_t after = next();
  EXPECT_GT(after, *seen.rbegin());
  // The 25th id is the fifth in its window of 10. The file is then 6 ahead of it and the restart
  // goes on one later, so the unused rest is lost.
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
  // A full window from here would reach 91 past the next multiple of F and so read as node 8. It
  // is cut at the highest counter, and the restart after that wraps to counter 0 of node 7.
  EXPECT_EQ(next(), 7 * F + 999999999999991);
  EXPECT_EQ(state(), std::to_string(7 * F + SEQNO_COUNTER_MAX) + "\n");
  ASSERT_EQ(start("NODEID=7\nIDWINDOW=100\n"), 0);
  EXPECT_EQ(next(), 7 * F);
}

TEST_F(Seqno, ChangedNodeKeepsTheCounterAndSaysSo) {
  spool_.write("seqno2", std::to_string(3 * F + 500) + "\n");
  int saved = thread_loglevel;
  thread_loglevel = XLOG_DEBUG;
  // The message is looked for in the log, which goes to standard output only while this is set;
  // both globals are put back before the next check.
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
  EXPECT_EQ(seqno_nodeno(next()), 0);
}

TEST_F(Seqno, StartValueFromTheCommandLine) {
  spool_.write("seqno2", "41\n");
  seqno_start = 1000;
  ASSERT_EQ(start("NODEID=2\n"), 0);
  // The given value is itself the first id, and the 41 in the file is ignored.
  EXPECT_EQ(next(), 2 * F + 1000);
}

TEST_F(Seqno, UuidTextIdsAndTheSchemaLimit) {
  ASSERT_EQ(start("UUID=1\n"), 0);
  char text[40];
  int64_t n;
  xgetseqno(&n, text);
  EXPECT_EQ(strlen(text), 36u);
  EXPECT_EQ(text[8], '-');
  // One below the required schema. The start still succeeds, with a warning, and ids are numbers
  // again.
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
  // The new file takes precedence over the older stores, so it must go before the next one can be
  // tried.
  std::remove(spool_.path("seqno2").c_str());

  // The Tokyo Cabinet file with an 8-byte value.
  TCHDB *tc = nullptr;
  ASSERT_EQ(tc_init("seqno", &tc, 0), 0);
  int64_t v = 500;
  // The value is the raw 8-byte integer here, whereas the LevelDB record below holds decimal text.
  tchdbput(tc, "seqno", 5, &v, 8);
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
  // Starting anyway would mean counting from the beginning and giving old ids again. The default
  // backend of start() is LevelDB, so the file is looked at under that one too.
  EXPECT_EQ(start(""), -1);
  EXPECT_TRUE(spool_.exists("seqno.hdb"));  // left in place
}

TEST_F(Seqno, ConcurrentCallersGetDistinctIdsAndTheWindowCoversThem) {
  ASSERT_EQ(start("IDWINDOW=7\n"), 0);
  constexpr int kThreads = 4, kEach = 300;
  std::vector<std::vector<int64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&got, t] {
      // Each thread appends to its own vector, created before the threads start, so the test needs
      // no lock and leaves the contention to xgetseqno.
      for (int i = 0; i < kEach; i++) {
        int64_t n;
        char text[40];
        xgetseqno(&n, text);
        got[t].push_back(n);
      }
    });
  for (std::thread &t : threads) t.join();
  std::set<int64_t> all;
  for (const auto &v : got) all.insert(v.begin(), v.end());
  // The set drops duplicates, so fewer than 4 * 300 = 1200 entries would mean an id was given
  // twice. At 7 ids per window the threads cross a window end more than 170 times.
  EXPECT_EQ(all.size(), (size_t)kThreads * kEach);
  EXPECT_GE(std::stoll(state()), *all.rbegin());
}

TEST(SeqnoMath, NodeMaskAndNumber) {
  EXPECT_EQ(seqno_nodemask(12), 12 * F);
  EXPECT_EQ(seqno_nodeno(12 * F + 5), 12);
}

}  // namespace
