// The pacing step of a rate throttle at a given moment, for the receive side's own step, the
// tests and the benchmark (policy/throttle.cc owns the rings and their states).
#ifndef KIV_POLICY_THROTTLE_INT_H
#define KIV_POLICY_THROTTLE_INT_H

#include <stdint.h>

#include "policy/throttling.h"

// One pacing step of the direction at now_us (monotonic microseconds): takes the next slot,
// reserves it for now plus the delay due, moves the states (and writes their lines, label first,
// kind "connector" or "user" naming the throttle), and sleeps the delay under the throttle's lock
// when sleep is set. The delay in milliseconds; 0 without a throttle, a ring or a delay.
int throttle_step(throttle_t *throttle, int type, const char *label, const char *kind,
                  int64_t now_us, int sleep);
// throttle_step at the monotonic clock's now; 0 when the clock cannot be read.
int throttle_reserve(throttle_t *throttle, int type, const char *label, const char *kind,
                     int sleep);
void throttle1_free(throttle1_t *ring);

#endif  // KIV_POLICY_THROTTLE_INT_H
