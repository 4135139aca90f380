// Clocks, deadlines and time-value arithmetic.
#include "base/thread/deadline.h"

#include <gtest/gtest.h>

// Checks deadlines, the adjustable wall clock and the timeval helpers. The deadline and clock
// tests read real time and so allow some slack, while the arithmetic tests compare exact values.
// Null arguments are passed throughout, because a null deadline or time value has a defined
// meaning here.
TEST(Deadline, ExpiresAfterItsTenthsOfASecond) {
  deadline_t d;
  deadline_init(15, &d);
  struct timeval remain;
  EXPECT_EQ(deadline_remains(&d, &remain), 0);
  EXPECT_EQ(remain.tv_sec, 1);
  // 15 tenths leave 1.5 seconds at first; the bound grants 100 ms for the time between the two
  // calls.
  EXPECT_GT(remain.tv_usec, 400000);
  deadline_init(0, &d);  // exactly at the deadline there is no time left
  EXPECT_EQ(deadline_remains(&d, &remain), -1);
  EXPECT_LE(remain.tv_sec, 0);
  deadline_init_usecs(0, 20000, &d);
  xpause(30);
  EXPECT_EQ(deadline_remains(&d, nullptr), -1);
}

TEST(Deadline, NullDeadlineNeverExpires) {
  struct timeval remain = {9, 9};
  EXPECT_EQ(deadline_remains(nullptr, &remain), 0);
  EXPECT_EQ(remain.tv_sec, 0);
  // One microsecond is reported instead of zero, so the remaining time does not look used up.
  EXPECT_EQ(remain.tv_usec, 1);
  deadline_init_usecs(1, 0, nullptr);
}

TEST(Clock, TimeOffsetShiftsTheWallClockOnly) {
  set_time_offset(3600);
  time_t shifted = xgetsecs2("test");
  time_t secs;
  int msecs = -1;
  xgettime(&secs, &msecs);
  struct timespec mono;
  time_t mono_secs = get_timing_secs(&mono);
  // The offset stays in force until it is changed, so it must be cleared before the plain reading,
  // or the one-hour difference would vanish.
  set_time_offset(0);
  time_t plain = xgetsecs2("test");
  EXPECT_NEAR(static_cast<double>(shifted - plain), 3600, 1);
  EXPECT_NEAR(static_cast<double>(secs - plain), 3600, 1);
  EXPECT_GE(msecs, 0);
  EXPECT_LT(msecs, 1000);
  EXPECT_EQ(mono_secs, mono.tv_sec);
  EXPECT_NEAR(static_cast<double>(get_timing_secs(nullptr)), static_cast<double>(mono_secs), 1);
}

TEST(TimeValue, DiffKeepsOneSign) {
  struct Case {
    long from_s, from_us, to_s, to_us, diff_s, diff_us;
  } cases[] = {
      {1, 900000, 3, 100000, 1, 200000},    // borrow
      {3, 100000, 1, 900000, -1, -200000},  // negative, carried back
      {1, 500000, 1, 200000, 0, -300000},   // zero seconds keep the microseconds' sign
      {2, 0, 5, 0, 3, 0},
  };
  for (const Case &c : cases) {
    struct timeval from = {c.from_s, c.from_us}, to = {c.to_s, c.to_us}, diff;
    // From 1.9 to 3.1 the raw parts are 2 and -800000; borrowing a second gives 1 and 200000, so
    // both parts have the same sign.
    tv_diff(&from, &to, &diff);
    EXPECT_EQ(diff.tv_sec, c.diff_s) << c.from_s << "." << c.from_us;
    EXPECT_EQ(diff.tv_usec, c.diff_us) << c.from_s << "." << c.from_us;
  }
  struct timeval a = {2, 5}, diff;
  // A null operand counts as time zero, on either side.
  tv_diff(nullptr, &a, &diff);
  EXPECT_EQ(diff.tv_sec, 2);
  tv_diff(&a, nullptr, &diff);
  EXPECT_EQ(diff.tv_sec, -2);
  EXPECT_EQ(diff.tv_usec, -5);
}

TEST(TimeValue, CompareAndAdd) {
  struct timeval a, b;
  tv_assign(&a, 1, 500);
  tv_assign2(&b, 1, 400000);
  // With equal seconds the result is the difference in microseconds, 500000 - 400000, but with
  // different seconds it is just -1 below. Callers can rely on the sign only.
  EXPECT_EQ(tv_compare(&a, &b), 100000);
  EXPECT_EQ(tv_compare(nullptr, &b), -1);
  EXPECT_EQ(tv_compare(&a, nullptr), 1);
  tv_assign2(&b, 2, 0);
  EXPECT_EQ(tv_compare(&a, &b), -1);
  struct timeval extra = {0, 700000};
  // 1.5 plus 0.7 seconds makes 1200000 microseconds, of which one second is carried.
  tv_add(&a, &extra);
  EXPECT_EQ(a.tv_sec, 2);
  EXPECT_EQ(a.tv_usec, 200000);
  tv_add(&a, nullptr);
  EXPECT_EQ(a.tv_sec, 2);
}

TEST(TimeValue, ParseDecimalSeconds) {
  struct Case {
    const char *text;
    int result;
    long secs, usecs;
  } cases[] = {
      {"0.5", 1, 0, 500000},   {"2", 1, 2, 0},         {"0.3", 1, 0, 300000},
      {"1.2345678", 1, 1, 234567}, {"abc", 0, 7, 7},   {"-1", 0, 7, 7},
      {"", 0, 7, 7},           {"1.5x", 0, 7, 7},      {"99999999999999999999", 0, 7, 7},
  };
  for (const Case &c : cases) {
    struct timeval tv = {7, 7};
    // Digits after the sixth decimal are dropped, not rounded: 1.2345678 gives 234567. Rejected
    // text, including a trailing x or a number too large, must leave the 7s untouched.
    EXPECT_EQ(tv_parse(&tv, c.text), c.result) << c.text;
    EXPECT_EQ(tv.tv_sec, c.secs) << c.text;
    EXPECT_EQ(tv.tv_usec, c.usecs) << c.text;
  }
  struct timeval tv = {7, 7};
  EXPECT_EQ(tv_parse(&tv, nullptr), 0);
}
