// Number output: zero-filled decimal, hexadecimal, money amounts.
#include <gtest/gtest.h>
#include <stdint.h>

#include <string>

#include "base/vbuftype.h"

namespace {

// Checks the text that the number appenders write, including signs, fill and the 64-bit extremes.
// Tables pair an input with its expected string and use a new buffer per row. The helper here runs
// a callback on a fresh buffer and copies the result out before freeing it.
std::string out(void (*fill)(vbuf_t *)) {
  vbuf_t v;
  vbuf_init0(&v);
  fill(&v);
  std::string s(vbuf_tostring(&v), vbuf_length(&v));
  vbuf_freeptr(&v);
  return s;
}

TEST(VbufNumbers, DecimalWithZeroFill) {
  const struct {
    int64_t val;
    int width;
    const char *want;
  } cases[] = {
      {7, 3, "007"},     {-7, 3, "-07"}, {12345, 3, "12345"}, {0, 0, "0"},    {-5, 3, "-05"},
      {5, -2, "5"},      {99, 0, "99"},  {100, 0, "100"},     {-100, 5, "-0100"},
      {INT64_MAX, 0, "9223372036854775807"}, {INT64_MIN, 0, "-9223372036854775808"},
  };
  for (const auto &c : cases) {
    vbuf_t v;
    vbuf_init0(&v);
    // The width counts the minus sign, so -7 at width 3 gives -07. It is a minimum: 12345 stays
    // whole at width 3.
    vbuf_appendint0(&v, c.val, c.width);
    EXPECT_STREQ(vbuf_tostring(&v), c.want) << c.val << " width " << c.width;
    vbuf_freeptr(&v);
  }
  // 1LL << 40 is 1099511627776, and it follows the -1 with no separator.
  EXPECT_EQ(out([](vbuf_t *v) { vbuf_appendint(v, -1); vbuf_appendint64(v, 1LL << 40); }),
            "-11099511627776");
}

TEST(VbufNumbers, HexadecimalWithWidth) {
  const struct {
    uint64_t val;
    int width;
    const char *want;
  } cases[] = {
      {255, 4, "00FF"}, {0, 0, "0"}, {0xABCDEF, 2, "ABCDEF"}, {UINT64_MAX, 0, "FFFFFFFFFFFFFFFF"},
  };
  for (const auto &c : cases) {
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append_int_hex(&v, c.val, c.width);
    EXPECT_STREQ(vbuf_tostring(&v), c.want);
    vbuf_freeptr(&v);
  }
}

TEST(VbufNumbers, AmountsDropTrailingFractionZeros) {
  const struct {
    amount_t a;
    const char *want;
  } cases[] = {
      {{1, 500000000}, "1.5"},   {{-1, -500000000}, "-1.5"}, {{0, -250000000}, "-0.25"},
      {{3, 0}, "3"},             {{0, 1}, "0.000000001"},    {{-7, 0}, "-7"},
  };
  for (const auto &c : cases) {
    vbuf_t v;
    vbuf_init0(&v);
    // The second part counts billionths and carries the sign too, which is all that marks {0,
    // -250000000} as negative.
    vbuf_appendamount(&v, &c.a);
    EXPECT_STREQ(vbuf_tostring(&v), c.want);
    vbuf_freeptr(&v);
  }
}

}  // namespace
