// profiling: duration probes written to the "profiling" log (facility XLOG_FAC_PROFILING).
#include "base/log/profiling.h"

#include "base/thread/deadline.h"
#include "base/log.h"

// Measures how long an operation took and logs it once the time reaches the threshold.
// profiling_start stamps the probe whether or not profiling is on; only profiling_complete checks
// the switch, so a probe started while it was off is still reported if it is on by completion.
float profiling_threshold = -1;
int profiling_enabled = 0;

void profiling_setthreshold(float threshold) {
  profiling_threshold = threshold;
  __atomic_store_n(&profiling_enabled, threshold >= 0 ? 1 : 0, __ATOMIC_RELAXED);
}

float profiling_setthreshold_default(int loglevel) { return loglevel < XLOG_DEBUG ? -1.0f : 0.0f; }

void profiling_init(profiling_t *) {}
void profiling_release(profiling_t *) {}

void profiling_start(profiling_t *probe) {
  if (!probe) return;
  probe->start.tv_sec = 0;
  probe->start.tv_nsec = 0;
  get_timing_secs(&probe->start);
}

void profiling_complete(profiling_t *probe, const vbuf_t *operation) {
  if (!probe || !__atomic_load_n(&profiling_enabled, __ATOMIC_RELAXED) || probe->start.tv_sec == 0)
    return;
  struct timespec now = probe->start;
  get_timing_secs(&now);
  long secs = (long)(now.tv_sec - probe->start.tv_sec);
  long nsecs = now.tv_nsec - probe->start.tv_nsec;
  // Borrow a second: from 5.9 s to 7.1 s the differences are 2 s and -800000000 ns, which become 1
  // s and 200000000 ns.
  if (nsecs < 0) {
    secs -= 1;
    nsecs += 1000000000L;
  }
  long usecs = nsecs / 1000;
  if (profiling_threshold > secs + usecs / 1000000.0) return;
  xlog(XLOG_FAC_PROFILING | XLOG_DEBUG, "spent %ld.%06lds on: %s\n", secs, usecs,
       vbuf_value_set(operation) ? vbuf_notnull(operation) : "");
}
