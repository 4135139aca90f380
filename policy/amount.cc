// Parsing and exact arithmetic of fixed-point amounts. The arithmetic works on the whole value in
// units of 10^-9 (at most 2^31 x 10^9 in magnitude, so 64 bits hold any one amount; products take
// 128 bits) and splits it again by truncating division, which keeps the fraction's sign that of
// the total.
#include "policy/amount.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

namespace {

constexpr int64_t kUnit = AMOUNT_FRACTION_UNIT;
constexpr int kMaxFractionDigits = 9;

// The amount of a total in units of 10^-9; the integer part saturates at the 32-bit bounds (the
// fraction then stays that of the total).
amount_t split(__int128 total) {
  __int128 whole = total / kUnit;
  if (whole > INT_MAX) whole = INT_MAX;
  if (whole < INT_MIN) whole = INT_MIN;
  return amount_t{static_cast<int>(whole), static_cast<int>(total % kUnit)};
}

__int128 units(const amount_t *a) { return static_cast<__int128>(a->i) * kUnit + a->d; }

}  // namespace

int amount_parseptr(amount_t *amount, const char *text) {
  if (amount == nullptr) return -1;
  *amount = amount_t{0, 0};
  if (text == nullptr) return 0;
  const char *p = text;
  while (isspace(static_cast<unsigned char>(*p))) p++;  // as strtoll skips them
  const bool negative = *p == '-';
  char *end = nullptr;
  errno = 0;
  const long long whole = strtoll(p, &end, 10);
  if (errno == ERANGE || whole > INT_MAX || whole < INT_MIN) return -1;
  amount->i = static_cast<int>(whole);
  if (end == nullptr || *end != '.') return 0;
  int fraction = 0, digits = 0;
  for (const char *q = end + 1; isdigit(static_cast<unsigned char>(*q)); q++, digits++) {
    if (digits == kMaxFractionDigits) return -1;  // the integer part stays, the fraction zero
    fraction = fraction * 10 + (*q - '0');
  }
  for (; digits < kMaxFractionDigits; digits++) fraction *= 10;
  amount->d = negative ? -fraction : fraction;
  return 0;
}

int amount_parse(amount_t *amount, const vbuf_t *text) {
  return amount_parseptr(amount, vbuf_length(text) > 0 ? vbuf_tostring(text) : nullptr);
}

int amount_parse_exact(amount_t *amount, slice_t text) {
  if (text.len == 0 || text.ptr == nullptr) return -1;
  uint32_t k = text.ptr[0] == '-' ? 1 : 0;
  const uint32_t digits_at = k;
  while (k < text.len && isdigit(static_cast<unsigned char>(text.ptr[k]))) k++;
  if (k == digits_at) return -1;
  if (k < text.len) {
    if (text.ptr[k] != '.') return -1;
    const uint32_t fraction_at = ++k;
    while (k < text.len && isdigit(static_cast<unsigned char>(text.ptr[k]))) k++;
    if (k != text.len || k == fraction_at || k - fraction_at > kMaxFractionDigits) return -1;
  }
  const std::string copy(text.ptr, text.len);  // the parser wants a terminated text
  amount_t parsed;
  if (amount_parseptr(&parsed, copy.c_str()) != 0) return -1;
  if (amount != nullptr) *amount = parsed;
  return 0;
}

void amount_neg(amount_t *amount) {
  if (amount == nullptr) return;
  *amount = split(-units(amount));
}

void amount_add(amount_t *sum, const amount_t *amount) {
  if (sum == nullptr || amount == nullptr) return;
  *sum = split(units(sum) + units(amount));
}

void amount_multiply(const amount_t *amount, int factor, amount_t *result) {
  if (result == nullptr) return;
  if (amount == nullptr || factor == 0) {
    *result = amount_t{0, 0};
    return;
  }
  *result = split(units(amount) * factor);
}

int amount_cmp(const amount_t *amount, int i, int d) {
  if (amount == nullptr) return 0;
  if (amount->i != i) return amount->i < i ? -1 : 1;
  if (amount->d != d) return amount->d < d ? -1 : 1;
  return 0;
}
