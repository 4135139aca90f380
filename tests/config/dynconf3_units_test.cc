// The "<n>[unit][:<m>]" value language and the unit factors.
#include <gtest/gtest.h>

#include <string>

#include "config/dynconf3.h"
#include "tests/config/conf_fixture.h"

namespace {

// Checks how a rotate value is split into up to two numbers, a count and a unit letter, and which
// factor a unit letter has for times and for sizes. Rows of inputs with their expected outputs go
// through the parser in one loop. Two more tests check the place marked in a logged syntax error
// and the two unit lookups.
struct rotate_case {
  const char *text;
  int result;
  int64_t first, second;
  int count;
  char unit;
};

// The second number is accepted at 2147483649 and refused at 2147483650, so the limit lies between
// these rows. Blank text gives one value of 0, while a zero with a unit is refused.
const rotate_case rotate_cases[] = {
    {"10M:5", 0, 10, 5, 2, 'M'},
    {"1d", 0, 1, 0, 1, 'd'},
    {"", 0, 0, 0, 1, 0},
    {"  ", 0, 0, 0, 1, 0},
    {"0", 0, 0, 0, 1, 0},
    {"0:5", 0, 0, 5, 2, 0},
    {"10:", 0, 10, 0, 2, 0},
    {"  7 : 3", 0, 7, 3, 2, 0},
    {"5k :2", 0, 5, 2, 2, 'k'},
    {"10:2147483649", 0, 10, 2147483649LL, 2, 0},
    {"0M", -1, 0, 0, 0, 0},
    {"10MB", -1, 0, 0, 0, 0},
    {"10 M", -1, 0, 0, 0, 0},
    {"10:5x", -1, 0, 0, 0, 0},
    {"1:2:3", -1, 0, 0, 0, 0},
    {"10:2147483650", -1, 0, 0, 0, 0},
    {"10: 5 ", -1, 0, 0, 0, 0},
    {"x1", -1, 0, 0, 0, 0},
    {"1-", -1, 0, 0, 0, 0},
    {"9223372036854775807k", 0, INT64_MAX, 0, 1, 'k'},
    {"9223372036854775808", -1, 0, 0, 0, 0},  // refused, not wrapped
};

TEST(DynconfUnits, RotateValueCases) {
  for (const rotate_case &c : rotate_cases) {
    vbuf_t value;
    vbuf_init0(&value);
    vbuf_append2(&value, c.text, -1);
    // The start values 99, -5 and '?' appear in no successful row, so an output the parser did not
    // write shows up. On error the numbers are zeroed.
    int64_t values[2] = {99, 99};
    int count = -5;
    char unit = '?';
    EXPECT_EQ(dynconf_parse_rotate_values("ROTATELOGS", &value, values, &count, &unit), c.result)
        << "'" << c.text << "'";
    EXPECT_EQ(values[0], c.result == 0 ? c.first : 0) << c.text;
    EXPECT_EQ(values[1], c.result == 0 ? c.second : 0) << c.text;
    if (c.result == 0) {
      EXPECT_EQ(count, c.count) << c.text;
      EXPECT_EQ(unit, c.unit) << c.text;
    } else {
      EXPECT_EQ(count, -5) << "outputs untouched on error: " << c.text;
      EXPECT_EQ(unit, '?') << c.text;
    }
    vbuf_freeptr(&value);
  }
}

TEST(DynconfUnits, SyntaxErrorMarksTheOffendingCharacter) {
  LogLines log;
  vbuf_t value;
  vbuf_init0(&value);
  vbuf_append(&value, "10x:y");
  int64_t values[2];
  int count = 0;
  char unit = 0;
  EXPECT_EQ(dynconf_parse_rotate_values("FLOOD", &value, values, &count, &unit), -1);
  vbuf_freeptr(&value);
  // The stars stand just before the refused character: the unit x passes the syntax, the y after
  // the colon does not.
  EXPECT_EQ(log.count("dynconf_parse_rotate_values: Syntax error in FLOOD: 10x:***y\n"), 1)
      << log.text();
}

TEST(DynconfUnits, UnitFactors) {
  struct factor {
    int unit;
    int time;
    int64_t size;
  } factors[] = {
      {0, 1, 1},       {'s', 1, 1},          {'m', 60, 1048576},     {'M', 60, 1048576},
      {'h', 3600, 1},  {'d', 86400, 1},      {'w', 604800, 1},       {'k', 1, 1024},
      {'K', 1, 1024},  {'g', 1, 1073741824}, {'G', 1, 1073741824},
  };
  for (const factor &f : factors) {
    // One letter can count differently in the two lookups: m is 60 as a time and 1048576 as a
    // size, h is 3600 and 1.
    EXPECT_EQ(dynconf_time_unit(f.unit), f.time) << static_cast<char>(f.unit);
    EXPECT_EQ(dynconf_size_unit(f.unit), f.size) << static_cast<char>(f.unit);
  }
  LogLines log;
  EXPECT_EQ(dynconf_time_unit('x'), 1);
  EXPECT_EQ(log.count("dynconf_time_unit: unknown unit 'x'\n"), 1);
}

}  // namespace
