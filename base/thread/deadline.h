// Clocks, deadlines and time values: the time base of the system.
//
// Time stamps use the wall clock shifted by the process-wide time offset (set once at start-up,
// before worker threads run); time-outs use the monotonic clock. Deadlines and time-outs are given
// in tenths of a second throughout the system.
#ifndef KIV_BASE_DEADLINE_H
#define KIV_BASE_DEADLINE_H

#include <sys/time.h>
#include <time.h>

// The absolute moment (monotonic clock) at which a time-out expires.
typedef struct deadline_s {
  struct timespec ts;
} deadline_t;

// ---- clocks ----

// Seconds added to every wall-clock reading.
void set_time_offset(int offset);
int get_time_offset(void);
// Wall-clock seconds plus the time offset. name is the caller's, for diagnostics only.
time_t xgetsecs2(const char *name);
// Wall clock (CLOCK_REALTIME) plus the time offset as seconds and microseconds; either pointer may
// be null.
void xgettime2(time_t *secs, int *usecs);
// xgettime2 with milliseconds; msecs may be null.
void xgettime(time_t *secs, int *msecs);
// Monotonic seconds. With null it reads the coarse monotonic clock; with a timespec it reads
// CLOCK_MONOTONIC into it. When the clock fails it returns time() and leaves ts unchanged.
time_t get_timing_secs(struct timespec *ts);
// Monotonic time as seconds and microseconds.
void get_timing_tv(struct timeval *tv);
// Sleep msecs milliseconds; 0 returns at once.
void xpause(unsigned int msecs);

// ---- deadlines ----

// deadline = monotonic now + timeout tenths of a second.
void deadline_init(int timeout, deadline_t *deadline);
// deadline = monotonic now + secs seconds + usecs microseconds; a null deadline is ignored.
void deadline_init_usecs(int secs, int usecs, deadline_t *deadline);
// Remaining time written to tvremain (when not null). Returns 0 while time remains, -1 once the
// remaining time is zero or negative. A null deadline never expires: tvremain becomes 0 s 1 us and
// the result is 0.
int deadline_remains(const deadline_t *deadline, struct timeval *tvremain);

// ---- time values ----

void tv_assign2(struct timeval *tv, long secs, long usecs);
void tv_assign(struct timeval *tv, long secs, long msecs);
// -1 when a is null or earlier by seconds; 1 when b is null or a later by seconds; else the
// difference of the microseconds (a - b).
int tv_compare(const struct timeval *a, const struct timeval *b);
// diff = to - from with seconds and microseconds of the same sign. A null from gives to, a null
// to gives minus from.
void tv_diff(const struct timeval *from, const struct timeval *to, struct timeval *diff);
// tv += extra, carrying whole seconds out of the microseconds; nothing when either is null.
void tv_add(struct timeval *tv, const struct timeval *extra);
// Decimal seconds with an optional fraction ("0.5"). Returns 1 and sets tv; 0 (tv unchanged) for
// null text, text that is not a number, an overflow or a negative number.
int tv_parse(struct timeval *tv, const char *text);

#endif  // KIV_BASE_DEADLINE_H
