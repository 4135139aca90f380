// Fuzz target: amount texts as they come from message options, charge lists, database columns
// and DEFAULT_CHARGE. A text that passes the whole-text check must parse to the same amount, and
// the arithmetic on any parsed amount must keep the fraction within one unit and of the total's
// sign.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "policy/amount.h"

namespace {

void check(const amount_t &a) {
  if (a.d <= -AMOUNT_FRACTION_UNIT || a.d >= AMOUNT_FRACTION_UNIT) abort();
  if ((a.i > 0 && a.d < 0) || (a.i < 0 && a.d > 0)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  amount_t parsed{}, exact{};
  const int rc = amount_parseptr(&parsed, text.c_str());
  check(parsed);
  if (amount_parse_exact(&exact, slice_t{static_cast<uint32_t>(size), text.data()}) == 0) {
    if (rc != 0 || exact.i != parsed.i || exact.d != parsed.d) abort();
  }
  amount_t sum = parsed;
  amount_add(&sum, &parsed);
  check(sum);
  amount_t product{};
  amount_multiply(&parsed, static_cast<int>(size) - 7, &product);
  check(product);
  amount_neg(&product);
  check(product);
  return 0;
}
