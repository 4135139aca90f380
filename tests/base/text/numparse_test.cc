// The shared integer reader: notation, range, trailing text and texts without a terminator.
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>

#include "base/text/numparse.h"

namespace {

// Gives num_parse a counted text, a base and a range, and checks the return code, the value and
// the number of chars used. With no number, value and used are both 0. Out of range, the value
// becomes the nearer bound, but used still covers the whole number: "65536" against a limit of
// 65535 gives 65535 and 5. Text after the number is reported only when the number itself is in
// range.
TEST(NumParse, ReadsLikeStrtollAndReportsRangeAndTrailingApart) {
  const struct {
    const char *text;
    int base;
    int64_t min, max;
    int rc;
    int64_t value;
    // Leading blanks and the sign are counted, so "  -17" uses 5 chars.
    size_t used;
  } cases[] = {
      {"42", 10, INT64_MIN, INT64_MAX, NUM_OK, 42, 2},
      {"  -17", 10, INT64_MIN, INT64_MAX, NUM_OK, -17, 5},
      {"+8", 10, INT64_MIN, INT64_MAX, NUM_OK, 8, 2},
      {"12ab", 10, INT64_MIN, INT64_MAX, NUM_TRAILING, 12, 2},
      {"7 ", 10, INT64_MIN, INT64_MAX, NUM_TRAILING, 7, 1},
      {"", 10, INT64_MIN, INT64_MAX, NUM_NONE, 0, 0},
      {"  ", 10, INT64_MIN, INT64_MAX, NUM_NONE, 0, 0},
      {"-", 10, INT64_MIN, INT64_MAX, NUM_NONE, 0, 0},
      {"x1", 10, INT64_MIN, INT64_MAX, NUM_NONE, 0, 0},
      // C notation with base 0
      {"0x20", 0, INT64_MIN, INT64_MAX, NUM_OK, 32, 4},
      {"0XfF", 0, INT64_MIN, INT64_MAX, NUM_OK, 255, 4},
      {"040", 0, INT64_MIN, INT64_MAX, NUM_OK, 32, 3},
      {"0", 0, INT64_MIN, INT64_MAX, NUM_OK, 0, 1},
      {"0x", 0, INT64_MIN, INT64_MAX, NUM_TRAILING, 0, 1},  // no hex digit: the number 0
      {"09", 0, INT64_MIN, INT64_MAX, NUM_TRAILING, 0, 1},  // 9 is no octal digit
      {"-0x10", 0, INT64_MIN, INT64_MAX, NUM_OK, -16, 5},
      {"ff", 16, INT64_MIN, INT64_MAX, NUM_OK, 255, 2},
      // the 64-bit extremes and beyond
      {"9223372036854775807", 10, INT64_MIN, INT64_MAX, NUM_OK, INT64_MAX, 19},
      {"-9223372036854775808", 10, INT64_MIN, INT64_MAX, NUM_OK, INT64_MIN, 20},
      {"9223372036854775808", 10, INT64_MIN, INT64_MAX, NUM_RANGE, INT64_MAX, 19},
      {"-99999999999999999999", 10, INT64_MIN, INT64_MAX, NUM_RANGE, INT64_MIN, 21},
      // a caller's own range, with the nearer bound
      {"65535", 10, 0, 65535, NUM_OK, 65535, 5},
      {"65536", 10, 0, 65535, NUM_RANGE, 65535, 5},
      {"-1", 10, 0, 65535, NUM_RANGE, 0, 2},
      {"-3", 10, -10, -5, NUM_RANGE, -5, 2},
      {"99x", 10, 0, 50, NUM_RANGE, 50, 2},  // range wins over trailing text
  };
  for (const auto &c : cases) {
    std::string text(c.text);
    // Neither this value nor 999 is expected by a case, so an output that num_parse fails to write
    // shows up.
    int64_t value = -12345;
    size_t used = 999;
    EXPECT_EQ(num_parse(text.data(), text.size(), c.base, c.min, c.max, &value, &used), c.rc)
        << c.text;
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_EQ(used, c.used) << c.text;
  }
}

TEST(NumParse, StopsAtTheCountedLengthAndToleratesNullArguments) {
  const char digits[] = {'1', '2', '3', '4'};  // no terminator after the counted bytes
  int64_t value = 0;
  // Only the first two digits belong to the text; reading on would give 123 or 1234.
  EXPECT_EQ(num_parse(digits, 2, 10, INT64_MIN, INT64_MAX, &value, nullptr), NUM_OK);
  EXPECT_EQ(value, 12);
  // A null text reads as no number, whatever length comes with it.
  EXPECT_EQ(num_parse(nullptr, 5, 10, INT64_MIN, INT64_MAX, &value, nullptr), NUM_NONE);
  // Both outputs may be null when only the return code is wanted.
  EXPECT_EQ(num_parse("5", 1, 10, INT64_MIN, INT64_MAX, nullptr, nullptr), NUM_OK);
}

}  // namespace
