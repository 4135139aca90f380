// Protocol date formats, written and parsed under fixed time zones.
#include "base/text/timefmt.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "tests/base/time_zone.h"

namespace {

// Writes times in the protocol date forms and parses such forms back, with the time zone fixed by
// a TimeZone object at the start of each test. That object has to come before any call to this
// helper, because mktime reads the zone in force. Expected times are built from calendar fields
// through mktime or timegm, so they do not depend on the functions under test. The last steps of a
// test often send written text through the parser again.
time_t local(int y, int mon, int d, int h, int min, int s) {
  struct tm tm = {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = min;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

// timegm ignores the local zone, which makes this the fixed reference for texts that carry their
// own offset.
time_t utc(int y, int mon, int d, int h, int min, int s) {
  struct tm tm = {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = min;
  tm.tm_sec = s;
  return timegm(&tm);
}

// A null tz leaves tzbuf empty, and the protocol's default zone text is then used. The result is
// copied into a string before the buffers are released.
std::string prototime(time_t secs, int protocol, const char *tz, int flags) {
  vbuf_t out, tzbuf;
  vbuf_init0(&out);
  vbuf_init0(&tzbuf);
  if (tz != nullptr) vbuf_append(&tzbuf, tz);
  calc_prototime(&out, secs, protocol, &tzbuf, flags);
  std::string s(vbuf_tostring(&out));
  vbuf_freeptr(&out);
  vbuf_freeptr(&tzbuf);
  return s;
}

time_t parse(const char *text, int protocol, time_t now) {
  return calc_parsetime2(slice_from_str(text), protocol, now);
}

}  // namespace

TEST(ProtoTime, FormsPerProtocolTwoHoursEast) {
  // In this notation a minus sign means east of UTC. Two hours are 8 quarter hours, so the SMPP
  // text ends in a tenths digit 0 followed by "08+". Passing "04+" replaces only that ending and
  // does not shift the time.
  TimeZone zone("XYZ-2");
  time_t t = local(2024, 3, 7, 14, 30, 5);
  struct Case {
    int protocol;
    const char *tz;
    int flags;
    const char *want;
  } cases[] = {
      {PROTOTIME_SMPP, nullptr, 0, "240307143005008+"},
      {PROTOTIME_SMPP, "04+", 0, "240307143005004+"},
      {PROTOTIME_UCP, nullptr, 0, "0703241430"},
      {PROTOTIME_UCP, nullptr, PROTOTIME_UCP_SECONDS, "070324143005"},
      {PROTOTIME_CIMD2, nullptr, 0, "240307143005"},
      {1, nullptr, 0, "2024-03-07 14:30:05"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(prototime(t, c.protocol, c.tz, c.flags), c.want) << c.protocol;
}

TEST(ProtoTime, SmppZoneWestOfUtcHasMinusSign) {
  // Five and a half hours west are 22 quarter hours, hence "22-".
  TimeZone zone("ABC+5:30");
  EXPECT_EQ(prototime(local(2024, 3, 7, 14, 30, 5), PROTOTIME_SMPP, nullptr, 0),
            "240307143005022-");
}

TEST(ProtoTime, SmppRelativeSplitsIntoUnits) {
  // 90061 is 86400 + 3600 + 60 + 1, one each of day, hour, minute and second.
  EXPECT_EQ(prototime(90061, PROTOTIME_SMPP, nullptr, PROTOTIME_RELATIVE), "000001010101000R");
  // 1 year of 372 days, 2 months of 31 days and 3 seconds.
  EXPECT_EQ(prototime(32140800 + 2 * 2678400 + 3, PROTOTIME_SMPP, nullptr, PROTOTIME_RELATIVE),
            "010200000003000R");
}

TEST(ProtoTime, GsmSemiOctetsWithZone) {
  TimeZone zone("UTC0");
  time_t t = local(2024, 3, 7, 9, 5, 2);
  // The two digits of each field are swapped: 24 03 07 becomes 42 30 70. The zone pair comes last,
  // and a given one such as "8A" is appended unchanged.
  EXPECT_EQ(prototime(t, PROTOTIME_GSM, nullptr, 0), "42307090502000");
  EXPECT_EQ(prototime(t, PROTOTIME_GSM, "8A", 0), "4230709050208A");
}

TEST(ParseTime, ProtocolFormsAsLocalTime) {
  TimeZone zone("XYZ-2");
  time_t now = local(2024, 6, 1, 12, 0, 0);
  struct Case {
    const char *text;
    int protocol;
    time_t want;
  } cases[] = {
      {"0703241530", PROTOTIME_UCP, local(2024, 3, 7, 15, 30, 0)},
      {"070324153045", PROTOTIME_UCP, local(2024, 3, 7, 15, 30, 45)},
      {"x0703241530y", PROTOTIME_UCP, local(2024, 3, 7, 15, 30, 0)},  // found inside a field
      {"240307143005", PROTOTIME_CIMD2, local(2024, 3, 7, 14, 30, 5)},
      {"700101000000", PROTOTIME_CIMD2, local(1970, 1, 1, 0, 0, 0)},  // 70-99 are 1970-1999
      {"20240307143005", PROTOTIME_SMPP, local(2024, 3, 7, 14, 30, 5)},
      {"2403071430", PROTOTIME_SMPP, local(2024, 3, 7, 14, 30, 0)},
      {"at 2024-03-07 14:30:05", 2, local(2024, 3, 7, 14, 30, 5)},
      {"07032415", PROTOTIME_UCP, 0},      // too short
      {"241307143005", PROTOTIME_CIMD2, 0},  // month 13
      {"", PROTOTIME_UCP, 0},
  };
  for (const Case &c : cases) EXPECT_EQ(parse(c.text, c.protocol, now), c.want) << c.text;
}

// The offset in the text overrides the local zone: 14:30:05 with "08+" is 12:30:05 UTC. A relative
// text is added to now instead.
TEST(ParseTime, SmppFullFormHonoursZoneAndRelative) {
  TimeZone zone("XYZ-2");
  time_t now = local(2024, 6, 1, 12, 0, 0);
  struct Case {
    const char *text;
    time_t want;
  } cases[] = {
      {"240307143005008+", utc(2024, 3, 7, 12, 30, 5)},  // two hours east
      {"240307143005004-", utc(2024, 3, 7, 15, 30, 5)},  // one hour west
      {"240307143005000+", utc(2024, 3, 7, 14, 30, 5)},
      {"000001010101000R", now + 90061},
      {"240307143005049+", 0},  // no zone is 49 quarter hours away
      {"240307143005008X", local(2024, 3, 7, 14, 30, 0)},  // not the full form: date and minute
  };
  for (const Case &c : cases) EXPECT_EQ(parse(c.text, PROTOTIME_SMPP, now), c.want) << c.text;
}

TEST(ParseTime, SmppWrittenFormReadsBack) {
  TimeZone zone("ABC+5:30");
  // In UTC this moment is already 1 December, 05:29:58, so the round trip also crosses a month
  // end.
  time_t t = local(2024, 11, 30, 23, 59, 58);
  std::string text = prototime(t, PROTOTIME_SMPP, nullptr, 0);
  EXPECT_EQ(parse(text.c_str(), PROTOTIME_SMPP, t), t);
  std::string rel = prototime(123456, PROTOTIME_SMPP, nullptr, PROTOTIME_RELATIVE);
  EXPECT_EQ(parse(rel.c_str(), PROTOTIME_SMPP, t), t + 123456);
}

TEST(TimeStamp, FourteenDigitsOfLocalTime) {
  TimeZone zone("XYZ-2");
  vbuf_t out;
  vbuf_init0(&out);
  // 22:05:09 UTC is 00:05:09 on the next day two hours east, so a stamp made from UTC would show
  // the wrong date.
  gettimestamp(&out, utc(2024, 3, 7, 22, 5, 9));
  EXPECT_STREQ(vbuf_tostring(&out), "20240308000509");
  vbuf_freeptr(&out);
}
