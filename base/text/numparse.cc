// The shared integer reader.
#include "base/text/numparse.h"

namespace {

// Letters go on from 10 in either case, so 'f' and 'F' both give 15. The 99 for other bytes is
// above the largest base, 36, so the digit loop stops there.
int digit_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

int num_parse(const char *text, size_t len, int base, int64_t min, int64_t max, int64_t *out,
              size_t *used) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  if (p == nullptr) len = 0;
  size_t i = 0;
  while (i < len && is_space(p[i])) i++;
  bool neg = false;
  if (i < len && (p[i] == '+' || p[i] == '-')) neg = p[i++] == '-';
  if (base == 0 || base == 16) {
    // "0x" counts only when a hexadecimal digit follows; "0x" alone is the number 0.
    bool prefix =
        i + 2 < len && p[i] == '0' && (p[i + 1] | 0x20) == 'x' && digit_value(p[i + 2]) < 16;
    if (prefix) {
      i += 2;
      base = 16;
    } else if (base == 0) {
      // The 0 is not consumed here: the digit loop reads it as an octal digit, so a lone "0" is
      // still a number.
      base = (i < len && p[i] == '0') ? 8 : 10;
    }
  }
  if (base < 2 || base > 36) base = 10;
  // The magnitude in unsigned arithmetic; 2^63 is the largest magnitude any int64 can take.
  const uint64_t limit = neg ? uint64_t{1} << 63 : uint64_t{INT64_MAX};
  uint64_t mag = 0;
  bool overflow = false;
  size_t start = i;
  for (; i < len; i++) {
    int d = digit_value(p[i]);
    if (d >= base) break;
    if (!overflow) {
      // Dividing keeps the test itself from wrapping: in base 10 without a minus,
      // 922337203685477580 can still take a 7 but not an 8. After an overflow the loop goes on, so
      // *used covers the remaining digits.
      if (mag > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
        overflow = true;
      else
        mag = mag * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
  }
  if (i == start) {
    if (out) *out = 0;
    if (used) *used = 0;
    return NUM_NONE;
  }
  if (used) *used = i;
  int64_t value;
  if (overflow)
    value = neg ? INT64_MIN : INT64_MAX;
  else
    value = neg ? static_cast<int64_t>(~mag + 1) : static_cast<int64_t>(mag);
  if (overflow || value < min || value > max) {
    // An overflowed value was clamped and may lie inside [min, max], so the sign picks the bound.
    if (out) *out = (overflow ? neg : value < min) ? min : max;
    return NUM_RANGE;
  }
  if (out) *out = value;
  return i < len ? NUM_TRAILING : NUM_OK;
}
