// Event windows.
#include "base/log/errorfilter.h"

#include <gtest/gtest.h>

namespace {

// Each row feeds its timestamps to a new filter and states the result for each event. With 60
// seconds and a limit of 3, events at 1000, 1040 and 1080 span 80 seconds and pass, but the event
// at 1090 trips because 1040 is only 50 seconds back.
TEST(ErrorFilter, TripsWhenMaxcountEventsFallWithinTheInterval) {
  const struct {
    int interval, maxcount;
    time_t events[4];
    int trips[4];
  } cases[] = {
      {60, 3, {1000, 1010, 1020, 0}, {0, 0, 1}},
      {60, 3, {1000, 1040, 1080, 0}, {0, 0, 0}},
      {60, 3, {1000, 1040, 1080, 1090}, {0, 0, 0, 1}},  // 1040, 1080, 1090
      {60, 1, {1000, 5000, 0, 0}, {1, 1}},              // every event trips
      {0, 2, {1000, 1000, 1001, 0}, {0, 1, 0}},         // interval 0 becomes 1
  };
  for (const auto &c : cases) {
    error_filter_t *f = error_filter_create(c.interval, c.maxcount);
    ASSERT_NE(f, nullptr);
    // A timestamp of 0 ends a row early, so 0 cannot serve as an event time in this table.
    for (int i = 0; i < 4 && c.events[i]; i++)
      EXPECT_EQ(error_filter(f, c.events[i]), c.trips[i]) << c.interval << "/" << c.maxcount
                                                          << " event " << i;
    error_filter_free(f);
  }
}

TEST(ErrorFilter, FreshWindowDoesNotTripSoonAfterBoot) {
  // Monotonic seconds are small right after boot: empty slots must not count as events at 0.
  error_filter_t *f = error_filter_create(60, 3);
  EXPECT_EQ(error_filter(f, 5), 0);
  EXPECT_EQ(error_filter(f, 6), 0);
  // The query counts only the recorded events, 5 and 6, so it stays below 3; the next call records
  // 7 first and trips.
  EXPECT_EQ(error_filter_above_limit(f, 7), 0);
  EXPECT_EQ(error_filter(f, 7), 1);
  error_filter_free(f);
}

TEST(ErrorFilter, AboveLimitRecordsNothing) {
  error_filter_t *f = error_filter_create(60, 2);
  error_filter_mark(f, 1000);
  EXPECT_EQ(error_filter_above_limit(f, 1010), 0);
  error_filter_mark(f, 1005);
  EXPECT_EQ(error_filter_above_limit(f, 1010), 1);
  EXPECT_EQ(error_filter_above_limit(f, 1010), 1);
  // At 1060 the event at 1000 is exactly 60 seconds old and no longer counts, which leaves one
  // event against a limit of 2.
  EXPECT_EQ(error_filter_above_limit(f, 1060), 0);
  error_filter_free(f);
}

TEST(ErrorFilter, NullAndInvalidWindows) {
  // The two calls differ on a null filter: recording an event reports a trip, while the query
  // reports none. A limit of 0 yields such a null filter.
  EXPECT_EQ(error_filter(nullptr, 1000), 1);
  EXPECT_EQ(error_filter_above_limit(nullptr, 1000), 0);
  error_filter_mark(nullptr, 1000);
  error_filter_free(nullptr);
  EXPECT_EQ(error_filter_create(60, 0), nullptr);
}

}  // namespace
