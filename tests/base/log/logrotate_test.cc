// Log files over time: rotation by size and by period, reopening, many writers.
#include <gtest/gtest.h>
#include <pthread.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "daemon/daemon.h"
#include "tests/base/log_fixture.h"

namespace {

using LogRotation = LogFixture;

// 2024-01-05 23:59:59 UTC and the first second of the next day.
constexpr time_t kBeforeMidnight = 1704499199;

int CountLines(const std::string &text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

TEST_F(LogRotation, SizeRotationKeepsCountCopies) {
  rotate_params_t p = {0, 100, 3};
  log_set_rotate_params(&p, nullptr);
  // Prefix of a general INFO line: 27 + 19 + 9 = 55 bytes; 44 + "\n" makes 100.
  const std::string body(44, 'a');
  xlog(XLOG_INFO, "%s\n", body.c_str());  // a file exactly at the limit stays
  EXPECT_FALSE(Exists("general.1"));
  for (int i = 0; i < 5; i++) {
    g_test_secs++;
    xlog(XLOG_INFO, "round %d %s\n", i, body.c_str());
  }
  // Each round writes past the limit; the rounds 2 to 4 drop the oldest copy.
  EXPECT_TRUE(Exists("general.1"));
  EXPECT_TRUE(Exists("general.2"));
  EXPECT_TRUE(Exists("general.3"));
  EXPECT_FALSE(Exists("general.4"));
  EXPECT_NE(Read("general.1").find("round 4 "), std::string::npos);
  EXPECT_NE(Read("general.2").find("round 3 "), std::string::npos);
  EXPECT_NE(Read("general.3").find("round 2 "), std::string::npos);
  EXPECT_FALSE(Exists("general"));  // the next line opens a new one
  g_test_secs++;
  xlog(XLOG_INFO, "fresh\n");
  logserver_flush();
  EXPECT_EQ(CountLines(Read("general")), 1);
}

// A general file moved aside by size starts again with the version line (a DEBUG line).
TEST_F(LogRotation, SizeRotatedGeneralFileStartsWithTheVersionLine) {
  log_set_version_hook(version_get, version_getos, KIV_RELEASE);  // as the daemon does at start
  rotate_params_t p = {0, 60, 1};
  log_set_rotate_params(&p, &p);
  thread_loglevel = XLOG_DEBUG;
  xlog(XLOG_DEBUG, "on\n");  // switches the debug file on
  xlog(XLOG_INFO, "%s\n", std::string(40, 'a').c_str());
  thread_loglevel = XLOG_INFO;
  logserver_flush();
  char version[256];
  std::string want = "DEBUG    kivd running (version " +
                     std::string(version_get(version, KIV_RELEASE).ptr) + ", Linux 64-bit, x86)\n";
  EXPECT_NE(Read("general.1").find("INFO     aaaa"), std::string::npos);
  EXPECT_NE(Read("debug.1").find("INFO     aaaa"), std::string::npos);
  EXPECT_EQ(Read("general"), "");  // the version line is a DEBUG line
  std::string debug = Read("debug");
  ASSERT_GE(debug.size(), want.size());
  EXPECT_EQ(debug.substr(debug.size() - want.size()), want);
  EXPECT_EQ(CountLines(debug), 1);
}

TEST_F(LogRotation, ConnectorParamsReplaceTheGlobalSizeRotation) {
  rotate_params_t global = {0, 1 << 20, 2};
  log_set_rotate_params(&global, nullptr);
  rotate_params_t own = {0, 10, 1};
  xlog_cb(nullptr, nullptr, &own, XLOG_FAC_PDU | XLOG_ERROR, "pdu without a name\n");
  vbuf_t name;
  vbuf_init0(&name);
  vbuf_append(&name, "smsc");
  xlog_cb3(nullptr, nullptr, &name, &own, XLOG_FAC_PDU | XLOG_ERROR, "a pdu line\n");
  xlog_cb3(nullptr, nullptr, &name, &own, XLOG_FAC_DB | XLOG_ERROR, "a db line\n");
  vbuf_freeptr(&name);
  EXPECT_TRUE(Exists("pdu.smsc.1"));
  EXPECT_FALSE(Exists("pdu.smsc.2"));
  EXPECT_FALSE(Exists("db.smsc.1"));  // other facilities keep the global parameters
}

TEST_F(LogRotation, DailyPeriodMovesFilesAsideAtMidnight) {
  g_test_secs = kBeforeMidnight;
  logserver_free();
  logserver_alloc();
  rotate_params_t daily = {86400, 0, 10};
  rotate_params_t debug = {0, 0, 10};
  log_set_rotate_params(&daily, &debug);
  thread_loglevel = XLOG_DEBUG;
  xlog(XLOG_DEBUG, "late debug\n");
  xlog(XLOG_INFO, "late\n");
  xlog_cb2(nullptr, nullptr, "smsc", XLOG_FAC_CONNECTOR | XLOG_INFO, "late connector\n");
  xlog_cb2(nullptr, nullptr, "svc", XLOG_FAC_SERVICE | XLOG_INFO, "late service\n");
  { std::ofstream touch(Path("tandrel")); }  // an empty file stays where it is
  g_test_secs = kBeforeMidnight + 2;
  xlog(XLOG_INFO, "early\n");
  thread_loglevel = XLOG_INFO;
  logserver_flush();
  EXPECT_NE(Read("general.20240105").find("late\n"), std::string::npos);
  EXPECT_NE(Read("debug.20240105").find("late debug\n"), std::string::npos);
  EXPECT_NE(Read("connector.smsc.20240105").find("late connector\n"), std::string::npos);
  EXPECT_FALSE(Exists("service.svc.20240105"));  // service logs have no period
  EXPECT_FALSE(Exists("tandrel.20240105"));
  EXPECT_TRUE(Exists("tandrel"));
  std::string general = Read("general");
  EXPECT_EQ(CountLines(general), 1);
  EXPECT_NE(general.find("early\n"), std::string::npos);
}

// A debug file with a size rotation of its own stays in place when the period ends.
TEST_F(LogRotation, DebugFileWithItsOwnSizeIsNotMovedByThePeriod) {
  g_test_secs = kBeforeMidnight;
  logserver_free();
  logserver_alloc();
  rotate_params_t hourly = {3600, 0, 10};
  rotate_params_t debug = {0, 1 << 20, 3};
  log_set_rotate_params(&hourly, &debug);
  thread_loglevel = XLOG_DEBUG;
  xlog(XLOG_DEBUG, "late debug\n");
  xlog(XLOG_INFO, "late\n");
  g_test_secs += 2;
  xlog(XLOG_INFO, "early\n");
  thread_loglevel = XLOG_INFO;
  logserver_flush();
  EXPECT_NE(Read("general.20240105230000").find("late\n"), std::string::npos);
  EXPECT_FALSE(Exists("debug.20240105230000"));
  EXPECT_EQ(CountLines(Read("debug")), 3);
}

TEST_F(LogRotation, ConnectorsOwnPeriodRotatesOnlyItsEventLog) {
  g_test_secs = kBeforeMidnight - 3600 + 1800;  // 23:29:59
  rotate_params_t hourly = {3600, 0, 0};
  xlogconnector(XLOG_FAC_CONNECTOR, "smsc", &hourly, "first event\n", g_test_secs);
  g_test_secs += 1800;  // 23:59:59, same hour
  xlogconnector(XLOG_FAC_CONNECTOR, "smsc", &hourly, "second event\n", g_test_secs);
  EXPECT_FALSE(Exists("connector.smsc.20240105230000"));
  g_test_secs += 2;
  xlogconnector(XLOG_FAC_CONNECTOR, "smsc", &hourly, "third event\n", g_test_secs);
  logserver_flush();
  EXPECT_EQ(Read("connector.smsc.20240105230000"), "first event\nsecond event\n");
  EXPECT_EQ(Read("connector.smsc"), "third event\n");
}

TEST_F(LogRotation, IdleFileIsReopenedAfterFiveSeconds) {
  xlog(XLOG_ERROR, "one\n");
  logserver_flush();
  std::filesystem::remove(Path("general"));
  g_test_secs += 3;
  xlog(XLOG_ERROR, "two\n");  // still the open, removed file
  logserver_flush();
  EXPECT_FALSE(Exists("general"));
  g_test_secs += 6;
  xlog(XLOG_ERROR, "three\n");
  logserver_flush();
  std::string got = Read("general");
  EXPECT_EQ(CountLines(got), 1);
  EXPECT_NE(got.find("three\n"), std::string::npos);
}

TEST_F(LogRotation, ConcurrentWritersProduceWholeLines) {
  log_enable_flushlogs();
  constexpr int kThreads = 4, kLines = 500;
  std::vector<pthread_t> threads(kThreads);
  for (auto &th : threads)
    pthread_create(
        &th, nullptr,
        [](void *) -> void * {
          for (int i = 0; i < kLines; i++) xlog(XLOG_INFO, "line %04d of a writer\n", i);
          return nullptr;
        },
        nullptr);
  for (auto &th : threads) pthread_join(th, nullptr);
  logserver_flush();
  std::ifstream in(Path("general"));
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ASSERT_EQ(line.size(), 27u + 19u + 9u + 21u) << line;
    n++;
  }
  EXPECT_EQ(n, kThreads * kLines);
}

}  // namespace
