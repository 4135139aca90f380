// Repeat suppression: first line, summaries per window, window growth and shrinking.
#include "base/log/repeat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/base/log_fixture.h"

namespace {

// Seconds as the suppression code sees them; they move only when a test adds to them, so window
// lengths come out exact.
time_t g_mono = 1000;
time_t MonoClock() { return g_mono; }

class Repeat : public LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    g_mono = 1000;
    periodic_set_clock(MonoClock);
    periodic_init();
    vbuf_init0(&text_);
    vbuf_append(&text_, "login refused for `bob'");
  }
  // Clearing can still write a pending summary, so it has to run before the base class frees the
  // log server.
  void TearDown() override {
    periodic_clear();
    periodic_set_clock(nullptr);
    periodic_set_instance_hooks(nullptr, nullptr);
    vbuf_freeptr(&text_);
    LogFixture::TearDown();
  }
  void Occur(int level = XLOG_WARNING) { periodic_entry(nullptr, level, &text_); }

  // The summary lines written so far, without their prefixes.
  std::vector<std::string> Summaries(const std::string &file = "general") {
    logserver_flush();
    std::vector<std::string> out;
    std::string all = Read(file);
    size_t pos = 0;
    // The comma after the quote tells summaries from first lines, which end right after the quote.
    // The pattern is 25 characters long, hence the offsets below.
    while ((pos = all.find("login refused for `bob', ", pos)) != std::string::npos) {
      size_t end = all.find('\n', pos);
      out.push_back(all.substr(pos + 25, end - pos - 25));
      pos = end;
    }
    return out;
  }
  int FirstLines(const std::string &file = "general") {
    logserver_flush();
    std::string all = Read(file);
    int n = 0;
    for (size_t pos = 0; (pos = all.find("login refused for `bob'\n", pos)) != std::string::npos;
         pos++)
      n++;
    return n;
  }

  vbuf_t text_;
};

TEST_F(Repeat, SingleMessageIsWrittenOnceAtItsOwnLevel) {
  Occur(XLOG_WARNING);
  for (int i = 0; i < 200; i++) {
    g_mono++;
    periodic_flush();
  }
  EXPECT_EQ(FirstLines(), 1);
  EXPECT_NE(Read("general").find("WARNING  login refused for `bob'\n"), std::string::npos);
  EXPECT_TRUE(Summaries().empty());
}

TEST_F(Repeat, FlushEverySecondSummarisesTenSecondWindows) {
  Occur();
  // The flush comes before the occurrence of the same second. The flush at t=10 therefore counts
  // t=1 to 9, nine repeats, while t=10 to 19 and t=20 to 29 give ten each; the repeat at t=30
  // stays pending.
  for (int t = 1; t <= 30; t++) {
    g_mono++;
    periodic_flush();
    Occur();
  }
  const std::vector<std::string> want = {"9 more times during the past 10 seconds",
                                         "10 more times during the past 10 seconds",
                                         "10 more times during the past 10 seconds"};
  EXPECT_EQ(Summaries(), want);
  EXPECT_EQ(FirstLines(), 1);
}

TEST_F(Repeat, OccurrencesAloneDoubleTheWindowUpToADay) {
  Occur();
  std::vector<std::string> want;
  int delta = 10;
  // The windows run 10, 20, 40, 80, 160 and so on to 81920; the next doubling would pass 86400, so
  // the last two rounds use 86400. Whole minutes are printed above 120 seconds: 160 gives 2
  // minutes.
  for (int i = 0; i < 16; i++) {
    g_mono += delta;  // just when the window closes
    Occur();
    want.push_back(std::string("1 more time during the past ") +
                   (delta <= 120 ? std::to_string(delta) + " seconds"
                                 : std::to_string(delta / 60) + " minutes"));
    delta = delta * 2 > 86400 ? 86400 : delta * 2;
  }
  std::vector<std::string> got = Summaries();
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.back(), "1 more time during the past 1440 minutes");
}

TEST_F(Repeat, QuietFlushesShrinkTheWindowBackToFive) {
  Occur();
  int delta = 10;
  for (int i = 0; i < 5; i++) {  // windows 10 .. 160, next is 320
    g_mono += delta;
    Occur();
    delta *= 2;
  }
  // A quiet window loses a quarter of its length: 320 - 80 = 240 seconds, printed as 4 minutes.
  // The clock does not move between the flush and the next occurrence, yet that occurrence already
  // closes the shorter window.
  g_mono += 320;
  periodic_flush();  // quiet: 320 becomes 240
  Occur();
  EXPECT_EQ(Summaries().back(), "1 more time during the past 4 minutes");

  // That summary doubled the window to 480; quiet flushes now shrink it a quarter at a time.
  g_mono += 480;
  // Sixteen cuts by a quarter bring 480 down to about 5, so thirty flushes are enough to reach the
  // floor.
  for (int i = 0; i < 30; i++) periodic_flush();
  Occur();
  EXPECT_EQ(Summaries().back(), "1 more time during the past 5 seconds");
}

TEST_F(Repeat, ClearWritesThePendingSummary) {
  Occur();
  // Only two seconds pass, but the summary names the window's length of 10 seconds, not the time
  // elapsed.
  g_mono += 2;
  Occur();
  Occur();
  EXPECT_TRUE(Summaries().empty());
  periodic_clear();
  EXPECT_EQ(Summaries(), std::vector<std::string>{"2 more times during the past 10 seconds"});
  Occur();  // after clear: nothing
  EXPECT_EQ(FirstLines(), 1);
}

TEST_F(Repeat, FacilityBitsChooseTheFile) {
  Occur(XLOG_FAC_TANDREL | XLOG_ERROR);
  g_mono += 10;
  Occur(XLOG_FAC_TANDREL | XLOG_ERROR);
  EXPECT_EQ(FirstLines("tandrel"), 1);
  EXPECT_EQ(Summaries("tandrel"),
            std::vector<std::string>{"1 more time during the past 10 seconds"});
  // The repeats came in as errors, yet their summary is written at INFO level.
  EXPECT_NE(Read("tandrel").find("INFO     login refused"), std::string::npos);
}

int g_checks = 0;
int AlwaysLog(void *, int) {
  g_checks++;
  return 1;
}

TEST_F(Repeat, InstanceLinesFollowTheInstancesDecision) {
  periodic_set_instance_hooks(AlwaysLog, nullptr);
  thread_loglevel = XLOG_INFO;
  // The address of an int serves as the instance; AlwaysLog never reads through it.
  auto *instance = reinterpret_cast<connectorchild_t *>(&g_checks);
  periodic_entry(instance, XLOG_DEBUG, &text_);  // above the thread's level
  EXPECT_EQ(g_checks, 1);
  logserver_flush();
  EXPECT_NE(Read("debug").find("DEBUG    login refused for `bob'\n"), std::string::npos);
}

}  // namespace
