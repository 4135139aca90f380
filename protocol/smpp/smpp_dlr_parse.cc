// Reading SMPP receipt texts into a dlrinfo_t: the normal layout of labelled parts through the
// receipt pattern (compiled once with the program's matcher, matched with per-call match data),
// the fixed-width layout of digits, and the receipt date reader (the start of the local hour it
// last read kept per thread, for a minute at most).
//
// The slices set in the record point into info->mess; only keyword is copied (it is owned).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <string>

#include "base/log.h"
#include "base/matcher.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "protocol/smpp/smpp_dlr.h"

namespace {

constexpr const char *kReceiptPattern =
    "id:([^ ]*)(?: *sub:[^ ]* *dlvrd:[^ ]*)?(?: *[sS]ubmit date:([^ ]*))? *done date:([^ ]*) "
    "*stat:([^ ]*)(?: *err:([^ ]*))?(?: MCC:([^ ]*) MNC:([^ ]*) IMSI:[^ ]*)?(?: +[tT]ext:(.*)$)?";
constexpr const char *kFixedPattern =
    "([0-9]{10})(?:[0-9]{3})(?:[0-9]{3})([0-9]{10})([0-9]{10})([A-Z]{7})(?:[0-9]{3})";
constexpr int kOffsetPairs = 20;

std::mutex g_compile_lock;
regexp_matcher_t g_receipt;                // its pattern only; the result buffers stay unused
std::atomic<pcre2_code *> g_receipt_code{nullptr};

const char *name_of(connectorchild_t *cc) {
  return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "-";
}

// Group i of a match as a slice of subject; empty when it did not take part.
slice_t group(const char *subject, const PCRE2_SIZE *ov, int count, int i) {
  if (i >= count || ov[2 * i] == PCRE2_UNSET) return slice_t{0, nullptr};
  return slice_t{static_cast<uint32_t>(ov[2 * i + 1] - ov[2 * i]), subject + ov[2 * i]};
}

bool digits(const char *p, int n) {
  for (int i = 0; i < n; i++)
    if (p[i] < '0' || p[i] > '9') return false;
  return true;
}

int number(const char *p, int n) {
  int v = 0;
  for (int i = 0; i < n; i++) v = v * 10 + (p[i] - '0');
  return v;
}

// Match code over text with match data of this call; the number of groups set, or <= 0.
int match_once(const pcre2_code *code, slice_t text, PCRE2_SIZE *ov) {
  pcre2_match_data *md = pcre2_match_data_create(kOffsetPairs, nullptr);
  if (md == nullptr) return -1;
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.ptr), text.len, 0, 0, md, nullptr);
  if (rc > 0) {
    const PCRE2_SIZE *got = pcre2_get_ovector_pointer(md);
    if (rc > kOffsetPairs) rc = kOffsetPairs;
    memcpy(ov, got, sizeof(PCRE2_SIZE) * 2 * rc);
  }
  pcre2_match_data_free(md);
  return rc;
}

// mktime of a local date and time, with the zone's rules (isdst left to them).
time_t make_time(int year, int month, int day, int hour, int minute, int second, struct tm *tm) {
  memset(tm, 0, sizeof *tm);
  tm->tm_year = year - 1900;
  tm->tm_mon = month - 1;
  tm->tm_mday = day;
  tm->tm_hour = hour;
  tm->tm_min = minute;
  tm->tm_sec = second;
  tm->tm_isdst = -1;
  return mktime(tm);
}

// The start of the local hour a thread read its last receipt dates in: receipts come in runs of
// one hour, and mktime takes the process's zone lock and looks at the zone file on every call.
// An hour is kept only when it runs evenly (its last second 3,599 seconds after its first: no
// change of offset inside it), under the TZ it was found with, and for a minute at most, so that
// a changed zone file is seen as mktime sees it.
struct LocalHour {
  int year = -1, month = 0, day = 0, hour = 0;
  time_t start = 0;
  time_t kept_at = 0;
  bool has_zone = false;  // TZ was set, to `zone`
  std::string zone;
};
thread_local LocalHour t_hour;
constexpr time_t kHourKeptFor = 60;

bool same_zone(const LocalHour &h, const char *tz) {
  return tz != nullptr ? h.has_zone && h.zone == tz : !h.has_zone;
}

// The time of a local date and time checked for its ranges; -1 for a day the month does not
// have (mktime would move 31 April to 1 May).
time_t local_time(int year, int month, int day, int hour, int minute, int second) {
  const time_t now = time(nullptr);
  const char *tz = getenv("TZ");
  LocalHour &h = t_hour;
  if (second < 60 && h.year == year && h.month == month && h.day == day && h.hour == hour &&
      now >= h.kept_at && now - h.kept_at < kHourKeptFor && same_zone(h, tz))
    return h.start + minute * 60 + second;
  struct tm tm;
  const time_t t = make_time(year, month, day, hour, minute, second, &tm);
  if (t == static_cast<time_t>(-1) || tm.tm_mday != day) return -1;
  struct tm first, last;
  const time_t t0 = make_time(year, month, day, hour, 0, 0, &first);
  const time_t t1 = make_time(year, month, day, hour, 59, 59, &last);
  if (second < 60 && t0 != static_cast<time_t>(-1) && t1 - t0 == 3599 && first.tm_hour == hour &&
      last.tm_hour == hour && first.tm_mday == day && t0 + minute * 60 + second == t)
    h = LocalHour{year, month, day, hour, t0, now, tz != nullptr, tz != nullptr ? tz : ""};
  return t;
}

}  // namespace

int smpp_initialize_regexps(void) {
  std::lock_guard<std::mutex> hold(g_compile_lock);
  if (g_receipt_code.load() != nullptr) return 0;
  if (matcher_init_regexp(&g_receipt, kReceiptPattern) != 0) return -1;
  g_receipt_code.store(g_receipt.regexp);
  return 0;
}

void smpp_cleanup(void) {
  std::lock_guard<std::mutex> hold(g_compile_lock);
  if (g_receipt_code.load() == nullptr) return;
  g_receipt_code.store(nullptr);
  matcher_destroy(&g_receipt);
}

time_t smpp_parsedate(int length, const char *text) {
  if (text == nullptr || length < 10) return 0;
  int year, month, day, hour, minute, second = 0;
  if (length == 14) {
    if (!digits(text, 14)) return 0;
    year = number(text, 4);
    month = number(text + 4, 2);
    day = number(text + 6, 2);
    hour = number(text + 8, 2);
    minute = number(text + 10, 2);
    second = number(text + 12, 2);
  } else {
    if (!digits(text, 10)) return 0;
    year = number(text, 2);
    year += year < 70 ? 2000 : 1900;
    month = number(text + 2, 2);
    day = number(text + 4, 2);
    hour = number(text + 6, 2);
    minute = number(text + 8, 2);
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return -1;
  return local_time(year, month, day, hour, minute, second);
}

int smpp_match_dlr_body(dlrinfo_t *info, slice_t *sdate, slice_t *ddate) {
  if (info == nullptr) return -1;
  *sdate = *ddate = slice_t{0, nullptr};
  pcre2_code *code = g_receipt_code.load();
  if (code == nullptr && smpp_initialize_regexps() == 0) code = g_receipt_code.load();
  if (code == nullptr) return -1;
  PCRE2_SIZE ov[2 * kOffsetPairs];
  const int rc = match_once(code, info->mess, ov);
  xlog(XLOG_DEBUG, "%s: pcre2_match returned %d for `%.*s'\n", "smpp_match_dlr_body", rc,
       static_cast<int>(info->mess.len), info->mess.ptr != nullptr ? info->mess.ptr : "");
  if (rc <= 0) return 0;
  const char *s = info->mess.ptr;
  vbuf_set_slice(&info->keyword, group(s, ov, rc, 1));
  *sdate = group(s, ov, rc, 2);
  *ddate = group(s, ov, rc, 3);
  info->statustext = group(s, ov, rc, 4);
  info->err = group(s, ov, rc, 5);
  info->mcc = group(s, ov, rc, 6);
  info->mnc = group(s, ov, rc, 7);
  info->infotext = group(s, ov, rc, 8);
  return 0;
}

int smpp_handle_dlr_body_normal(connectorchild_t *cc, dlrinfo_t *info) {
  constexpr const char *kFunc = "smpp_handle_dlr_body_normal";
  if (info == nullptr) return 0;
  const slice_t m = info->mess;
  if (m.len <= 3 || memcmp(m.ptr, "id:", 3) != 0) {
    cc_log(cc, XLOG_DEBUG, "%s: %s message format doesn't match the normal SMPP format\n", kFunc,
           name_of(cc));
    return 0;
  }
  slice_t sdate, ddate;
  smpp_match_dlr_body(info, &sdate, &ddate);
  cc_log(cc, XLOG_DEBUG,
         "%s: %s got keyword %s, sdate %.*s, ddate %.*s, status `%.*s', err `%.*s', text `%.*s'\n",
         kFunc, name_of(cc), vbuf_notnull(&info->keyword), static_cast<int>(sdate.len),
         sdate.ptr != nullptr ? sdate.ptr : "", static_cast<int>(ddate.len),
         ddate.ptr != nullptr ? ddate.ptr : "", static_cast<int>(info->statustext.len),
         info->statustext.ptr != nullptr ? info->statustext.ptr : "",
         static_cast<int>(info->err.len), info->err.ptr != nullptr ? info->err.ptr : "",
         static_cast<int>(info->infotext.len),
         info->infotext.ptr != nullptr ? info->infotext.ptr : "");
  if (info->statustext.len > 0) {
    const int status = smpp_receipt_status(info->statustext);
    if (status != 0) info->status = static_cast<ozm_status_t>(status);
    else if (info->status == 0) return 0;
  }
  if (sdate.len > 0) {
    info->sdate = smpp_parsedate(static_cast<int>(sdate.len), sdate.ptr);
    if (info->sdate == -1)
      cc_log(cc, XLOG_WARNING, "%s: %s bad sdatebuf `%.*s'\n", kFunc, name_of(cc),
             static_cast<int>(sdate.len), sdate.ptr);
  }
  if (ddate.len == 0) return 1;
  if (sdate.len > 0 && slice_equal(sdate, ddate)) {
    info->ddate = info->sdate;
  } else {
    info->ddate = smpp_parsedate(static_cast<int>(ddate.len), ddate.ptr);
    if (info->ddate == -1)
      cc_log(cc, XLOG_WARNING, "%s: %s bad ddatebuf `%.*s'\n", kFunc, name_of(cc),
             static_cast<int>(ddate.len), ddate.ptr);
  }
  return 1;
}

int smpp_handle_dlr_body_comverse(connectorchild_t *cc, dlrinfo_t *info) {
  constexpr const char *kFunc = "smpp_handle_dlr_body_comverse";
  if (info == nullptr || info->mess.len <= 45) return 0;
  regexp_matcher_t fixed;  // compiled at each use: rare, and it keeps no shared state
  if (matcher_init_regexp(&fixed, kFixedPattern) != 0) return 0;
  PCRE2_SIZE ov[2 * kOffsetPairs];
  const int rc = match_once(fixed.regexp, info->mess, ov);
  matcher_destroy(&fixed);
  cc_log(cc, XLOG_DEBUG, "%s: %s parsing `%.*s' returned %d\n", kFunc, name_of(cc),
         static_cast<int>(info->mess.len), info->mess.ptr, rc);
  if (rc < 5) return 0;
  const char *s = info->mess.ptr;
  vbuf_set_slice(&info->keyword, group(s, ov, rc, 1));
  const slice_t sdate = group(s, ov, rc, 2), ddate = group(s, ov, rc, 3);
  info->statustext = group(s, ov, rc, 4);
  info->sdate = smpp_parsedate(static_cast<int>(sdate.len), sdate.ptr);
  if (info->sdate == -1)
    cc_log(cc, XLOG_WARNING, "%s: %s bad sdatebuf `%.*s'\n", kFunc, name_of(cc),
           static_cast<int>(sdate.len), sdate.ptr);
  info->ddate = smpp_parsedate(static_cast<int>(ddate.len), ddate.ptr);
  if (info->ddate == -1)
    cc_log(cc, XLOG_WARNING, "%s: %s bad ddatebuf `%.*s'\n", kFunc, name_of(cc),
           static_cast<int>(ddate.len), ddate.ptr);
  const int status = smpp_receipt_status_fixed(info->statustext);
  if (status != 0) info->status = static_cast<ozm_status_t>(status);
  return 1;
}

int smpp_handle_dlr_body(connectorchild_t *cc, dlrinfo_t *info) {
  if (smpp_handle_dlr_body_normal(cc, info) == 1) return 1;
  return smpp_handle_dlr_body_comverse(cc, info);
}
