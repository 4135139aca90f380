// Editing in place: insert, memset, head replacement and truncation, chop; dates and durations.
#include <gtest/gtest.h>
#include <string.h>
#include <time.h>

#include <string>

#include "base/vbuftype.h"
#include "tests/support/vbuf_fixture.h"

namespace {

using std::string;

// Exercises in-place edits of a Vbuf by comparing the whole text after a call, so a wrong length
// or a misplaced tail shows up as a string mismatch. Several tests go on editing one buffer, so
// their expectations depend on the calls before them. The date and duration tests run tables
// instead, with a fresh buffer per row.
TEST(VbufInsert, FrontInsertHonoursTheLimit) {
  Vbuf v("world");
  vbuf_insert(&v, "hello, ");
  EXPECT_EQ(v.str(), "hello, world");
  Vbuf lim("abc");
  vbuf_setmaxlen(&lim, 5);
  // With a limit of 5 and abc in place only two bytes are free, so XYZ is cut to XY and the old
  // text stays whole. The result is the new length, not the number of bytes inserted.
  EXPECT_EQ(vbuf_insert(&lim, "XYZ"), 5);
  EXPECT_EQ(lim.str(), "XYabc");
  EXPECT_EQ(vbuf_insert(&lim, "Q"), 5);
  Vbuf self("abcdefghijklmnop");  // inserting its own tail
  // The source points into the buffer being edited, so the six bytes at offset 10 must survive the
  // shift that makes room for them.
  vbuf_insert2(&self, vbuf_tostring(&self) + 10, 6);
  EXPECT_EQ(self.str(), "klmnopabcdefghijklmnop");
  Vbuf other("tail");
  Vbuf head("head-");
  vbuf_insertbuf(&other, &head);
  EXPECT_EQ(other.str(), "head-tail");
  EXPECT_EQ(vbuf_insert(&other, nullptr), 9);
}

TEST(VbufMemset, AppendsCopiesCutToTheLimit) {
  Vbuf v("ab");
  vbuf_memset(&v, '0', 3);
  EXPECT_EQ(v.str(), "ab000");
  vbuf_setmaxlen(&v, 6);
  vbuf_memset(&v, '1', 10);
  EXPECT_EQ(v.str(), "ab0001");
  Vbuf e;
  vbuf_memset(&e, 'x', 0);
  EXPECT_TRUE(vbuf_value_set(&e));
}

TEST(VbufHead, ReplaceAndTruncate) {
  Vbuf v("0123456789");
  Vbuf r("AB");
  vbuf_replacehead(&v, 4, &r);
  EXPECT_EQ(v.str(), "AB456789");
  Vbuf longer("LONGER-HEAD-");
  vbuf_replacehead(&v, 2, &longer);
  EXPECT_EQ(v.str(), "LONGER-HEAD-456789");
  EXPECT_EQ(vbuf_truncatehead(&v, 12), 6);
  EXPECT_EQ(v.str(), "456789");
  // Cutting more than the buffer holds leaves it without a value, not with an empty string.
  EXPECT_EQ(vbuf_truncatehead(&v, 99), 0);
  EXPECT_FALSE(vbuf_value_set(&v));
  Vbuf p("prefix:rest");
  vbuf_truncate_prefix(&p, "prefix:");
  EXPECT_EQ(p.str(), "rest");
  vbuf_truncate_prefix(&p, "nope");
  EXPECT_EQ(p.str(), "rest");
}

TEST(VbufCut, TruncateAtAndChop) {
  Vbuf v("key: value");
  const char *colon = strchr(vbuf_tostring(&v), ':');
  EXPECT_EQ(vbuf_truncateat(&v, colon), 3);
  EXPECT_EQ(v.str(), "key");
  char outside[4] = "xyz";
  // A pointer that is not into the buffer must change nothing, so the length stays 3.
  EXPECT_EQ(vbuf_truncateat(&v, outside), 3);
  Vbuf z("1.500000");
  EXPECT_EQ(vbuf_chop(&z, '0'), 3);
  EXPECT_EQ(z.str(), "1.5");
  Vbuf w("line \r\n\t");
  vbuf_chop_all(&w, slice_from_str(" \r\n\t"));
  EXPECT_EQ(w.str(), "line");
}

TEST(VbufDates, IsoFormWithAndWithoutZone) {
  struct tm tm = {};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 1;
  tm.tm_mday = 29;
  tm.tm_hour = 7;
  tm.tm_min = 5;
  tm.tm_sec = 9;
  const struct {
    long gmtoff;
    int sep;
    bool zone;
    const char *want;
  } cases[] = {
      {0, ' ', false, "2024-02-29 07:05:09"},  {0, 'T', true, "2024-02-29T07:05:09Z"},
      {3600 + 1800, 'T', true, "2024-02-29T07:05:09+01:30"},
      {-5 * 3600, 'T', true, "2024-02-29T07:05:09-05:00"},
  };
  for (const auto &c : cases) {
    // The offset only selects the suffix and does not shift the hour: 5400 seconds gives +01:30,
    // and zero gives Z.
    tm.tm_gmtoff = c.gmtoff;
    Vbuf v;
    if (c.zone) {
      vbuf_appendtm_with_timezone(&v, &tm, c.sep);
    } else {
      vbuf_appendtm(&v, &tm, c.sep);
    }
    EXPECT_EQ(v.str(), c.want);
  }
}

TEST(VbufDuration, WordsForEachNonZeroPart) {
  const struct {
    const char *before;
    int64_t secs;
    const char *want;
  } cases[] = {
      {"", 3661, "1 hour, 1 minute, 1 second"},
      {"", 7200, "2 hours"},
      {"", 86400, "1 day"},
      {"", 90061, "1 day, 1 hour, 1 minute, 1 second"},
      {"", 2 * 86400 + 120 + 2, "2 days, 2 minutes, 2 seconds"},
      {"", 0, ""},
      {"up: ", 0, "up:"},
      {"up ", 59, "up 59 seconds"},
  };
  for (const auto &c : cases) {
    Vbuf v(c.before);
    // Parts that are zero are left out, and a duration of 0 also takes away the trailing space of
    // the text before it.
    vbuf_append_human_delta_time(&v, c.secs);
    EXPECT_EQ(v.str(), c.want) << c.secs;
  }
}

}  // namespace
