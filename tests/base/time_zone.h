// Test helper: a fixed time zone (TZ) for the life of an object, the previous one (or none) put
// back when it goes.
#ifndef KIV_TESTS_BASE_TIME_ZONE_H
#define KIV_TESTS_BASE_TIME_ZONE_H

#include <stdlib.h>
#include <time.h>

#include <string>

class TimeZone {
 public:
  explicit TimeZone(const char *tz) {
    const char *old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TimeZone() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  TimeZone(const TimeZone &) = delete;
  TimeZone &operator=(const TimeZone &) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

#endif  // KIV_TESTS_BASE_TIME_ZONE_H
