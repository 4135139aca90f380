// String helpers: bounded case conversion, trimming and splitting, wildcards, hexadecimal
// encoding and decoding, the hexadecimal field writer and quoted-printable.
//
// Copies into a caller's buffer never write more than the size the caller gives, terminator
// included; nothing here allocates.
#include "base/text/xstring.h"

#include <ctype.h>
#include <string.h>

#include "base/text/vbuf_codec_tables.h"
#include "base/vbuftype.h"

namespace {

// Turns NUL-terminated strings and byte arrays into trimmed, split, case-converted, hexadecimal or
// quoted-printable form. Case conversion, trimming and xsgetword work out a source range and pass
// it to bounded_copy, which does the cutting and terminating for them. The hexadecimal functions
// take no buffer size and rely on the caller to provide enough room. The quoted-printable pair
// appends to a vbuf, so its results also count what the vbuf already held.
const char kEmpty[1] = {0};

// Copy n bytes of src through conv into dest of destsize; -1 when cut or no room at all.
template <typename Conv>
int bounded_copy(const char *src, size_t n, char *dest, size_t destsize, Conv conv) {
  if (!dest || destsize == 0) return -1;
  // One byte is kept for the terminator: n = 5 with destsize 4 copies 3 bytes, terminates at
  // dest[3] and gives -1. The ascending copy also works when dest is src itself or lies before it
  // in the same buffer.
  size_t fit = n < destsize - 1 ? n : destsize - 1;
  for (size_t i = 0; i < fit; i++) dest[i] = conv(static_cast<unsigned char>(src[i]));
  dest[fit] = 0;
  return fit == n ? static_cast<int>(fit) : -1;
}

char keep(unsigned char c) { return static_cast<char>(c); }
char lower(unsigned char c) { return static_cast<char>(tolower(c)); }
char upper(unsigned char c) { return static_cast<char>(toupper(c)); }

// The cast matters: isspace is defined only for unsigned char values and EOF, and a plain char may
// be negative.
inline bool is_space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

// ---- case, trimming, splitting ----

int xtolower(const char *src, char *dest, size_t destsize) {
  if (!src) src = kEmpty;
  return bounded_copy(src, strlen(src), dest, destsize, lower);
}

int xtoupper(const char *src, char *dest, size_t destsize) {
  if (!src) src = kEmpty;
  return bounded_copy(src, strlen(src), dest, destsize, upper);
}

int xtrim(const char *src, char *dest, size_t destsize) {
  if (!src) src = kEmpty;
  while (is_space(*src)) src++;
  size_t n = strlen(src);
  while (n > 0 && is_space(src[n - 1])) n--;
  return bounded_copy(src, n, dest, destsize, keep);
}

void left_justify(char *str) {
  if (!str) return;
  size_t start = 0;
  while (str[start] == ' ') start++;
  size_t n = strlen(str + start);
  while (n > 0 && str[start + n - 1] == ' ') n--;
  // The ranges overlap, hence memmove. For "  ab " start is 2 and n ends as 2, giving "ab"; for a
  // string of spaces only n is 0 and the result is empty.
  memmove(str, str + start, n);
  str[n] = 0;
}

char *skip_space(const char *str) {
  if (!str) return nullptr;
  while (is_space(*str)) str++;
  return const_cast<char *>(str);
}

// Works on offsets and leaves the text alone: " a b " with [0, 5) gives [1, 4). A range of white
// space only collapses to an empty one at stop, and null text passes both bounds through.
void xstrclean(const char *text, int start, int stop, int *newstart, int *newstop) {
  if (text) {
    while (start < stop && is_space(text[start])) start++;
    while (stop > start && is_space(text[stop - 1])) stop--;
  }
  if (newstart) *newstart = start;
  if (newstop) *newstop = stop;
}

const char *xsgetword(const char *str, int sep, char *buf, size_t bufsize) {
  if (!str || !buf || bufsize == 0) return nullptr;
  const char *hit = strchr(str, sep);
  // strchr finds the terminator when sep is 0, and hit + 1 would then point past the string; treat
  // it as not found.
  if (sep == 0) hit = nullptr;
  size_t n = hit ? static_cast<size_t>(hit - str) : strlen(str);
  bounded_copy(str, n, buf, bufsize, keep);
  // The position depends on the separator, not on how much fitted into buf, so a cut word is still
  // skipped whole. "a," returns a pointer to "" after the word "a", and the next call then returns
  // null.
  return hit ? hit + 1 : nullptr;
}

const char *xsgetword_vbuf(const char *str, int sep, vbuf_t *word) {
  if (!str || !word) return nullptr;
  const char *hit = sep ? strchr(str, sep) : nullptr;
  size_t n = hit ? static_cast<size_t>(hit - str) : strlen(str);
  vbuf_init(word);
  vbuf_append2(word, str, static_cast<int>(n));
  return hit ? hit + 1 : nullptr;
}

int string_ends_with(const char *str, const char *suffix) {
  if (!str || !suffix) return 0;
  size_t ls = strlen(str), lx = strlen(suffix);
  // The length test comes first so that str + ls - lx cannot point before str. An empty suffix
  // matches any non-empty str.
  return lx < ls && memcmp(str + ls - lx, suffix, lx) == 0;
}

// Gives 1 for equality, the reverse of strcmp's convention.
int string_compare(const char *a, const char *b) {
  if (!a || !b) return a == b;
  return strcmp(a, b) == 0;
}

// For null the result is the shared constant kEmpty, which must be neither written to nor freed.
const char *xgetnotnull(const char *str) { return str ? str : kEmpty; }

// ---- wildcards ----

int xstr_iswildcardchar(int c) { return c == '*' || c == '?' || c == '[' || c == ']'; }

int xstr_containswildcard(const char *str) {
  if (!str) return 0;
  // Same characters as in xstr_iswildcardchar; keep the two in step. A lone "]" counts too.
  return strpbrk(str, "*?[]") != nullptr;
}

// ---- hexadecimal ----

int hex_encode2(char *buf, const void *bytes, int n) {
  if (!buf) return 0;
  if (!bytes || n <= 0) {
    buf[0] = 0;
    return 0;
  }
  const unsigned char *in = static_cast<const unsigned char *>(bytes);
  for (int i = 0; i < n; i++) hex_pair(in[i], buf + 2 * i);
  buf[2 * n] = 0;
  return 2 * n;
}

void hex_encode3(char *buf, const void *bytes, int n) {
  if (!buf) return;
  buf[0] = 0;
  if (!bytes || n <= 0) return;
  const unsigned char *in = static_cast<const unsigned char *>(bytes);
  char *p = buf;
  for (int i = 0; i < n; i++) {
    // The space goes before each pair but the first, so n = 2 writes 5 characters and a
    // terminator: 3n bytes in all.
    if (i) *p++ = ' ';
    hex_pair(in[i], p);
    p += 2;
  }
  *p = 0;
}

int hex_decode2(const char *hex, void *out, int n) {
  if (!out || n < 0 || (n & 1)) return 0;
  unsigned char *o = static_cast<unsigned char *>(out);
  if (!hex) {
    o[0] = 0;
    return 0;
  }
  int bytes = n / 2;
  for (int i = 0; i < bytes; i++) {
    int hi = hex_value(static_cast<unsigned char>(hex[2 * i]));
    int lo = hex_value(static_cast<unsigned char>(hex[2 * i + 1]));
    // One bad digit zeroes its own byte only; decoding goes on with the next pair, so the returned
    // count does not reveal it. Use valid_hexmessage beforehand to tell bad input from real zeros.
    o[i] = (hi < 0 || lo < 0) ? 0 : static_cast<unsigned char>(hi << 4 | lo);
  }
  o[bytes] = 0;
  return bytes;
}

int hex_decode(const char *hex, void *out) {
  if (!hex) {
    if (out) static_cast<char *>(out)[0] = 0;
    return 0;
  }
  // The length is taken from the text, so out needs strlen(hex) / 2 + 1 bytes.
  return hex_decode2(hex, out, static_cast<int>(strlen(hex)));
}

int valid_hexmessage(const char *text) {
  if (!text) return 1;
  size_t n = 0;
  for (; text[n]; n++)
    if (!isxdigit(static_cast<unsigned char>(text[n]))) return 0;
  return (n & 1) == 0;
}

char *xitox(int val, char *buf, int width, int fill) {
  if (!buf) return buf;
  int field;
  if (width >= 1) {
    field = width;
    buf[field] = 0;
  } else if (width < 0) {
    field = -width;
  } else {
    field = static_cast<int>(strlen(buf));
  }
  // Going through unsigned keeps the shift well defined for negative values: -1 becomes FFFF.
  unsigned v = static_cast<unsigned>(val) & 0xFFFF;
  int pos = field - 1;
  // Digits are written from the right, and the do loop gives zero one digit. 255 with width 4 and
  // fill '0' becomes "00FF"; 0x1A2B with width 3 becomes "A2B".
  do {
    if (pos < 0) break;  // digits that do not fit are cut from the left
    buf[pos--] = kHexDigits[v & 15];
    v >>= 4;
  } while (v);
  while (pos >= 0) buf[pos--] = static_cast<char>(fill);
  return buf;
}

// ---- quoted-printable ----

int xfromqp(const char *text, vbuf_t *dest, int inheader) {
  // Copies plain characters and resolves "=" sequences, so "a=3Db" appends "a=b". The tests on
  // p[1] and p[2] run in an order that never reads beyond the terminator.
  if (!dest) return 0;
  if (!text) return static_cast<int>(vbuf_length(dest));
  for (const char *p = text; *p;) {
    if (*p == '=') {
      if (p[1] == 0) break;  // "=" at the end ends the text
      if (p[1] == '\r' && p[2] == '\n') {
        p += 3;  // soft line break
      } else if (p[1] == '\r' || p[1] == '\n') {
        p += 2;  // soft line break with a lone CR or LF
      } else if (p[2] == 0) {
        break;  // "=" with a single character after it ends the text
      } else {
        int hi = hex_value(static_cast<unsigned char>(p[1]));
        int lo = hex_value(static_cast<unsigned char>(p[2]));
        // A pair with a non-digit appends a zero byte and still consumes three characters.
        vbuf_appendbyte(dest, (hi < 0 || lo < 0) ? 0 : (hi << 4 | lo));
        p += 3;
      }
      continue;
    }
    // Only a literal "_" becomes a space; "=5F" goes through the branch above and stays an
    // underscore.
    vbuf_appendbyte(dest, (inheader && *p == '_') ? ' ' : *p);
    p++;
  }
  return static_cast<int>(vbuf_length(dest));
}

int xtoqp(const void *bytes, int n, vbuf_t *dest) {
  if (!dest) return 0;
  const unsigned char *in = static_cast<const unsigned char *>(bytes);
  if (!in || n <= 0) return static_cast<int>(vbuf_length(dest));
  vbuf_ensure(dest, n + n / 8 + 8);
  int column = 0;
  int prev = -1;  // no previous byte yet
  for (int i = 0; i < n; i++) {
    unsigned char b = in[i];
    bool control = b < 0x20 && b != '\r' && b != '\n' && b != '\t';
    // A dot is encoded only in the first column, so no output line starts with a bare ".".
    if (control || b == '=' || b > '~' || (b == '.' && column == 0)) {
      char pair[3] = {'=', 0, 0};
      hex_pair(b, pair + 1);
      vbuf_append2(dest, pair, 3);
      column += 3;
      prev = 'a';
    } else if (b == '\n') {
      // A soft break after a trailing blank keeps the blank from ending the line: "a \n" becomes
      // "a =", a line end, then the real line end.
      if (prev == ' ' || prev == '\t') vbuf_append2(dest, "=\r\n", 3);
      if (prev != '\r') vbuf_appendbyte(dest, '\r');
      vbuf_appendbyte(dest, '\n');
      column = 0;
      // A line-feed value in prev means that output is at a line start, which the "From " test
      // below relies on; soft breaks set it too.
      prev = '\n';
    } else if (b == 'F' && prev == '\n' && n - i > 4 && memcmp(in + i + 1, "rom ", 4) == 0) {
      vbuf_append2(dest, "=46rom ", 7);
      i += 4;
      column += 7;
      prev = ' ';
    } else {
      vbuf_appendbyte(dest, b);
      column++;
      prev = b;
    }
    // The longest step from column 72 is a three-character escape, so a line reaches 75 columns,
    // or 76 with the "=" added here.
    if (column > 72) {
      vbuf_append2(dest, "=\r\n", 3);
      column = 0;
      prev = '\n';
    }
  }
  // Text that does not end at a line start is closed with "=", which xfromqp takes as the end of
  // the text.
  if (column != 0) vbuf_appendbyte(dest, '=');
  return static_cast<int>(vbuf_length(dest));
}
