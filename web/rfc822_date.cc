// The date text of mail and HTTP headers: "Tue, 05 Mar 2024 09:07:03 GMT", always in UTC since
// the text names its zone GMT.
#include <stdio.h>
#include <time.h>

#include "base/thread/deadline.h"
#include "base/vbuftype.h"
#include "web/rfc822.h"

const char wdays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void rfc822_append_date_at(vbuf_t *buffer, time_t when) {
  if (buffer == nullptr) return;
  struct tm tm;
  if (gmtime_r(&when, &tm) == nullptr) return;
  char text[64];
  int n = snprintf(text, sizeof text, "%s, %02d %s %d %02d:%02d:%02d GMT", wdays[tm.tm_wday],
                   tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                   tm.tm_sec);
  vbuf_append2(buffer, text, n);
}

// The local flag does not change the text: a time written with the zone name GMT is in UTC.
void smtp_append_date(vbuf_t *buffer, int) {
  rfc822_append_date_at(buffer, xgetsecs2("smtp_append_date"));
}
