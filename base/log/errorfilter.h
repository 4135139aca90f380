// errorfilter: event windows. A window tells whether maxcount events fell within interval
// seconds; connectors use it to tolerate some errors before they close a connection, the DNS
// layer to count mails per minute per domain.
//
// The window is a ring of the last maxcount event times; a slot of 0 is empty (no event yet), so
// a fresh window never trips early. No lock of its own: its owner's lock guards it.
#ifndef KIV_BASE_ERRORFILTER_H
#define KIV_BASE_ERRORFILTER_H

#include <time.h>

typedef struct error_filter_s {
  int interval;    // window in seconds, at least 1
  int maxcount;    // events that trip the window, at least 1
  int next;        // ring slot that the next event overwrites
  time_t *errors;  // ring of maxcount event times, 0 = empty
} error_filter_t;

// New window; an interval <= 0 becomes 1. Null (with an error line) when maxcount < 1.
error_filter_t *error_filter_create(int interval, int maxcount);
void error_filter_free(error_filter_t *filter);

// Record an event at now; 1 when the last maxcount events, this one included, lie within less
// than interval seconds. A null filter answers 1.
int error_filter(error_filter_t *filter, time_t now);
// Record an event only (null ignored).
void error_filter_mark(error_filter_t *filter, time_t now);
// Whether one more event now would trip the window; records nothing. A null filter answers 0.
int error_filter_above_limit(const error_filter_t *filter, time_t now);

#endif  // KIV_BASE_ERRORFILTER_H
