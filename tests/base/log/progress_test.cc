// The progress counter of loading loops.
#include "base/log/progress.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/base/log_fixture.h"

namespace {

time_t g_mono = 5000;
time_t MonoClock() { return g_mono; }

using Progress = LogFixture;

// The counter lines written so far, without their prefixes.
std::string Lines(const std::string &all) {
  std::string out;
  size_t pos = 0;
  while ((pos = all.find("INFO     ", pos)) != std::string::npos) {
    size_t end = all.find('\n', pos);
    out += all.substr(pos + 9, end - pos - 9) + ";";
    pos = end;
  }
  return out;
}

TEST_F(Progress, CountsAtMostEveryFiveSecondsAndOnceAtTheEnd) {
  periodic_log_set_clock(MonoClock);
  for (int i = 0; i < 12; i++) {  // one item a second
    periodic_log("loaded message", nullptr);
    g_mono++;
  }
  periodic_log("loading DLRs from the database", " smsdb");
  periodic_log("loading DLRs from the database", " smsdb");
  periodic_log(nullptr, nullptr);
  periodic_log(nullptr, nullptr);  // nothing is current: no line
  logserver_flush();
  EXPECT_EQ(Lines(Read("general")),
            "loaded message, counter 1;loaded message, counter 6;loaded message, counter 11;"
            "loaded message, counter 12;loading DLRs from the database smsdb, counter 2;");
  periodic_log_set_clock(nullptr);
}

}  // namespace
