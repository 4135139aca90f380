// The date text of mail and HTTP headers: "Tue, 05 Mar 2024 09:07:03 GMT", always in UTC since
// the text names its zone GMT.
//
// Every reply of the API server carries one, so each thread keeps the text of the last second it
// wrote: within that second the text is copied, not made again (gmtime_r takes the C library's
// process-wide time zone lock, and the formatting is the costly part). The cache is the thread's
// own; nothing here is shared.
#include <stdio.h>
#include <time.h>

#include "base/thread/deadline.h"
#include "base/vbuftype.h"
#include "web/rfc822.h"

const char wdays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

namespace {

// The text of one second, made by this thread.
struct DateText {
  bool made = false;
  time_t when = 0;
  int len = 0;
  char text[64];
};

thread_local DateText last_date;

}  // namespace

void rfc822_append_date_at(vbuf_t *buffer, time_t when) {
  if (buffer == nullptr) return;
  DateText &d = last_date;
  if (!d.made || d.when != when) {
    struct tm tm;
    if (gmtime_r(&when, &tm) == nullptr) return;
    const int n = snprintf(d.text, sizeof d.text, "%s, %02d %s %d %02d:%02d:%02d GMT",
                           wdays[tm.tm_wday], tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900,
                           tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (n <= 0 || n >= static_cast<int>(sizeof d.text)) return;
    d.made = true;
    d.when = when;
    d.len = n;
  }
  vbuf_append2(buffer, d.text, d.len);
}

// The local flag does not change the text: a time written with the zone name GMT is in UTC.
void smtp_append_date(vbuf_t *buffer, int) {
  rfc822_append_date_at(buffer, xgetsecs2("smtp_append_date"));
}
