// Amount texts and the exact arithmetic on them.
#include <gtest/gtest.h>

#include <limits.h>
#include <string.h>

#include "policy/amount.h"

namespace {

// Table-driven checks of amounts held as an integer part and a fraction counted in billionths.
// Both parts carry the sign of the total, so -0.5 is {0, -500000000} and the sign survives a zero
// integer part. The lenient parser and the exact one have separate tables, since the same text,
// such as "2." or "  7", passes one and fails the other. The arithmetic tests compare both parts,
// so a missed carry or a mixed sign shows up.
struct ParseCase {
  const char *text;
  int rc, i, d;
};

}  // namespace

TEST(Amount, ParsesTextsAsTheirValue) {
  const ParseCase cases[] = {
      {"1.5", 0, 1, 500000000},
      {"0.0001", 0, 0, 100000},
      {"-1.25", 0, -1, -250000000},
      {"-0.5", 0, 0, -500000000},
      {"2.", 0, 2, 0},
      {"  7", 0, 7, 0},
      {"\f-3.5", 0, -3, -500000000},       // any blank before the sign
      {"3.999999999", 0, 3, 999999999},
      {"0.05 EUR", 0, 0, 50000000},          // what follows the number is ignored
      {"abc", 0, 0, 0},                       // no number at all reads as zero
      {nullptr, 0, 0, 0},
      {"1.0000000001", -1, 1, 0},             // ten fraction digits: the integer part stays
      {"2147483647", 0, INT_MAX, 0},
      {"-2147483648", 0, INT_MIN, 0},
      {"2147483648", -1, 0, 0},               // beyond 32 bits is refused, not cut to 32 bits
      {"5000000000", -1, 0, 0},
      {"99999999999999999999", -1, 0, 0},     // beyond 64 bits
  };
  for (const ParseCase &c : cases) {
    // No case expects a 9, so the zeros in the table prove that the parser writes both parts, on
    // failure too.
    amount_t a{9, 9};
    EXPECT_EQ(amount_parseptr(&a, c.text), c.rc) << (c.text ? c.text : "(null)");
    EXPECT_EQ(a.i, c.i) << (c.text ? c.text : "(null)");
    EXPECT_EQ(a.d, c.d) << (c.text ? c.text : "(null)");
  }
  EXPECT_EQ(amount_parseptr(nullptr, "1"), -1);
}

TEST(Amount, ExactTextsAreTheOnlyOnesForSql) {
  const struct {
    const char *text;
    int rc;
  } cases[] = {
      {"1", 0},          {"0.2", 0},         {"-0.05", 0},      {"12.123456789", 0},
      {"", -1},          {"-", -1},          {"1.", -1},        {".5", -1},
      {"+1", -1},        {" 1", -1},         {"1 ", -1},        {"0.1234567890", -1},
      {"1e3", -1},       {"1;DROP", -1},     {"0.05)", -1},     {"5000000000", -1},
      {"1.2.3", -1},     {"--1", -1},
  };
  for (const auto &c : cases) {
    amount_t a{};
    // Only the return code is compared here; the parsed value is checked once, after the loop.
    EXPECT_EQ(amount_parse_exact(&a, slice_from_str(c.text)), c.rc) << c.text;
  }
  amount_t a{};
  ASSERT_EQ(amount_parse_exact(&a, slice_t{4, "0.25x"}), 0);  // only the slice's bytes count
  EXPECT_EQ(a.i, 0);
  EXPECT_EQ(a.d, 250000000);
}

TEST(Amount, AddsAndMultipliesExactlyWithTheSignOfTheTotal) {
  const struct {
    amount_t a, b, sum;
  } sums[] = {
      {{1, 999999999}, {0, 1}, {2, 0}},
      {{-1, -500000000}, {2, 0}, {0, 500000000}},
      {{0, 500000000}, {-1, 0}, {0, -500000000}},
      {{INT_MAX, 0}, {1, 0}, {INT_MAX, 0}},  // saturates instead of turning negative
  };
  for (const auto &c : sums) {
    // The sum is written over the first operand, so a copy is taken of the constant case. For -1.5
    // + 2 the parts alone would give {1, -500000000}; the expected {0, 500000000} has one sign.
    amount_t s = c.a;
    amount_add(&s, &c.b);
    EXPECT_EQ(s.i, c.sum.i);
    EXPECT_EQ(s.d, c.sum.d);
  }
  const struct {
    amount_t a;
    int factor;
    amount_t product;
  } products[] = {
      {{0, 300000000}, 5, {1, 500000000}},
      {{0, 500000000}, 3, {1, 500000000}},
      {{0, 50000000}, -2, {0, -100000000}},
      {{1, 0}, 0, {0, 0}},
      {{2, 0}, INT_MAX, {INT_MAX, 0}},
  };
  for (const auto &c : products) {
    // Starting from 7 shows that the product replaces the old content: 0.3 * 5 must give {1,
    // 500000000}, with nothing of the 7s left.
    amount_t r{7, 7};
    amount_multiply(&c.a, c.factor, &r);
    EXPECT_EQ(r.i, c.product.i);
    EXPECT_EQ(r.d, c.product.d);
  }
  amount_t r{7, 7};
  // A null amount multiplies as zero, and the result is still written.
  amount_multiply(nullptr, 3, &r);
  EXPECT_EQ(r.i, 0);
  EXPECT_EQ(r.d, 0);
  amount_t n{1, 250000000};
  amount_neg(&n);
  EXPECT_EQ(n.i, -1);
  EXPECT_EQ(n.d, -250000000);
  amount_add(nullptr, &n);
  amount_neg(nullptr);
}

TEST(Amount, ComparesIntegerPartFirst) {
  const amount_t a{1, 500000000};
  EXPECT_EQ(amount_cmp(&a, 1, 500000000), 0);
  // The fraction is not looked at once the integer parts differ: 1 < 2 gives -1, although 2 less
  // 0.999999999 would be below 1.5.
  EXPECT_EQ(amount_cmp(&a, 2, -999999999), -1);
  EXPECT_EQ(amount_cmp(&a, 1, 0), 1);
  EXPECT_EQ(amount_cmp(&a, 0, 999999999), 1);
  // A null amount gives the same 0 as equality, so a caller cannot tell the two apart.
  EXPECT_EQ(amount_cmp(nullptr, 5, 5), 0);
}
