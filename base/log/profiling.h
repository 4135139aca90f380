// profiling: probes that write an operation's duration to the "profiling" log when it took at
// least the profiling threshold.
//
// The settings are process-wide and set by the configuration refresh before worker threads read
// them; a probe belongs to the thread that runs the operation.
#ifndef KIV_BASE_PROFILING_H
#define KIV_BASE_PROFILING_H

#include <time.h>

#include "base/vbuftype.h"

typedef struct profiling_s {
  struct timespec start;  // monotonic; tv_sec 0 = not started
} profiling_t;

extern float profiling_threshold;  // seconds; negative = profiling off
extern int profiling_enabled;      // profiling_threshold >= 0

// threshold < 0 disables profiling. The configuration's PROFILING_THRESHOLD defaults to -1 when
// the general level is below DEBUG and to 0 otherwise (profiling_setthreshold_default).
void profiling_setthreshold(float threshold);
float profiling_setthreshold_default(int loglevel);

// PROFILING_THRESHOLD of conf (the current configuration when null), defaulting as above with
// the general level xloglevel.
typedef struct dynconf3_s dynconf3_t;
void profiling_update_settings(const dynconf3_t *conf);

void profiling_init(profiling_t *probe);
void profiling_release(profiling_t *probe);
void profiling_start(profiling_t *probe);
// "spent <s>.<us>s on: <operation>" to the profiling log when the time since profiling_start is
// at least the threshold. Nothing for a null or unstarted probe or while profiling is off.
void profiling_complete(profiling_t *probe, const vbuf_t *operation);

#endif  // KIV_BASE_PROFILING_H
