// repeat: repeat suppression. A message that may repeat thousands of times (a refused login, a
// failing peer) is written once and afterwards only summarised, window by window, with the number
// of repeats and the window's length.
//
// Windows start at 10 seconds after the first line; a window closed by a new occurrence doubles
// the next one (up to a day), a window closed by periodic_flush keeps its length, and windows that
// close without repeats shrink by a quarter each flush until they are back at 5 seconds.
//
// The repeat table lives from periodic_init to periodic_clear and is guarded by one module lock,
// taken before the logger's locks. Entries are kept until periodic_clear.
#ifndef KIV_BASE_REPEAT_H
#define KIV_BASE_REPEAT_H

#include <time.h>

#include "base/log.h"
#include "base/vbuftype.h"

typedef struct connectorchild_s connectorchild_t;

typedef struct periodic_entry_s {
  int count;     // repeats since the last summary
  int delta;     // window length in seconds, 5 .. 86400
  int facility;  // facility bits of the first call
  time_t after;  // monotonic second at which the next summary is due
} periodic_entry_t;

// How lines about a connector instance are written: its log decision and its connector's rotation
// parameters. The connector framework installs them; without them instance lines go through xlog.
typedef const rotate_params_t *(*periodic_params_func_t)(connectorchild_t *instance);
void periodic_set_instance_hooks(xlog_callback_t logcheck, periodic_params_func_t params);

// The monotonic clock of the windows; null restores get_timing_secs. For tests.
void periodic_set_clock(time_t (*clock)(void));

void periodic_init(void);
// One occurrence of text. level is the caller's level with optional facility bits; the first
// occurrence is written at that level (through the instance's log decision when there is an
// instance and no facility bits). Nothing before periodic_init or for a null text.
void periodic_entry(connectorchild_t *instance, int level, const vbuf_t *text);
// Once a second: writes the summaries that are due.
void periodic_flush(void);
// At shutdown: writes every pending summary, then frees the table.
void periodic_clear(void);

#endif  // KIV_BASE_REPEAT_H
