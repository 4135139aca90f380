// The key-and-value lines of the spool files: what the writers leave out, numbers and 64-bit times
// in decimal, and the readers' key matching and automatic number base.
#include "daemon/spoolline.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>

namespace {

TEST(SpoolLine, WritersSkipEmptyValuesAndWriteNumbersInDecimal) {
  vbuf_t out, v, empty;
  vbuf_init0(&out);
  vbuf_init0(&empty);
  vbuf_init0(&v);
  vbuf_append(&v, "4917654321");
  persist_appendstring(&out, "sourceaddr", "4912345", -1);
  persist_appendstring(&out, "username", "alice-and-bob", 5);
  persist_appendstring(&out, "none", nullptr, -1);
  persist_appendstring(&out, "zero", "x", 0);
  persist_appendvbuf(&out, "destaddr", &v);
  persist_appendvbuf(&out, "emptyvbuf", &empty);
  persist_appendvbuf(&out, "nullvbuf", nullptr);
  persist_appendint(&out, "lb", 0);
  persist_appendint(&out, "lifetime", -3600);
  persist_appendtime(&out, "expires", static_cast<time_t>(4102444800));  // 2100-01-01
  EXPECT_EQ(std::string(vbuf_tostring(&out)),
            "sourceaddr: 4912345\nusername: alice\ndestaddr: 4917654321\nlb: 0\n"
            "lifetime: -3600\nexpires: 4102444800\n");
  vbuf_freeptr(&out);
  vbuf_freeptr(&v);
  vbuf_freeptr(&empty);
}

TEST(SpoolLine, NumberReadersTakeAnyBaseAfterTheColon) {
  struct Case {
    const char *line;
    int matched;
    int64_t value;
  } cases[] = {
      {"lb: 010", 1, 8},    // leading 0: octal
      {"lb: 0x10", 1, 16},  // hexadecimal
      {"lb: 10", 1, 10},
      {"lb:\t-7\n", 1, -7},  // the one character after the colon is skipped, whatever it is
      {"lb: 12 trailing", 1, 12},
      {"lb:  5", 1, 5},  // blanks before the digits are read over
      {"lb: ", 0, 0},    // no digit
      {"lb:", 0, 0},
      {"lb:\n7", 0, 0},  // the number of the next line is not this line's
      {"lb: x1", 0, 0},
      {"lbx: 1", 0, 0},  // another key
      {"l: 1", 0, 0},
      {"lb 1", 0, 0},            // no colon
      {"lb: 4294967296", 0, 0},  // beyond an int
  };
  for (const Case &c : cases) {
    int v = -99;
    EXPECT_EQ(persist_parseint(c.line, "lb", &v), c.matched) << c.line;
    EXPECT_EQ(v, c.matched ? c.value : -99) << c.line;
  }
  int64_t big = 0;
  EXPECT_EQ(persist_parseint64("lb: 4294967296", "lb", &big), 1);
  EXPECT_EQ(big, 4294967296LL);
}

TEST(SpoolLine, TimesAfter2038SurviveAWriteAndARead) {
  vbuf_t out;
  vbuf_init0(&out);
  const time_t later = static_cast<time_t>(INT32_MAX) + 86400;
  persist_appendtime(&out, "expires", later);
  std::string line = vbuf_tostring(&out);
  EXPECT_EQ(line, "expires: 2147570047\n");
  time_t back = 0;
  EXPECT_EQ(persist_parsetime(line.c_str(), "expires", &back), 1);
  EXPECT_EQ(back, later);
  vbuf_freeptr(&out);
}

TEST(SpoolLine, StringReaderNeedsColonAndBlank) {
  struct Case {
    const char *line;
    int matched;
    const char *value;
  } cases[] = {
      {"destaddr: 4917654321\n", 1, "4917654321"},
      {"destaddr: a: b\r\n", 1, "a: b"},
      {"destaddr: ", 1, ""},
      {"destaddr:4917654321", 0, nullptr},
      {"destaddrx: 1", 0, nullptr},
      {"dest: 1", 0, nullptr},
  };
  for (const Case &c : cases) {
    vbuf_t out;
    vbuf_init0(&out);
    EXPECT_EQ(persist_parsestring(c.line, "destaddr", &out), c.matched) << c.line;
    if (c.matched) {
      EXPECT_EQ(std::string(vbuf_tostring(&out)), c.value) << c.line;
    }
    vbuf_freeptr(&out);
  }
}

}  // namespace
