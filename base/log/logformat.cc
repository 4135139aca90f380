// logformat: the fast path of log line formatting; see the header for what it handles.
//
// One pass over the format, writing straight into the caller's buffer. Decimal and hexadecimal
// digits have loops of their own so that the divisions are by constants (a multiplication each)
// rather than by a base held in a variable, which costs a hardware division per digit.
#include "base/log/logformat.h"

#include <stdint.h>
#include <string.h>
#include <sys/types.h>

#include "base/text/vbufcodec.h"

namespace {

enum length_t { LEN_INT, LEN_LONG, LEN_LLONG, LEN_SIZE };

// Number of decimal digits of v.
int decimal_width(unsigned long long v) {
  int n = 1;
  for (unsigned long long limit = 10; n < 20 && v >= limit; limit *= 10) n++;
  return n;
}

// The decimal digits of v into the width bytes before end, two at a time from a table.
void put_decimal(char *end, unsigned long long v) {
  static const char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char *p = end;
  while (v >= 100) {
    const char *pair = kPairs + 2 * (v % 100);
    v /= 100;
    *--p = pair[1];
    *--p = pair[0];
  }
  if (v >= 10) {
    *--p = kPairs[2 * v + 1];
    *--p = kPairs[2 * v];
  } else {
    *--p = static_cast<char>('0' + v);
  }
}

int hex_width(unsigned long long v) { return v ? (67 - __builtin_clzll(v)) / 4 : 1; }

void put_hex(char *end, unsigned long long v, bool upper) {
  const char *set = upper ? kHexDigits : kHexDigitsLower;
  char *p = end;
  do {
    *--p = set[v & 0x0F];
    v >>= 4;
  } while (v);
}

// The output: a buffer with room for cap - 1 bytes and the terminator.
struct out_t {
  char *at;
  char *limit;  // the terminator's place

  bool put(const char *s, size_t len) {
    if (len >= static_cast<size_t>(limit - at) + 1) return false;
    // Pieces of a line are short: two overlapping words move them without a call or a loop.
    if (len >= 8 && len <= 16) {
      uint64_t a, b;
      memcpy(&a, s, 8);
      memcpy(&b, s + len - 8, 8);
      memcpy(at, &a, 8);
      memcpy(at + len - 8, &b, 8);
    } else if (len >= 4 && len < 8) {
      uint32_t a, b;
      memcpy(&a, s, 4);
      memcpy(&b, s + len - 4, 4);
      memcpy(at, &a, 4);
      memcpy(at + len - 4, &b, 4);
    } else if (len < 4) {
      for (size_t i = 0; i < len; i++) at[i] = s[i];
    } else {
      memcpy(at, s, len);
    }
    at += len;
    return true;
  }
};

}  // namespace

int log_format_fast(char *buf, size_t cap, const char *format, va_list ap) {
  if (!buf || cap == 0) return -1;
  out_t out{buf, buf + cap - 1};
  const char *p = format;
  for (;;) {
    const char *lit = p;
    p = strchrnul(p, '%');
    if (p > lit && !out.put(lit, static_cast<size_t>(p - lit))) return -1;
    if (!*p) break;
    p++;  // the '%'
    char conv = *p;
    if (conv == '%' || conv == 'c') {
      char c = conv == '%' ? '%' : static_cast<char>(va_arg(ap, int));
      if (!out.put(&c, 1)) return -1;
      p++;
      continue;
    }
    if (conv == 's' || (conv == '.' && p[1] == '*' && p[2] == 's')) {
      int prec = -1;
      if (conv == '.') {
        prec = va_arg(ap, int);
        p += 2;
      }
      const char *s = va_arg(ap, const char *);
      p++;
      if (!s) {
        // glibc prints "(null)", or nothing when the precision is too small for it
        if (prec >= 0 && prec < 6) continue;
        s = "(null)";
      }
      size_t len = prec >= 0 ? strnlen(s, static_cast<size_t>(prec)) : strlen(s);
      if (!out.put(s, len)) return -1;
      continue;
    }
    length_t length = LEN_INT;
    if (*p == 'z') {
      length = LEN_SIZE;
      p++;
    } else if (p[0] == 'l' && p[1] == 'l') {
      length = LEN_LLONG;
      p += 2;
    } else if (*p == 'l') {
      length = LEN_LONG;
      p++;
    }
    conv = *p++;
    bool is_signed = conv == 'd' || conv == 'i';
    bool is_hex = conv == 'x' || conv == 'X';
    if (!is_signed && !is_hex && conv != 'u') return -1;
    unsigned long long v;
    bool negative = false;
    if (is_signed) {
      long long sv;
      switch (length) {
        case LEN_LONG: sv = va_arg(ap, long); break;
        case LEN_LLONG: sv = va_arg(ap, long long); break;
        case LEN_SIZE: sv = va_arg(ap, ssize_t); break;
        default: sv = va_arg(ap, int); break;
      }
      negative = sv < 0;
      v = negative ? 0ULL - static_cast<unsigned long long>(sv) : static_cast<unsigned long long>(sv);
    } else {
      switch (length) {
        case LEN_LONG: v = va_arg(ap, unsigned long); break;
        case LEN_LLONG: v = va_arg(ap, unsigned long long); break;
        case LEN_SIZE: v = va_arg(ap, size_t); break;
        default: v = va_arg(ap, unsigned int); break;
      }
    }
    // Digits go straight into the output, written backwards from their known end: bytes put
    // into a scratch array and then reloaded as words would stall on the store-to-load path.
    int width = is_hex ? hex_width(v) : decimal_width(v);
    size_t len = static_cast<size_t>(width) + (negative ? 1 : 0);
    if (len > static_cast<size_t>(out.limit - out.at)) return -1;
    if (negative) *out.at = '-';
    char *end = out.at + len;
    if (is_hex) {
      put_hex(end, v, conv == 'X');
    } else {
      put_decimal(end, v);
    }
    out.at = end;
  }
  *out.at = 0;
  return static_cast<int>(out.at - buf);
}
