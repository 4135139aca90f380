// progress: the progress counter of long loading loops. A loop calls periodic_log once per item
// with its title; the title and the running count are written at INFO at most every 5 seconds,
// and once more when the count ends (another title, or a null title when loading is over).
//
// One global sequence for the whole process, without a lock: its callers are the store loaders
// that run one after the other while the daemon starts. Titles are the callers' strings and must
// stay valid until the next call.
#ifndef KIV_BASE_PROGRESS_H
#define KIV_BASE_PROGRESS_H

#include <time.h>

// One step under title (null ends the current count); suffix (may be null) follows the title in
// the line written by this call.
void periodic_log(const char *title, const char *suffix);

// The monotonic clock of the counter; null restores get_timing_secs. For tests.
void periodic_log_set_clock(time_t (*clock)(void));

#endif  // KIV_BASE_PROGRESS_H
