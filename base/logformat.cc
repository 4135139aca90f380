// logformat: the fast path of log line formatting; see the header for what it handles.
#include "base/logformat.h"

#include <stdint.h>
#include <string.h>
#include <sys/types.h>

namespace {

// Formats a log line for a small set of printf conversions, returning -1 for other conversions or
// when the text does not fit. Literal text and converted arguments go through one append step that
// checks the room left. The NUL is written only on success, so after -1 buf may hold an
// unterminated part of the line and ap may be partly consumed.
enum length_t { LEN_INT, LEN_LONG, LEN_LLONG, LEN_SIZE };

// Digits of v in base 10 or 16 into the end of tmp; returns the start.
char *digits(char *end, unsigned long long v, int base, bool upper) {
  const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char *p = end;
  // The body runs before the test so that 0 yields one digit.
  do {
    *--p = set[v % base];
    v /= base;
  } while (v);
  return p;
}

}  // namespace

int log_format_fast(char *buf, size_t cap, const char *format, va_list ap) {
  if (!buf || cap == 0) return -1;
  size_t n = 0;
  auto put = [&](const char *s, size_t len) {
    // Using >= keeps a byte for the NUL: with cap 8, seven characters fit and an eighth fails.
    if (n + len >= cap) return false;
    memcpy(buf + n, s, len);
    n += len;
    return true;
  };
  const char *p = format;
  while (*p) {
    const char *pct = strchr(p, '%');
    size_t lit = pct ? (size_t)(pct - p) : strlen(p);
    if (!put(p, lit)) return -1;
    if (!pct) break;
    p = pct + 1;
    if (*p == '%') {
      if (!put("%", 1)) return -1;
      p++;
      continue;
    }
    if (*p == 'c') {
      char c = (char)va_arg(ap, int);
      if (!put(&c, 1)) return -1;
      p++;
      continue;
    }
    if (*p == 's' || (p[0] == '.' && p[1] == '*' && p[2] == 's')) {
      int prec = -1;
      if (*p == '.') {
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
      // With a precision, at most prec bytes are read, so s need not be terminated; a negative one
      // counts as none.
      size_t len = prec >= 0 ? strnlen(s, (size_t)prec) : strlen(s);
      if (!put(s, len)) return -1;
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
    char conv = *p++;
    // strchr also finds the terminating NUL, hence the separate test of conv. Flags and widths, as
    // in %5d, end here too.
    if (!conv || !strchr("diuxX", conv)) return -1;
    bool is_signed = conv == 'd' || conv == 'i';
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
      // Subtracting as unsigned keeps the most negative value correct, since its magnitude does
      // not fit a long long.
      v = negative ? 0ULL - (unsigned long long)sv : (unsigned long long)sv;
    } else {
      switch (length) {
        case LEN_LONG: v = va_arg(ap, unsigned long); break;
        case LEN_LLONG: v = va_arg(ap, unsigned long long); break;
        case LEN_SIZE: v = va_arg(ap, size_t); break;
        default: v = va_arg(ap, unsigned int); break;
      }
    }
    // The longest 64-bit decimal has 20 digits, which leaves room for the sign.
    char tmp[24];
    char *end = tmp + sizeof tmp;
    char *start = digits(end, v, (conv == 'x' || conv == 'X') ? 16 : 10, conv == 'X');
    if (negative) *--start = '-';
    if (!put(start, (size_t)(end - start))) return -1;
  }
  buf[n] = 0;
  return (int)n;
}
