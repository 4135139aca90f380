// Protocol date formats (see base/text/timefmt.h).
//
// Parsing is table driven: each protocol has a template whose letters stand for the digits of the
// date's fields (so the template also gives their order) and whose other characters stand for
// themselves. The template is searched anywhere in the text, as peers put dates inside longer
// fields. The full SMPP form, which carries its own zone or is relative, is read apart.
#include "base/text/timefmt.h"

#include <stdio.h>
#include <string.h>

#include "base/thread/deadline.h"
#include "base/log.h"

namespace {

constexpr int kSmppYear = 32140800;  // the SMPP relative form counts years of 372 days
constexpr int kSmppMonth = 2678400;  // and months of 31 days

// A date template: Y year, M month, D day, h hour, m minute, s second stand for one digit of that
// field; any other character stands for itself. The last optional_tail characters may be missing.
struct DatePattern {
  const char *tmpl;
  uint32_t optional_tail;
};

const DatePattern kUcp = {"DDMMYYhhmmss", 2};
const DatePattern kCimd2 = {"YYMMDDhhmmss", 0};
const DatePattern kSmpp14 = {"YYYYMMDDhhmmss", 0};
const DatePattern kSmppShort = {"YYMMDDhhmm", 0};
const DatePattern kDefault = {"YYYY-MM-DD hh:mm:ss", 0};

struct Fields {
  int year = -1, month = -1, day = -1, hour = -1, minute = -1, second = -1;

  int *slot(char letter) {
    switch (letter) {
      case 'Y': return &year;
      case 'M': return &month;
      case 'D': return &day;
      case 'h': return &hour;
      case 'm': return &minute;
      case 's': return &second;
      default: return nullptr;
    }
  }
};

const char *const kProtocolNames[] = {"NONE", "OZM",  "HTTP", "SMTP", "UCP", "CIMD",  "CIMD2",
                                      "TAP",  "SMPP", "OIS",  "GSM",  "EBE", "cdr",   "FAX",
                                      "MM1",  "EAIF", "MM7",  "PAP",  "CMG", "DLL",   "ROUTE"};

const char *protocol_name(int protocol) {
  if (protocol < 0 || protocol >= static_cast<int>(sizeof kProtocolNames / sizeof *kProtocolNames))
    return "?";
  return kProtocolNames[protocol];
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The number of characters the template matches at text[pos]; 0 when it does not match.
uint32_t match_at(slice_t text, uint32_t pos, const DatePattern &p) {
  Fields probe;
  uint32_t n = static_cast<uint32_t>(strlen(p.tmpl));
  uint32_t i = 0;
  for (; i < n && pos + i < text.len; i++) {
    char t = p.tmpl[i];
    char c = text.ptr[pos + i];
    if (probe.slot(t) != nullptr ? !is_digit(c) : c != t) break;
  }
  if (i == n) return n;
  return i >= n - p.optional_tail ? n - p.optional_tail : 0;  // an optional tail is all or nothing
}

// Find the leftmost match of the template and read its fields.
bool find_date(slice_t text, const DatePattern &p, Fields *fields) {
  for (uint32_t pos = 0; pos < text.len; pos++) {
    uint32_t matched = match_at(text, pos, p);
    if (matched == 0) continue;
    for (uint32_t i = 0; i < matched; i++) {
      int *slot = fields->slot(p.tmpl[i]);
      if (slot == nullptr) continue;
      *slot = (*slot < 0 ? 0 : *slot * 10) + (text.ptr[pos + i] - '0');
    }
    return true;
  }
  return false;
}

int two(const char *p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

// The full SMPP form "YYMMDDhhmmsstnnp": p '+' / '-' absolute in a zone nn quarter hours from UTC,
// 'R' relative to now. Returns false when the text is not in that form; a text in that form with
// impossible values gives true and 0.
bool parse_smpp_full(slice_t text, time_t now, time_t *result) {
  if (text.len != 16) return false;
  for (int i = 0; i < 15; i++)
    if (!is_digit(text.ptr[i])) return false;
  char p = text.ptr[15];
  *result = 0;
  int v[6];
  for (int i = 0; i < 6; i++) v[i] = two(text.ptr + 2 * i);
  if (p == 'R') {
    int64_t secs = static_cast<int64_t>(v[0]) * kSmppYear + static_cast<int64_t>(v[1]) * kSmppMonth +
                   static_cast<int64_t>(v[2]) * 86400 + v[3] * 3600 + v[4] * 60 + v[5];
    *result = now + static_cast<time_t>(secs);
    return true;
  }
  if (p != '+' && p != '-') return false;
  int quarters = two(text.ptr + 13);
  if (quarters > 48 || v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > 31 || v[3] > 23 || v[4] > 59 ||
      v[5] > 60)
    return true;
  struct tm tm = {};
  tm.tm_year = v[0] < 70 ? v[0] + 100 : v[0];  // 00-69 are 2000-2069, 70-99 1970-1999
  tm.tm_mon = v[1] - 1;
  tm.tm_mday = v[2];
  tm.tm_hour = v[3];
  tm.tm_min = v[4];
  tm.tm_sec = v[5];
  time_t t = timegm(&tm);
  int offset = quarters * 900;
  *result = p == '+' ? t - offset : t + offset;
  return true;
}

void append_2d(vbuf_t *out, int v) {
  char buf[16];
  int n = snprintf(buf, sizeof buf, "%02d", v);
  vbuf_append2(out, buf, n);
}

}  // namespace

void calc_prototime(vbuf_t *out, time_t secs, int protocol, const vbuf_t *tz, int flags) {
  if (out == nullptr) return;
  bool relative = (flags & PROTOTIME_RELATIVE) != 0;
  if (protocol == PROTOTIME_SMPP && relative) {
    int64_t d = static_cast<int64_t>(secs) & 0x7fffffff;
    const int64_t units[] = {kSmppYear, kSmppMonth, 86400, 3600, 60, 1};
    for (int64_t unit : units) {
      append_2d(out, static_cast<int>(d / unit));
      d %= unit;
    }
    vbuf_append(out, "000R");
    return;
  }
  struct tm tm = {};
  if (!relative) localtime_r(&secs, &tm);
  int yy = tm.tm_year % 100;
  int mon = tm.tm_mon + 1;
  char buf[64];
  int n;
  switch (protocol) {
    case PROTOTIME_UCP:
      n = snprintf(buf, sizeof buf, "%02d%02d%02d%02d%02d", tm.tm_mday, mon, yy, tm.tm_hour,
                   tm.tm_min);
      if (flags & PROTOTIME_UCP_SECONDS) n += snprintf(buf + n, sizeof buf - n, "%02d", tm.tm_sec);
      break;
    case PROTOTIME_CIMD2:
      n = snprintf(buf, sizeof buf, "%02d%02d%02d%02d%02d%02d", yy, mon, tm.tm_mday, tm.tm_hour,
                   tm.tm_min, tm.tm_sec);
      break;
    case PROTOTIME_SMPP: {
      n = snprintf(buf, sizeof buf, "%02d%02d%02d%02d%02d%02d0", yy, mon, tm.tm_mday, tm.tm_hour,
                   tm.tm_min, tm.tm_sec);
      if (tz == nullptr || vbuf_length(tz) == 0) {
        long quarters = tm.tm_gmtoff / 900;
        n += snprintf(buf + n, sizeof buf - n, "%02ld%c", quarters < 0 ? -quarters : quarters,
                      quarters < 0 ? '-' : '+');
      }
      break;
    }
    case PROTOTIME_GSM: {
      const int values[] = {yy, mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
      n = 0;
      for (int v : values) n += snprintf(buf + n, sizeof buf - n, "%d%d", v % 10, v / 10 % 10);
      if (tz == nullptr || vbuf_length(tz) == 0) n += snprintf(buf + n, sizeof buf - n, "00");
      break;
    }
    default:
      n = snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, mon,
                   tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
      break;
  }
  vbuf_append2(out, buf, n);
  if ((protocol == PROTOTIME_SMPP || protocol == PROTOTIME_GSM) && tz != nullptr &&
      vbuf_length(tz) > 0)
    vbuf_appendbuf(out, tz);
}

time_t calc_parsetime2(slice_t text, int protocol, time_t now) {
  if (text.ptr == nullptr || text.len == 0) return 0;
  xlog(XLOG_DEBUG2, "%s: parse date `%.*s' for protocol %s\n", "calc_parsetime2",
       static_cast<int>(text.len), text.ptr, protocol_name(protocol));
  const DatePattern *pattern;
  switch (protocol) {
    case PROTOTIME_UCP: pattern = &kUcp; break;
    case PROTOTIME_CIMD2: pattern = &kCimd2; break;
    case PROTOTIME_SMPP: {
      time_t t;
      if (parse_smpp_full(text, now, &t)) return t;
      pattern = text.len == 14 ? &kSmpp14 : &kSmppShort;
      break;
    }
    default: pattern = &kDefault; break;
  }
  Fields f;
  if (!find_date(text, *pattern, &f)) return 0;
  struct tm nowtm = {};
  localtime_r(&now, &nowtm);
  int year = f.year >= 0 ? f.year : nowtm.tm_year;
  if (year > 1900) year -= 1900;
  if (year < 70) year += 100;
  int month = f.month >= 0 ? f.month : nowtm.tm_mon + 1;
  int day = f.day >= 0 ? f.day : nowtm.tm_mday;
  int hour = f.hour >= 0 ? f.hour : 0;
  int minute = f.minute >= 0 ? f.minute : 0;
  int second = f.second >= 0 ? f.second : 0;
  xlog(XLOG_DEBUG2, "%s: got year %d month %d days %d hour %d min %d sec %d\n", "calc_parsetime2",
       year, month, day, hour, minute, second);
  // A date no calendar has is refused rather than rolled into a neighbouring one.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return 0;
  struct tm tm = {};
  tm.tm_year = year;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = nowtm.tm_isdst;
  time_t t = mktime(&tm);
  return t == static_cast<time_t>(-1) ? 0 : t;
}

time_t calc_parsetime(slice_t text, int protocol) {
  return calc_parsetime2(text, protocol, xgetsecs2("calc_parsetime"));
}

void gettimestamp(vbuf_t *out, time_t t) {
  if (out == nullptr) return;
  if (t == 0) t = xgetsecs2("gettimestamp");
  struct tm tm = {};
  localtime_r(&t, &tm);
  char buf[32];
  int n = snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                   tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  vbuf_append2(out, buf, n);
}
