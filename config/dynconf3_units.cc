// The value language of rotation, time-span, flood and pause settings: "<n>[unit][:<m>]", and the
// factors of the time and size unit letters.
#include <ctype.h>
#include <stdint.h>

#include "base/log.h"
#include "config/dynconf3.h"

namespace {

// Turns setting texts into numbers and unit letters into factors. The parser is a state machine
// fed one character at a time; it reports the letter without applying it, because 'm' means 60 to
// the time function and 1048576 to the size function. The caller picks the function and
// multiplies.
enum class rotate_state { start, first, after_unit, before_second, second };

}  // namespace

int dynconf_parse_rotate_values(const char *keyword, const vbuf_t *value, int64_t values[2],
                                int *count, char *unit) {
  static const char *const op = "dynconf_parse_rotate_values";
  const char *text = vbuf_notnull(value);
  uint32_t len = vbuf_length(value);
  const char *name = keyword != nullptr ? keyword : "";
  xlog(XLOG_DEBUG2, "%s: parsing keyword %s: `%s'\n", op, name, text);
  if (values == nullptr) return -1;
  // Cleared before parsing, so a syntax error leaves zeros here, while *count and *unit stay
  // untouched.
  values[0] = 0;
  values[1] = 0;

  rotate_state state = rotate_state::start;
  int numbers = 1;
  char letter = 0;
  uint64_t first = 0;
  int64_t second = 0;
  uint32_t i = 0;
  bool bad = false;
  // The break statements below leave only the switch; bad is what ends the loop.
  for (; i < len && !bad; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (state) {
      case rotate_state::start:
        if (isspace(c)) break;
        if (!isdigit(c)) { bad = true; break; }
        first = c - '0';
        state = rotate_state::first;
        break;
      case rotate_state::first:
        if (isdigit(c)) {
          // A first number that does not fit a signed 64-bit value is refused, not wrapped.
          if (first > (static_cast<uint64_t>(INT64_MAX) - (c - '0')) / 10) { bad = true; break; }
          first = first * 10 + (c - '0');
        } else if (c == ':') {
          numbers = 2;
          state = rotate_state::before_second;
        } else if (isalpha(c) || isspace(c)) {
          // Zero takes no unit: "0" and "0:5" pass, "0M" is refused.
          if (first == 0) { bad = true; break; }
          if (isalpha(c)) letter = static_cast<char>(c);
          state = rotate_state::after_unit;
        } else {
          bad = true;
        }
        break;
      // Only blanks or a colon may follow, so "10M:3" gives 10, 'M' and 3, but "10 M" is refused.
      case rotate_state::after_unit:
        if (c == ':') {
          numbers = 2;
          state = rotate_state::before_second;
        } else if (!isspace(c)) {
          bad = true;
        }
        break;
      case rotate_state::before_second:
        if (isspace(c)) break;
        if (!isdigit(c)) { bad = true; break; }
        second = c - '0';
        state = rotate_state::second;
        break;
      case rotate_state::second:
        if (!isdigit(c) || second > 214748364) { bad = true; break; }
        second = second * 10 + (c - '0');
        break;
    }
  }
  if (bad) {
    // The loop increments i once more after setting bad, hence the step back. For "10x5", i ends
    // at 4 and the message shows "10x***5".
    int at = static_cast<int>(i - 1);
    xlog(XLOG_WARNING, "%s: Syntax error in %s: %.*s***%s\n", op, name, at, text, text + at);
    return -1;
  }
  values[0] = static_cast<int64_t>(first);
  values[1] = second;
  // The count tells "10" (1) from "10:0" (2), whose values are equal.
  if (count != nullptr) *count = numbers;
  if (unit != nullptr) *unit = letter;
  return 0;
}

int dynconf_time_unit(int unit) {
  switch (tolower(unit)) {
    // A text without a letter reports unit 0, which gives factor 1. Either case of a letter works.
    case 0:
    case 's': return 1;
    case 'm': return 60;
    case 'h': return 3600;
    case 'd': return 86400;
    case 'w': return 604800;
    default:
      xlog(XLOG_WARNING, "%s: unknown unit '%c'\n", "dynconf_time_unit", unit);
      return 1;
  }
}

int64_t dynconf_size_unit(int unit) {
  switch (tolower(unit)) {
    case 0: return 1;
    case 'k': return 1024;
    case 'm': return 1048576;
    case 'g': return 1073741824;
    // An unknown letter is logged and counts as factor 1, so the number is taken unscaled.
    default:
      xlog(XLOG_WARNING, "%s: unknown unit '%c'\n", "dynconf_size_unit", unit);
      return 1;
  }
}
