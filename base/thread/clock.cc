// Clocks, deadlines and time values (see base/thread/deadline.h).
//
// time_offset is written once at start-up before worker threads run and only read afterwards; it
// is atomic so that a late write is still well defined.
#include "base/thread/deadline.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/select.h>

#include <atomic>

#include "base/log.h"

namespace {

// Reads the wall and monotonic clocks and does the arithmetic for deadlines and timeval values.
// Wall-clock readings add the shared time_offset, while deadlines and timing functions use the
// monotonic clock without it. A deadline is stored as an absolute moment by deadline_init_usecs,
// to which deadline_init converts its tenths, and deadline_remains later compares it with a fresh
// reading. The tv_ functions work on values alone and keep no state.
std::atomic<int> time_offset{0};

constexpr long kMicrosPerSec = 1000000;

}  // namespace

// ---- clocks ----

void set_time_offset(int offset) { time_offset.store(offset, std::memory_order_relaxed); }

// Relaxed order is enough because the offset is a single number and no other data is published
// through it.
int get_time_offset(void) { return time_offset.load(std::memory_order_relaxed); }

time_t xgetsecs2(const char * /*name*/) { return time(nullptr) + get_time_offset(); }

void xgettime2(time_t *secs, int *usecs) {
  struct timespec ts;
  time_t s;
  int us;
  if (clock_gettime(CLOCK_REALTIME, &ts) == 0) {
    s = ts.tv_sec + get_time_offset();
    us = static_cast<int>(ts.tv_nsec / 1000);
  } else {
    // xgetsecs2 has already added the offset, so it must not be added again here.
    s = xgetsecs2("xgettime2");
    us = 0;
  }
  if (secs != nullptr) *secs = s;
  if (usecs != nullptr) *usecs = us;
}

void xgettime(time_t *secs, int *msecs) {
  int usecs = 0;
  xgettime2(secs, &usecs);
  // Truncates instead of rounding: 1999 microseconds give 1 millisecond.
  if (msecs != nullptr) *msecs = usecs / 1000;
}

time_t get_timing_secs(struct timespec *ts) {
  struct timespec now;
  if (ts == nullptr) {
    // The coarse clock is cheaper to read but may lag the precise one by about a kernel tick, so a
    // null call can return a slightly earlier second than a call with a timespec.
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &now) == 0 || clock_gettime(CLOCK_MONOTONIC, &now) == 0)
      return now.tv_sec;
    return time(nullptr);
  }
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return time(nullptr);
  *ts = now;
  return now.tv_sec;
}

void get_timing_tv(struct timeval *tv) {
  if (tv == nullptr) return;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  tv->tv_sec = now.tv_sec;
  tv->tv_usec = now.tv_nsec / 1000;
}

void xpause(unsigned int msecs) {
  if (msecs == 0) return;
  struct timeval tv;
  tv.tv_sec = msecs / 1000;
  // 2500 ms becomes 2 s and 500000 us, which keeps tv_usec below one million.
  tv.tv_usec = static_cast<long>(msecs % 1000) * 1000;
  // select() on Linux leaves the remaining time in tv, so an interrupted pause resumes.
  while (select(0, nullptr, nullptr, nullptr, &tv) < 0 && errno == EINTR) {
  }
}

// ---- deadlines ----

void deadline_init(int timeout, deadline_t *deadline) {
  // 25 tenths become 2 s and 500000 us. A negative timeout gives two negative parts, which the
  // callee accepts, and so a moment in the past.
  deadline_init_usecs(timeout / 10, (timeout % 10) * 100000, deadline);
}

void deadline_init_usecs(int secs, int usecs, deadline_t *deadline) {
  if (deadline == nullptr) return;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Widened to 64 bits before scaling to nanoseconds. With 900000000 ns on the clock, 200000 us
  // gives 1100000000, that is, carry 1 and 100000000 ns.
  int64_t nsec = now.tv_nsec + static_cast<int64_t>(usecs) * 1000;
  int64_t carry = nsec / 1000000000;
  nsec %= 1000000000;
  // Division truncates toward zero, so a negative sum leaves a negative remainder; borrow a second
  // to keep tv_nsec within 0 to 999999999.
  if (nsec < 0) {
    nsec += 1000000000;
    carry--;
  }
  deadline->ts.tv_sec = now.tv_sec + secs + carry;
  deadline->ts.tv_nsec = nsec;
}

int deadline_remains(const deadline_t *deadline, struct timeval *tvremain) {
  if (deadline == nullptr) {
    if (tvremain != nullptr) tv_assign2(tvremain, 0, 1);
    return 0;
  }
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The nanosecond part may be negative: from 9.7 s to 10.2 s this is 1000000 - 500000 = 500000
  // us.
  int64_t remain_us = (static_cast<int64_t>(deadline->ts.tv_sec) - now.tv_sec) * kMicrosPerSec +
                      (deadline->ts.tv_nsec - now.tv_nsec) / 1000;
  if (tvremain != nullptr) {
    // Also written after expiry, when the parts are zero or negative (-1500000 us gives -1 s and
    // -500000 us). Check the result before using tvremain as a time-out.
    tvremain->tv_sec = remain_us / kMicrosPerSec;
    tvremain->tv_usec = remain_us % kMicrosPerSec;
  }
  return remain_us > 0 ? 0 : -1;
}

// ---- time values ----

void tv_assign2(struct timeval *tv, long secs, long usecs) {
  if (tv == nullptr) return;
  tv->tv_sec = secs;
  tv->tv_usec = usecs;
}

// Does not carry: msecs of 1000 or more leave tv_usec at a million or above.
void tv_assign(struct timeval *tv, long secs, long msecs) { tv_assign2(tv, secs, msecs * 1000); }

int tv_compare(const struct timeval *a, const struct timeval *b) {
  if (a == nullptr) return -1;
  if (b == nullptr) return 1;
  if (a->tv_sec < b->tv_sec) return -1;
  if (a->tv_sec > b->tv_sec) return 1;
  // Callers should test the sign only, as the value is a microsecond difference and not limited to
  // -1, 0 and 1.
  return static_cast<int>(a->tv_usec - b->tv_usec);
}

void tv_diff(const struct timeval *from, const struct timeval *to, struct timeval *diff) {
  if (diff == nullptr) return;
  if (from == nullptr && to == nullptr) {
    tv_assign2(diff, 0, 0);
    return;
  }
  if (from == nullptr) {
    *diff = *to;
    return;
  }
  long secs, usecs;
  if (to == nullptr) {
    secs = -from->tv_sec;
    usecs = -from->tv_usec;
  } else {
    secs = to->tv_sec - from->tv_sec;
    usecs = to->tv_usec - from->tv_usec;
  }
  // Make the signs agree: from 1.8 s to 3.2 s is first 2 s and -600000 us, then 1 s and 400000 us.
  // The other branch mirrors this, and with zero seconds the microseconds alone carry the sign.
  if (secs > 0 && usecs < 0) {
    secs--;
    usecs += kMicrosPerSec;
  } else if (secs < 0 && usecs > 0) {
    secs++;
    usecs -= kMicrosPerSec;
  }
  tv_assign2(diff, secs, usecs);
}

void tv_add(struct timeval *tv, const struct timeval *extra) {
  if (tv == nullptr || extra == nullptr) return;
  long usecs = tv->tv_usec + extra->tv_usec;
  tv->tv_sec += extra->tv_sec + usecs / kMicrosPerSec;
  tv->tv_usec = usecs % kMicrosPerSec;
  // A negative extra can leave a negative remainder: -200000 us becomes 800000 us with one second
  // less.
  if (tv->tv_usec < 0) {
    tv->tv_usec += kMicrosPerSec;
    tv->tv_sec--;
  }
}

int tv_parse(struct timeval *tv, const char *text) {
  if (tv == nullptr || text == nullptr) return 0;
  const char *p = text;
  while (*p == ' ' || *p == '\t') p++;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') p++;
  int64_t secs = 0;
  int64_t usecs = 0;
  int digits = 0;
  for (; *p >= '0' && *p <= '9'; p++, digits++) {
    secs = secs * 10 + (*p - '0');
    // Checked after each digit, so secs cannot overflow its 64 bits however long the text is.
    if (secs > INT32_MAX) {
      xlog(XLOG_DEBUG, "%s: could not parse `%s'\n", "tv_parse", text);
      return 0;
    }
  }
  if (*p == '.') {
    p++;
    // The fraction in microseconds, truncated after the sixth digit.
    int64_t scale = 100000;
    for (; *p >= '0' && *p <= '9'; p++, digits++) {
      usecs += (*p - '0') * scale;
      // After six digits scale is 0 and further ones add nothing: "1.2345678" gives 234567 us.
      scale /= 10;
    }
  }
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') p++;
  // digits counts both sides of the point, so ".5" and "5." are accepted while "." and "" are not.
  if (digits == 0 || *p != '\0') {
    xlog(XLOG_DEBUG, "%s: could not parse `%s'\n", "tv_parse", text);
    return 0;
  }
  // A negative sign on a value that came out as zero, such as "-0", is accepted.
  if (negative && (secs > 0 || usecs > 0)) {
    xlog(XLOG_DEBUG, "%s: invalid timevalue `%s'\n", "tv_parse", text);
    return 0;
  }
  tv->tv_sec = static_cast<time_t>(secs);
  tv->tv_usec = static_cast<suseconds_t>(usecs);
  return 1;
}
