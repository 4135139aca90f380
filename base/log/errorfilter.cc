// errorfilter: the ring of event times behind an event window.
#include "base/log/errorfilter.h"

#include <stdlib.h>

#include "base/log.h"

// Keeps event times in a ring and judges the window by a single slot, so neither marking nor
// checking loops over maxcount entries.
error_filter_t *error_filter_create(int interval, int maxcount) {
  if (maxcount < 1) {
    xlog(XLOG_ERROR, "%s: maxcount %d must be at least 1\n", "error_filter_create", maxcount);
    return nullptr;
  }
  error_filter_t *filter = static_cast<error_filter_t *>(calloc(1, sizeof(error_filter_t)));
  if (!filter) return nullptr;
  // The zeroing matters: the limit check takes 0 as an unused slot.
  filter->errors = static_cast<time_t *>(calloc((size_t)maxcount, sizeof(time_t)));
  if (!filter->errors) {
    free(filter);
    return nullptr;
  }
  filter->interval = interval <= 0 ? 1 : interval;
  filter->maxcount = maxcount;
  return filter;
}

void error_filter_free(error_filter_t *filter) {
  if (!filter) return;
  free(filter->errors);
  free(filter);
}

void error_filter_mark(error_filter_t *filter, time_t now) {
  if (!filter) return;
  filter->errors[filter->next] = now;
  filter->next = (filter->next + 1) % filter->maxcount;
}

int error_filter_above_limit(const error_filter_t *filter, time_t now) {
  if (!filter) return 0;
  // Once the ring is full, the slot due for overwriting holds the oldest time. With maxcount 3,
  // interval 60 and marks at 100, 120, 150, next is 0 and 50 < 60 trips.
  time_t oldest = filter->errors[filter->next];
  return oldest != 0 && now - oldest < filter->interval;
}

int error_filter(error_filter_t *filter, time_t now) {
  if (!filter) return 1;
  // Marking first advances next, so the check counts this event too.
  error_filter_mark(filter, now);
  return error_filter_above_limit(filter, now);
}
