// Rate throttles: the rates a ring takes, the delays of the pacing step on a virtual clock (so
// counts are exact), a stream paced to its rate, the two directions apart, a reload keeping or
// dropping the history, the sustained-throttling lines, and real sleeps checked within bounds.
#include <gtest/gtest.h>
#include <stdint.h>
#include <time.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "policy/throttle_int.h"
#include "policy/throttling.h"
#include "tests/support/logfiles.h"

namespace {

constexpr int64_t kSec = 1000000;
constexpr int kRecv = THROTTLETYPE_RECEIVE;
constexpr int kSend = THROTTLETYPE_SEND;

int step(throttle_t *t, int type, int64_t at_us) {
  return throttle_step(t, type, "c1", "connector", at_us, 0);
}

double seconds_since(const timespec &start) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) +
         static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

// A sender offering a message every gap_us for span_us, each waiting the delay it is given (as the
// sleeping thread would); the messages let through in each whole second of the virtual clock.
std::map<int64_t, int> paced_stream(throttle_t *t, int64_t gap_us, int64_t span_us) {
  std::map<int64_t, int> per_second;
  int64_t now = kSec;  // the clock starts well above 0 (0 marks an unused slot)
  for (int64_t offered = kSec; offered < kSec + span_us; offered += gap_us) {
    if (now < offered) now = offered;
    now += static_cast<int64_t>(step(t, kRecv, now)) * 1000;
    per_second[(now - kSec) / kSec]++;
  }
  return per_second;
}

TEST(Throttle, RatesOfARing) {
  struct Case {
    int mps;
    int speed;  // throttle_getspeed of the direction: the ring size, -1 unlimited
  } cases[] = {{-5, -1}, {0, 1}, {1, 1}, {2, 2}, {1999, 1999}, {2000, -1}, {5000, -1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mps);
    throttle1_t *r = throttle1_create(c.mps);
    EXPECT_EQ(r != nullptr, c.speed != -1);
    throttle1_free(r);
    throttle_t *t = throttle_create(c.mps, -1);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(throttle_getspeed(t, kRecv), c.speed);
    EXPECT_EQ(throttle_getspeed(t, kSend), -1);
    throttle_destroy(t);
  }
  EXPECT_EQ(throttle_create(-1, -1), nullptr);
  EXPECT_EQ(throttle_getspeed(nullptr, kRecv), -1);
  throttle_control(nullptr, kSend, "none");  // no throttle: nothing happens
}

TEST(Throttle, SetSpeedCreatesAndReplacesOneDirection) {
  throttle_t *t = throttle_setspeed(nullptr, kRecv, 10);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(throttle_getspeed(t, kRecv), 10);
  EXPECT_EQ(throttle_getspeed(t, kSend), -1);
  EXPECT_EQ(throttle_setspeed(t, kSend, 3), t);
  EXPECT_EQ(throttle_setspeed(t, kRecv, -1), t);  // negative: unchanged
  EXPECT_EQ(throttle_setspeed(t, 7, 5), t);       // no such direction
  EXPECT_EQ(throttle_getspeed(t, kRecv), 10);
  EXPECT_EQ(throttle_getspeed(t, kSend), 3);
  EXPECT_EQ(throttle_getspeed(t, 7), -1);
  EXPECT_EQ(throttle_setspeed(t, kSend, 5000), t);  // too fast to pace: unlimited
  EXPECT_EQ(throttle_getspeed(t, kSend), -1);
  throttle_destroy(t);
}

// The delay each step is given, one table row per step on the virtual clock.
TEST(Throttle, DelaysOfThePacingStep) {
  struct Step {
    int type;
    double at;  // seconds
    int delay;  // ms
  };
  struct Case {
    const char *name;
    int in, out;
    std::vector<Step> steps;
  } cases[] = {
      {"rate 2: the third waits until a second after the first",
       2, -1, {{kRecv, 1.0, 0}, {kRecv, 1.1, 0}, {kRecv, 1.2, 800}, {kRecv, 2.05, 50},
               {kRecv, 3.5, 0}, {kRecv, 3.6, 0}}},
      {"rate 0: one message every two seconds",
       0, -1, {{kRecv, 1.0, 0}, {kRecv, 1.5, 1500}, {kRecv, 3.0, 2000}, {kRecv, 7.0, 0}}},
      {"a slot exactly one period old lets the message through",
       1, -1, {{kRecv, 1.0, 0}, {kRecv, 2.0, 0}, {kRecv, 2.5, 500}}},
      {"receive 10 and send 1 pace apart",
       10, 1, {{kSend, 1.0, 0}, {kRecv, 1.0, 0}, {kRecv, 1.01, 0}, {kSend, 1.2, 800},
               {kRecv, 1.3, 0}}},
      {"an unlimited direction is never paced",
       1, 5000, {{kSend, 1.0, 0}, {kSend, 1.0, 0}, {kSend, 1.0, 0}, {kRecv, 1.0, 0},
                 {kRecv, 1.0, 1000}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    throttle_t *t = throttle_create(c.in, c.out);
    ASSERT_NE(t, nullptr);
    for (size_t i = 0; i < c.steps.size(); i++) {
      const Step &s = c.steps[i];
      EXPECT_EQ(step(t, s.type, static_cast<int64_t>(s.at * kSec + 0.5)), s.delay) << "step " << i;
    }
    throttle_destroy(t);
  }
}

TEST(Throttle, StreamsGoAtTheirRate) {
  struct Case {
    int rate;
    int64_t gap_us;  // the sender's offer
    int per_second;  // let through in every whole second after the first
  } cases[] = {{100, kSec / 300, 100}, {20, kSec / 1000, 20}, {2, kSec / 50, 2}, {1999, 200, 1999}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rate);
    throttle_t *t = throttle_create(c.rate, -1);
    std::map<int64_t, int> got = paced_stream(t, c.gap_us, 10 * kSec);
    for (int64_t s = 1; s < 10; s++) EXPECT_EQ(got[s], c.per_second) << "second " << s;
    throttle_destroy(t);
  }
  throttle_t *slow = throttle_create(0, -1);  // one per two seconds
  std::map<int64_t, int> got = paced_stream(slow, kSec / 10, 10 * kSec);
  for (int64_t s = 0; s < 10; s++) EXPECT_EQ(got[s], s % 2 == 0 ? 1 : 0) << "second " << s;
  throttle_destroy(slow);
}

TEST(Throttle, ReloadKeepsTheHistoryOfAKeptRate) {
  throttle_t *t = throttle_update(nullptr, 2, -1);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(step(t, kRecv, kSec), 0);
  EXPECT_EQ(step(t, kRecv, kSec), 0);
  EXPECT_EQ(throttle_update(t, 2, 4), t);  // same receive rate: the ring stays full
  EXPECT_EQ(step(t, kRecv, kSec + kSec / 2), 500);
  EXPECT_EQ(throttle_getspeed(t, kSend), 4);
  EXPECT_EQ(throttle_update(t, 3, 4), t);  // a new rate: a new, empty ring
  EXPECT_EQ(throttle_getspeed(t, kRecv), 3);
  for (int i = 0; i < 3; i++) EXPECT_EQ(step(t, kRecv, kSec + kSec / 2), 0);
  EXPECT_EQ(throttle_update(t, -1, 4), t);  // no receive rate any more: unlimited
  EXPECT_EQ(throttle_getspeed(t, kRecv), -1);
  throttle_destroy(t);
}

// Paced for 12 virtual seconds at 1/s against a sender offering 5/s: the WARNING once, then, at
// the first message through without delay, the reset line with the period's seconds and count.
TEST(Throttle, SustainedThrottlingIsReportedOnceAndItsEnd) {
  LogFiles logs;
  throttle_t *t = throttle_create(1, -1);
  int64_t now = kSec;
  int delayed = 0;
  while (now < 13 * kSec) {
    const int d = step(t, kRecv, now);
    delayed += d > 0;
    now += static_cast<int64_t>(d) * 1000 + kSec / 5;
  }
  EXPECT_EQ(step(t, kRecv, now + 5 * kSec), 0);
  const std::string text = logs.Text();
  const std::string warning = "c1: sustained (>10 secs) throttling active (type=connector:c1)";
  ASSERT_NE(text.find(warning), std::string::npos) << text;
  EXPECT_EQ(text.find(warning, text.find(warning) + 1), std::string::npos) << "logged twice";
  const std::string reset = "c1: sustained throttling reset (type=connector:c1), active for 12 secs, " +
                            std::to_string(delayed) + " messages";
  EXPECT_NE(text.find(reset), std::string::npos) << text;
  throttle_destroy(t);
}

// A stream at its rate where every other message comes just on time (its slot a period old) is
// one delaying period: it is reported, and ends only after a period without any delay.
TEST(Throttle, MessagesOnTimeInsideAPacedStreamDoNotEndThePeriod) {
  LogFiles logs;
  throttle_t *t = throttle_create(2, -1);
  EXPECT_EQ(step(t, kRecv, kSec), 0);
  EXPECT_EQ(step(t, kRecv, kSec + kSec / 2), 0);
  int64_t now = 2 * kSec - 1000;  // one ms early for slot 0, then exactly on time for slot 1
  for (int cycle = 0; cycle < 12; cycle++, now += kSec) {
    EXPECT_EQ(step(t, kRecv, now), 1) << "cycle " << cycle;
    EXPECT_EQ(step(t, kRecv, now + kSec / 2 + 1000), 0) << "cycle " << cycle;
  }
  EXPECT_NE(logs.Text().find("sustained (>10 secs) throttling active"), std::string::npos);
  EXPECT_EQ(logs.Text().find("sustained throttling reset"), std::string::npos);
  EXPECT_EQ(step(t, kRecv, now + 3 * kSec), 0);
  EXPECT_NE(logs.Text().find("reset (type=connector:c1), active for 12 secs, 12 messages"),
            std::string::npos)
      << logs.Text();
  throttle_destroy(t);
}

TEST(Throttle, DestroyWhileReportedEndsThePeriod) {
  LogFiles logs;
  throttle_t *t = throttle_setspeed(nullptr, kSend, 1);
  for (int64_t now = kSec; now < 13 * kSec; now += kSec) {
    throttle_step(t, kSend, "u1", "user", now, 0);
    throttle_step(t, kSend, "u1", "user", now, 0);
  }
  throttle_destroy(t);
  EXPECT_NE(logs.Text().find("sustained throttling reset (type=user:u1)"), std::string::npos)
      << logs.Text();
}

// Real sleeps: threads sharing one throttle are paced as one; a rate too fast to pace never sleeps.
TEST(Throttle, ThreadsSharingAThrottleArePacedTogether) {
  throttle_t *t = throttle_create(-1, 20);
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; i++)
    threads.emplace_back([&] {
      for (int n = 0; n < 10; n++) {
        throttle_control(t, kSend, "c1");
        passed++;
      }
    });
  for (std::thread &th : threads) th.join();
  const double took = seconds_since(start);
  EXPECT_EQ(passed.load(), 30);
  EXPECT_GE(took, 0.9);  // 20 at once, the other 10 a second after the first ones
  EXPECT_LT(took, 10.0);
  throttle_destroy(t);

  throttle_t *fast = throttle_create(5000, 5000);
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (int n = 0; n < 20000; n++) throttle_control(fast, kSend, "c2");
  EXPECT_LT(seconds_since(start), 5.0);
  throttle_destroy(fast);
}

}  // namespace
