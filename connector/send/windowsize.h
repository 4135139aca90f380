// windowsize: the adaptive sending window of an instance (WINDOWSIZE "auto").
//
// The window is how many operations an instance may have written and not yet seen answered. On an
// adaptive connector each instance searches window sizes 1 to 99 by hill climbing: every
// measurement of at least 10 seconds of responses gives a throughput for the size in force; the
// search moves one size per measurement and turns back when a size does worse than the one it
// came from. The state (`wsinfo` of the instance) is guarded by the instance's threadlock.
//
// Time is the thread context's `now` (monotonic part), which the context refreshes; tests set it.
#ifndef KIV_CONNECTOR_WINDOWSIZE_H
#define KIV_CONNECTOR_WINDOWSIZE_H

#include <time.h>

typedef struct connector_s connector_t;
typedef struct connectorchild_s connectorchild_t;
typedef struct connectorthread_s connectorthread_t;
typedef struct opsent_s opsent_t;

#define CC_WINDOWSIZE_MAX 99
#define CC_WINDOWSIZE_MEASURE_SECS 10  // a measurement lasts at least this long

// Flags of cc_windowsize_init and cc_windowsize_get.
#define CC_WINDOWSIZE_KEEPLOCK 0x1  // return with the instance's threadlock held
#define CC_WINDOWSIZE_ADAPTIVE 0x2  // the connector is adaptive: keep (or make) the state

typedef struct cc_windowsize_s {
  int ws;           // the window size in force, 1 to 99
  int wsmax;        // the largest size reached so far
  int delta;        // step of the search, +1 or -1
  int nops;         // responses counted in the current measurement
  int start_msecs;  // millisecond part of the measurement's start
  time_t start;     // monotonic second the measurement started; 0 when none runs
  int mps[CC_WINDOWSIZE_MAX + 1];    // last throughput measured per size, operations per second
  int usage[CC_WINDOWSIZE_MAX + 1];  // measurements made per size
} cc_windowsize_t;

// CC_WINDOWSIZE_ADAPTIVE when the connector's window is adaptive, else 0.
int cc_windowsize_flags(const connector_t *connector);

// Start the search again: with CC_WINDOWSIZE_ADAPTIVE the state is made when missing and reset to
// window 1; without it the state is freed. Called when an instance connects and when the queue
// has nothing to hand out, so that a new connection and a new burst of traffic measure afresh.
// Returns the state (null when not adaptive); with CC_WINDOWSIZE_KEEPLOCK the caller holds the
// instance's threadlock afterwards, also when null is returned, and releases it.
cc_windowsize_t *cc_windowsize_init(connectorchild_t *cc, int flags);
// As cc_windowsize_init, but an existing state is kept as it is (a missing one is made at window
// 1): the call for each response, which must not restart the search.
cc_windowsize_t *cc_windowsize_get(connectorchild_t *cc, int flags);
// Free the state; REQUIRES: the instance is gone or its threadlock is held.
void cc_windowsize_free(connectorchild_t *cc);

// Count one response to a written operation; ends a measurement (and moves the window) when it
// has run long enough. Nothing for an operation without a creation time or a fixed window.
void ct_update_windowsize(connectorthread_t *ct, const opsent_t *opsent);

#endif  // KIV_CONNECTOR_WINDOWSIZE_H
