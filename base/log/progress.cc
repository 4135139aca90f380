// progress: the progress counter. A title's count is reported with its own items and suffix only:
// the call that ends a count (a new title or null) is not counted for the title it ends, and the
// final line carries the suffix last given with that title.
#include "base/log/progress.h"

#include <string.h>

#include <string>

#include "base/thread/deadline.h"
#include "base/log.h"

namespace {

int g_counter = 0;
time_t g_last = 0;                 // monotonic second of the last line
const char *g_current = nullptr;  // title being counted (the caller's string)
std::string g_suffix;             // suffix last given with the current title
bool g_has_suffix = false;
time_t (*g_clock)(void) = nullptr;

void write_count(const char *title, const char *suffix, int counter) {
  if (suffix) {
    xlog(XLOG_INFO, "%s%s, counter %d\n", title, suffix, counter);
  } else {
    xlog(XLOG_INFO, "%s, counter %d\n", title, counter);
  }
}

}  // namespace

void periodic_log_set_clock(time_t (*clock)(void)) { g_clock = clock; }

void periodic_log(const char *title, const char *suffix) {
  time_t now = g_clock ? g_clock() : get_timing_secs(nullptr);
  if (g_current && (!title || strcmp(title, g_current) != 0)) {
    write_count(g_current, g_has_suffix ? g_suffix.c_str() : nullptr, g_counter);
    g_last = now;
    g_counter = 0;
    g_current = nullptr;
  }
  if (!title) return;
  if (!g_current) g_current = title;
  g_has_suffix = suffix != nullptr;
  g_suffix = suffix ? suffix : "";
  g_counter++;
  if (now - g_last < 5) return;
  write_count(g_current, suffix, g_counter);
  g_last = now;
}
