// SMPP times (validity period, scheduled delivery): the 16-character form YYMMDDhhmmsstnnp read
// as seconds relative to a given moment.
//
// A relative time ("R") counts a year as 372 days and a month as 31. An absolute time ("+" or
// "-") is a wall-clock reading nn quarter hours ahead of or behind UTC; it is converted with
// timegm and the quarter hours, so neither the daemon's zone nor its daylight-saving state moves
// the result. Pure computation apart from the log line; safe on any thread.
#include <limits.h>
#include <stdint.h>
#include <time.h>

#include "base/log.h"
#include "connector/core/ccname.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "protocol/smpp/smpp_submit.h"

namespace {

constexpr int kTimeLength = 16;  // YYMMDDhhmmsstnnp
constexpr int64_t kRelativeYear = 32140800;  // 372 days
constexpr int64_t kRelativeMonth = 2678400;  // 31 days
constexpr int64_t kQuarterHour = 900;

struct smpp_time_t {
  int year, month, day, hour, minute, second;  // the two-digit fields as read
  int quarters;                                // nn
  char kind;                                   // 'R', '+' or '-'
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int two_digits(const char *p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

// The fields of the time form starting at p (16 characters available), or false.
bool read_at(const char *p, smpp_time_t *t) {
  for (int i = 0; i < 15; i++)
    if (!is_digit(p[i])) return false;
  char kind = p[15];
  if (kind != 'R' && kind != '+' && kind != '-') return false;
  t->year = two_digits(p);
  t->month = two_digits(p + 2);
  t->day = two_digits(p + 4);
  t->hour = two_digits(p + 6);
  t->minute = two_digits(p + 8);
  t->second = two_digits(p + 10);
  // p[12] holds the tenths of a second, which no time here resolves.
  t->quarters = two_digits(p + 13);
  t->kind = kind;
  return true;
}

// The first occurrence of the time form in the text, as a search would find it; null for none.
const char *find_time(int length, const char *text, smpp_time_t *t) {
  for (int start = 0; start + kTimeLength <= length; start++)
    if (read_at(text + start, t)) return text + start;
  return nullptr;
}

// A calendar reading that no clock shows is not a time: timegm would quietly move it elsewhere.
bool calendar_ok(const smpp_time_t &t) {
  return t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31 && t.hour <= 23 &&
         t.minute <= 59 && t.second <= 59;
}

int clamp_int(int64_t v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN + 1) return INT_MIN + 1;  // INT_MIN means "no value" to every caller
  return (int)v;
}

}  // namespace

int smpp_parsevp(connectorchild_t *cc, int length, const char *text, time_t now) {
  if (text == nullptr || length <= 0) return -1;
  smpp_time_t t;
  // The log lines show the time found, never the peer's other bytes.
  const char *found = find_time(length, text, &t);
  if (found == nullptr) return 0;

  if (t.kind == 'R') {
    int64_t secs = t.year * kRelativeYear + t.month * kRelativeMonth + t.day * 86400LL +
                   t.hour * 3600LL + t.minute * 60LL + t.second;
    int vp = clamp_int(secs);
    cc_log(cc, XLOG_DEBUG, "%s: %s timebuf=%.*s => vp=%d\n", "smpp_parsevp",
           connector_ccname(cc), kTimeLength, found, vp);
    return vp;
  }

  if (!calendar_ok(t)) {
    cc_log(cc, XLOG_INFO, "%s: %s timebuf=%.*s is no calendar time\n", "smpp_parsevp",
           connector_ccname(cc), kTimeLength, found);
    return 0;
  }
  struct tm fields = {};
  fields.tm_year = (t.year < 70 ? 2000 + t.year : 1900 + t.year) - 1900;
  fields.tm_mon = t.month - 1;
  fields.tm_mday = t.day;
  fields.tm_hour = t.hour;
  fields.tm_min = t.minute;
  fields.tm_sec = t.second;
  int64_t wall = (int64_t)timegm(&fields);
  int64_t adjust = (t.kind == '+' ? 1 : -1) * t.quarters * kQuarterHour;
  int64_t at = wall - adjust;
  int vp = clamp_int(at - (int64_t)now);
  cc_log(cc, XLOG_DEBUG,
         "%s: %s timebuf=%.*s xvp=%lu now=%lu type=%s tzdiff=%d tzadjust=%d => vp=%d\n",
         "smpp_parsevp", connector_ccname(cc), kTimeLength, found, (unsigned long)at,
         (unsigned long)now, t.kind == '+' ? "+" : "-", 0, (int)adjust, vp);
  return vp;
}
