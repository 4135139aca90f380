// Encoders onto vbuf_t: hexadecimal, base64, XML character data, backslash escapes, URL-form,
// JSON string content, carriage-return stripping, replacing, UTF-8/UTF-16 and GSM 7-bit output.
//
// Block encoders reserve their output size once and then append through the vbuf primitives, so
// the length limit and the NUL terminator are kept by those (except where a row says otherwise).
#include <ctype.h>
#include <string.h>

#include <string>

#include "base/text/charset_impl.h"
#include "base/text/gsmchar.h"
#include "base/text/hexpairs.h"
#include "base/text/vbuf_codec_tables.h"
#include "base/text/vbuf_mem.h"
#include "base/vbuftype.h"

namespace {

// Appends bytes, code points or UCS-2 text to a vbuf in an escaped, encoded or converted form. The
// usual path checks the arguments, sets the input aside if it lies in the output's own store,
// reserves a first amount and appends piece by piece. put_xml_char and put_json_char choose the
// form of one character, and both the byte loops and the UCS-2 loops feed them. vbuf_appendhex2
// and vbuf_append_lower write straight into the store instead, so they reserve the whole output
// and keep length, terminator and VBUF_SET themselves. Appenders returning int normally give the
// vbuf's total length, not the number of bytes added.
inline int cur(const vbuf_t *vbuf) { return static_cast<int>(vbuf->len); }

// The input of an encoder, copied out first when it lies in the output vbuf's own store (which
// moves as the output grows).
class Input {
 public:
  // Build this before reserving room in the output: once the store has moved, the caller's pointer
  // is stale. The copy is made only when the ranges overlap. As p_ may point into copy_, an Input
  // has to stay where it was constructed.
  Input(const vbuf_t *out, const void *bytes, size_t n) : p_(static_cast<const unsigned char *>(bytes)) {
    if (bytes != nullptr && n > 0 && vbuf_mem_in_store(out, bytes)) {
      copy_.assign(static_cast<const char *>(bytes), n);
      p_ = reinterpret_cast<const unsigned char *>(copy_.data());
    }
  }
  const unsigned char *bytes() const { return p_; }
  const char *chars() const { return reinterpret_cast<const char *>(p_); }

 private:
  const unsigned char *p_;
  std::string copy_;
};

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kBase64: the 6-bit value of each alphabet character and -1 for every other byte. It
// is filled during static initialisation and only read afterwards.
struct Base64Decode {
  signed char v[256];
  Base64Decode() {
    memset(v, -1, sizeof v);
    for (int i = 0; i < 64; i++) v[static_cast<unsigned char>(kBase64[i])] = static_cast<signed char>(i);
  }
};
const Base64Decode kBase64Dec;

// UCS-2/UTF-16 text as code points through the character-set reader (byte-order marks,
// surrogate pairs).
struct Ucs2Reader {
  // Callers loop on next() until it returns a negative value, which is why it gives a long and not
  // an unsigned code point.
  conv_t conv;
  Ucs2Reader(const void *bytes, int n) { conv_init(&conv, bytes, n); }
  long next() { return get_ucs2(&conv); }
};

// ---- XML ----

// Writes one code point by the XML character rule.
void put_xml_char(vbuf_t *vbuf, uint32_t cp) {
  switch (cp) {
    case '"': vbuf_append2(vbuf, "&quot;", 6); return;
    case '&': vbuf_append2(vbuf, "&amp;", 5); return;
    case '\'': vbuf_append2(vbuf, "&apos;", 6); return;
    case '<': vbuf_append2(vbuf, "&lt;", 4); return;
    case '>': vbuf_append2(vbuf, "&gt;", 4); return;
    default: break;
  }
  // Tab, line feed and carriage return fall below this range and leave as references, such as
  // "&#xA;", so an XML parser does not normalise them away.
  if (cp >= 0x20 && cp <= 0x7F) {
    vbuf_appendbyte(vbuf, static_cast<int>(cp));
    return;
  }
  // XML 1.0 has no way to carry these, not even as a reference: mark the loss visibly instead.
  if (!xml_char_allowed(cp)) cp = 0xFFFD;
  char ref[16];
  char *end = ref + sizeof ref;
  // The reference is built from its end backwards because the lowest hex digit is found first:
  // 0x20AC gives C, A, 0, 2 and reads "&#x20AC;". At most six digits and four other characters are
  // needed, so 16 bytes are enough.
  char *p = end;
  *--p = ';';
  do {
    *--p = kHexDigits[cp & 15];
    cp >>= 4;
  } while (cp);
  *--p = 'x';
  *--p = '#';
  *--p = '&';
  vbuf_append2(vbuf, p, static_cast<int>(end - p));
}

// ---- JSON ----

void put_json_char(vbuf_t *vbuf, uint32_t cp) {
  // Characters with a two-character JSON escape. JSON allows the slash to be escaped but does not
  // demand it.
  static const struct {
    uint32_t cp;
    char esc;
  } kShort[] = {{'\b', 'b'}, {'\t', 't'}, {'\n', 'n'}, {'\f', 'f'},
                {'\r', 'r'}, {'"', '"'},  {'/', '/'},  {'\\', '\\'}};
  for (const auto &e : kShort) {
    if (e.cp == cp) {
      char two[2] = {'\\', e.esc};
      vbuf_append2(vbuf, two, 2);
      return;
    }
  }
  if (cp >= 0x20 && cp <= 0x7F) {
    vbuf_appendbyte(vbuf, static_cast<int>(cp));
  } else if (cp < 0x20 || cp <= 0xFFFF) {
    char u[6] = {'\\', 'u', kHexDigits[(cp >> 12) & 15], kHexDigits[(cp >> 8) & 15],
                 kHexDigits[(cp >> 4) & 15], kHexDigits[cp & 15]};
    vbuf_append2(vbuf, u, 6);
  } else {
    // Four digits cannot hold a code point above 0xFFFF, so it is written as raw UTF-8, which JSON
    // text permits, and not as a surrogate pair.
    vbuf_append_utf8(vbuf, cp);
  }
}

}  // namespace

// ---- hexadecimal and base64 ----

int vbuf_appendhex2(vbuf_t *vbuf, const void *bytes, int len) {
  if (!vbuf) return 0;
  // This return leaves VBUF_SET as it was, whereas vbuf_append2_full sets the flag even for an
  // empty piece.
  if (!bytes || len <= 0) return cur(vbuf);
  Input src(vbuf, bytes, static_cast<size_t>(len));
  vbuf_ensure(vbuf, 2 * len);
  const unsigned char *in = src.bytes();
  // Taken only after vbuf_ensure, which may move the store. The bytes below bypass the append
  // primitives, so maxlen is not applied to them.
  char *out = vbuf->ptr + vbuf->len;
  for (int i = 0; i < len; i++) memcpy(out + 2 * i, kHexPairs.text[in[i]], 2);
  vbuf->len += 2 * static_cast<uint32_t>(len);
  vbuf->ptr[vbuf->len] = 0;
  vbuf->flags |= VBUF_SET;
  return cur(vbuf);
}

int vbuf_appendhex(vbuf_t *vbuf, const char *str) {
  if (!vbuf || !str) return 0;
  return vbuf_appendhex2(vbuf, str, static_cast<int>(strlen(str)));
}

int vbuf_append_vbuf_hex(vbuf_t *vbuf, const vbuf_t *other) {
  if (!vbuf) return 0;
  // For a null other vbuf_tostring gives null, and the callee then appends nothing.
  return vbuf_appendhex2(vbuf, vbuf_tostring(other), static_cast<int>(vbuf_length(other)));
}

void vbuf_append_base64(vbuf_t *vbuf, slice_t input, int with_newline) {
  if (!vbuf || !input.ptr || input.len == 0) return;
  Input src(vbuf, input.ptr, input.len);
  const unsigned char *in = src.bytes();
  uint32_t n = input.len;
  uint32_t groups = (n + 2) / 3;
  // Four characters for each full group, four for a possible partial one, and two for each line
  // break.
  vbuf_ensure(vbuf, static_cast<int>(4 * (n / 3) + 4 + (with_newline ? 2 * (groups / 18 + 1) : 0)));
  for (uint32_t g = 0, i = 0; i < n; g++, i += 3) {
    // Bytes missing from the last group count as zero bits; the output then shows "=" in their
    // places. "Ma" (0x4D 0x61) gives the values 19, 22 and 4, so "TWE=".
    uint32_t b1 = in[i], b2 = i + 1 < n ? in[i + 1] : 0, b3 = i + 2 < n ? in[i + 2] : 0;
    char out[4] = {kBase64[b1 >> 2], kBase64[(b1 & 3) << 4 | b2 >> 4],
                   i + 1 < n ? kBase64[(b2 & 15) << 2 | b3 >> 6] : '=',
                   i + 2 < n ? kBase64[b3 & 63] : '='};
    vbuf_append2(vbuf, out, 4);
    // A line holds 18 groups, that is 54 input bytes or 72 characters. The break follows each full
    // line, even the last one, but not a shorter final line: 55 bytes give 72 characters, a break
    // and 4 characters.
    if (with_newline && (g + 1) % 18 == 0) vbuf_append2(vbuf, "\r\n", 2);
  }
}

int vbuf_append_from_base64(vbuf_t *vbuf, slice_t input) {
  if (!vbuf) return 0;
  if (!input.ptr || input.len == 0) return cur(vbuf);
  Input src(vbuf, input.ptr, input.len);
  const unsigned char *in = src.bytes();
  uint32_t n = input.len, i = 0;
  // Room for the largest possible result: three bytes per four characters, and three more for a
  // partial group.
  vbuf_ensure(vbuf, static_cast<int>(n / 4 * 3 + 3));
  for (;;) {
    while (i < n && isspace(in[i])) i++;  // white space only where a group begins
    unsigned v[4] = {0, 0, 0, 0};
    int got = 0;
    while (got < 4 && i < n && in[i] != '=') {
      int d = kBase64Dec.v[in[i]];
      // A character outside the alphabet still takes a place in its group, with the value 0.
      v[got++] = d < 0 ? 0 : static_cast<unsigned>(d);
      i++;
    }
    // Four 6-bit values are regrouped into three bytes. "TWE=" gives 19, 22, 4: 19 << 2 | 22 >> 4
    // is 77 ("M") and (22 & 15) << 4 | 4 >> 2 is 97 ("a").
    unsigned char out[3] = {static_cast<unsigned char>(v[0] << 2 | v[1] >> 4),
                            static_cast<unsigned char>((v[1] & 15) << 4 | v[2] >> 2),
                            static_cast<unsigned char>((v[2] & 3) << 6 | v[3])};
    // A group of got characters carries got - 1 whole bytes; a single left-over character has only
    // 6 bits and yields nothing.
    if (got >= 2) vbuf_append2(vbuf, out, got - 1);
    // A group cut short by "=" or by the end of the input is the last, so text after the padding
    // is ignored.
    if (got < 4 || i >= n) break;
  }
  return cur(vbuf);
}

// ---- XML ----

int xml_char_allowed(uint32_t cp) {
  // Of the control characters below 0x20, XML 1.0 allows only tab, line feed and carriage return.
  if (cp < 0x20) return cp == 0x09 || cp == 0x0A || cp == 0x0D;
  // Surrogates are halves of a UTF-16 pair and no characters by themselves.
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  if (cp == 0xFFFE || cp == 0xFFFF) return 0;
  return cp <= 0x10FFFF;
}

// Each byte is tested as a code point of its own, so only control characters below 0x20 can fail;
// bytes from 0x80 up pass, and so does an empty slice.
int xml_safe_slice(slice_t bytes) {
  for (uint32_t i = 0; i < bytes.len; i++)
    if (!xml_char_allowed(static_cast<unsigned char>(bytes.ptr[i]))) return 0;
  return 1;
}

int vbuf_xml_safe(const vbuf_t *vbuf) { return xml_safe_slice(slice_from_vbuf(vbuf)); }

int xml_safe_ucs2(const void *bytes, int len) {
  if (!bytes || len <= 0) return 1;
  Ucs2Reader r(bytes, len);
  for (long cp; (cp = r.next()) >= 0;)
    if (!xml_char_allowed(static_cast<uint32_t>(cp))) return 0;
  return 1;
}

int vbuf_appendcdata2(vbuf_t *vbuf, const void *bytes, int len) {
  if (!vbuf) return 0;
  if (!bytes || len <= 0) return cur(vbuf);
  Input src(vbuf, bytes, static_cast<size_t>(len));
  // Only the minimum of one output byte per input byte; longer escapes make the store grow during
  // the loop.
  vbuf_ensure(vbuf, len);
  const unsigned char *in = src.bytes();
  // Bytes are taken as ISO 8859-1, not decoded as UTF-8: 0xE9 gives "&#xE9;", and a two-byte UTF-8
  // character gives two references.
  for (int i = 0; i < len; i++) put_xml_char(vbuf, in[i]);
  return cur(vbuf);
}

int vbuf_appendcdata(vbuf_t *vbuf, const char *str) {
  if (!vbuf || !str) return vbuf ? cur(vbuf) : 0;
  return vbuf_appendcdata2(vbuf, str, static_cast<int>(strlen(str)));
}

int vbuf_appendcdatabuf(vbuf_t *vbuf, const vbuf_t *other) {
  if (!vbuf) return 0;
  if (!other || !other->ptr) return cur(vbuf);
  return vbuf_appendcdata2(vbuf, other->ptr, static_cast<int>(other->len));
}

int vbuf_append_ucs2_cdata2(vbuf_t *vbuf, const void *bytes, int len) {
  if (!vbuf) return 0;
  if (!bytes || len <= 0) return cur(vbuf);
  Input src(vbuf, bytes, static_cast<size_t>(len));
  // The reader runs over the Input's bytes, since the appends in the loop may move the store that
  // the caller's pointer refers to.
  Ucs2Reader r(src.bytes(), len);
  for (long cp; (cp = r.next()) >= 0;) put_xml_char(vbuf, static_cast<uint32_t>(cp));
  return cur(vbuf);
}

// ---- other escapes ----

int vbuf_appendescaped2(vbuf_t *vbuf, const void *bytes, int len, int escapechar,
                        const char *badchars) {
  if (!vbuf) return 0;
  if (!bytes || len <= 0) return cur(vbuf);
  uint32_t n = static_cast<uint32_t>(len);
  if (vbuf->maxlen) {
    if (vbuf->len >= vbuf->maxlen) return cur(vbuf);
    // Each input byte needs at least one output byte, so input beyond the remaining room could
    // never fit and is neither copied nor reserved for.
    if (n > vbuf->maxlen - vbuf->len) n = vbuf->maxlen - vbuf->len;
  }
  bool bad[256] = {};
  // A zero byte is always escaped; badchars is NUL-terminated and could not name it.
  bad[0] = true;
  // The escape character must be escaped too, or a reader could not tell a literal one from the
  // start of an escape.
  bad[static_cast<unsigned char>(escapechar)] = true;
  if (badchars)
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(badchars); *p; p++) bad[*p] = true;
  Input src(vbuf, bytes, n);
  vbuf_ensure(vbuf, static_cast<int>(n));
  const unsigned char *in = src.bytes();
  for (uint32_t i = 0; i < n; i++) {
    // The byte itself follows unchanged: with a backslash as escape and a double quote in
    // badchars, a"b becomes a\"b.
    if (bad[in[i]]) vbuf_appendbyte(vbuf, escapechar);
    vbuf_appendbyte(vbuf, in[i]);
  }
  return cur(vbuf);
}

int vbuf_appendescaped(vbuf_t *vbuf, const char *str, int escapechar, const char *badchars) {
  if (!vbuf) return 0;
  if (!str) return cur(vbuf);
  return vbuf_appendescaped2(vbuf, str, static_cast<int>(strlen(str)), escapechar, badchars);
}

int vbuf_appendurldata2(vbuf_t *vbuf, const void *bytes, int len) {
  if (!vbuf) return 0;
  if (!bytes || len <= 0) return cur(vbuf);
  Input src(vbuf, bytes, static_cast<size_t>(len));
  vbuf_ensure(vbuf, len);
  const unsigned char *in = src.bytes();
  // Only ASCII letters, digits and the underscore pass unchanged: "a b-c" becomes "a+b%2Dc". The
  // limit of 0x80 is needed because isalnum may accept higher bytes in some locales.
  for (int i = 0; i < len; i++) {
    unsigned char b = in[i];
    if (b == ' ') {
      vbuf_appendbyte(vbuf, '+');
    } else if (isalnum(b) && b < 0x80) {
      vbuf_appendbyte(vbuf, b);
    } else if (b == '_') {
      vbuf_appendbyte(vbuf, b);
    } else {
      char pct[3] = {'%', 0, 0};
      hex_pair(b, pct + 1);
      vbuf_append2(vbuf, pct, 3);
    }
  }
  return cur(vbuf);
}

int vbuf_appendurldata(vbuf_t *vbuf, const char *str) {
  if (!vbuf) return 0;
  if (!str) return cur(vbuf);
  return vbuf_appendurldata2(vbuf, str, static_cast<int>(strlen(str)));
}

int vbuf_append_vbuf_urldata(vbuf_t *vbuf, const vbuf_t *other) {
  if (!vbuf) return 0;
  return vbuf_appendurldata2(vbuf, vbuf_tostring(other), static_cast<int>(vbuf_length(other)));
}

int vbuf_append_json(vbuf_t *vbuf, slice_t bytes) {
  if (!vbuf) return 0;
  if (!bytes.ptr) return cur(vbuf);
  Input src(vbuf, bytes.ptr, bytes.len);
  vbuf_ensure(vbuf, static_cast<int>(bytes.len));
  for (uint32_t i = 0; i < bytes.len; i++) put_json_char(vbuf, src.bytes()[i]);
  return cur(vbuf);
}

int vbuf_append_vbuf_json(vbuf_t *vbuf, const vbuf_t *other) {
  return vbuf_append_json(vbuf, slice_from_vbuf(other));
}

int vbuf_append_json_from_ucs2(vbuf_t *vbuf, const void *bytes, int len) {
  if (!vbuf) return 0;
  if (!bytes || len <= 0) return cur(vbuf);
  Input src(vbuf, bytes, static_cast<size_t>(len));
  Ucs2Reader r(src.bytes(), len);
  for (long cp; (cp = r.next()) >= 0;) put_json_char(vbuf, static_cast<uint32_t>(cp));
  return cur(vbuf);
}

int vbuf_append_json_from_ucs2_char(vbuf_t *vbuf, uint32_t ch) {
  if (!vbuf) return 0;
  put_json_char(vbuf, ch);
  return cur(vbuf);
}

int vbuf_appendstripcr2(vbuf_t *vbuf, slice_t bytes) {
  if (!vbuf) return 0;
  if (!bytes.ptr) return cur(vbuf);
  Input src(vbuf, bytes.ptr, bytes.len);
  const char *in = src.chars();
  uint32_t start = 0;
  // The loop takes one step beyond the input to flush the last piece; the length is compared
  // first, so in[bytes.len] is never read.
  for (uint32_t i = 0; i <= bytes.len; i++) {
    if (i == bytes.len || in[i] == '\r') {
      // Runs between carriage returns are appended whole: "a\r\nb" gives "a" and "\nb". Adjacent
      // carriage returns leave an empty run, which is skipped.
      if (i > start) vbuf_append2(vbuf, in + start, static_cast<int>(i - start));
      start = i + 1;
    }
  }
  return cur(vbuf);
}

int vbuf_append_replacing(vbuf_t *vbuf, slice_t source, slice_t needle, slice_t replacement) {
  if (!vbuf) return 0;
  if (!source.ptr || source.len == 0) return cur(vbuf);
  // An empty needle would be found at every position without moving pos, and the loop below would
  // not end.
  if (!needle.ptr || needle.len == 0) return vbuf_append_slice(vbuf, source);
  // The source may live in this very vbuf: copy it out before the store can move.
  std::string src(source.ptr, source.len);
  // Replacement and needle are copied for the same reason as the source.
  std::string rep(replacement.ptr ? replacement.ptr : "", replacement.ptr ? replacement.len : 0);
  std::string ndl(needle.ptr, needle.len);
  size_t pos = 0;
  for (;;) {
    // The search covers only the copied source, so inserted text is not searched again and matches
    // do not overlap: in "aaa", replacing "aa" by "b" gives "ba".
    size_t hit = src.find(ndl, pos);
    if (hit == std::string::npos) break;
    if (hit > pos) vbuf_append2(vbuf, src.data() + pos, static_cast<int>(hit - pos));
    if (!rep.empty()) vbuf_append2(vbuf, rep.data(), static_cast<int>(rep.size()));
    pos = hit + ndl.size();
  }
  if (pos < src.size()) vbuf_append2(vbuf, src.data() + pos, static_cast<int>(src.size() - pos));
  return cur(vbuf);
}

int vbuf_appendbuf_replacing(vbuf_t *vbuf, const vbuf_t *source, slice_t needle,
                             slice_t replacement) {
  return vbuf_append_replacing(vbuf, slice_from_vbuf(source), needle, replacement);
}

int vbuf_append_lower(vbuf_t *vbuf, const void *bytes, int len) {
  if (!vbuf) return 0;
  if (!bytes) return cur(vbuf);
  const unsigned char *in = static_cast<const unsigned char *>(bytes);
  // A negative length means a NUL-terminated string; it must be resolved before Input and
  // vbuf_ensure use it.
  if (len < 0) len = static_cast<int>(strlen(reinterpret_cast<const char *>(in)));
  Input src(vbuf, bytes, static_cast<size_t>(len));
  in = src.bytes();
  vbuf_ensure(vbuf, len);
  // Valid only after vbuf_ensure, as in vbuf_appendhex2, and likewise written without regard to
  // maxlen.
  char *out = vbuf->ptr + vbuf->len;
  for (int i = 0; i < len; i++) out[i] = static_cast<char>(tolower(in[i]));
  vbuf->len += static_cast<uint32_t>(len);
  vbuf->ptr[vbuf->len] = 0;
  vbuf->flags |= VBUF_SET;
  return cur(vbuf);
}

// ---- Unicode and GSM output ----

// One writer of each form serves these and the character-set converters.
int vbuf_append_utf8(vbuf_t *vbuf, uint32_t ch) {
  if (!vbuf) return 0;
  char8_t b[8];  // 4 are used: the compiler cannot tell the inline copy's 8-byte path is not taken
  // The writer returns the position after its last byte, so the difference is the encoded length.
  int n = static_cast<int>(charset_put_utf8(b, ch) - b);
  return n > 0 ? vbuf_append2(vbuf, b, n) : cur(vbuf);
}

void vbuf_append_utf16(vbuf_t *vbuf, uint32_t ch) {
  if (!vbuf) return;
  char8_t b[8];  // 4 are used: the compiler cannot tell the inline copy's 8-byte path is not taken
  vbuf_append2(vbuf, b, static_cast<int>(charset_put_utf16(b, ch) - b));
}

int vbuf_append_gsm7(vbuf_t *vbuf, uint32_t ch) {
  if (!vbuf) return 0;
  static const struct {
    uint32_t cp;
    uint8_t code;
  } kGreek[] = {{0x0394, 0x10}, {0x03A6, 0x12}, {0x0393, 0x13}, {0x039B, 0x14}, {0x03A9, 0x15},
                {0x03A0, 0x16}, {0x03A8, 0x17}, {0x03A3, 0x18}, {0x0398, 0x19}, {0x039E, 0x1A}};
  if (ch < 256) {
    int32_t first = iso88591_to_gsm[ch];
    // A character without a GSM code is dropped with no substitute, so the output may hold fewer
    // characters than the input.
    if (first < 0) return cur(vbuf);
    // The first table gives the escape code for characters of the extension table; their second
    // code comes from iso88591_to_gsm2. Each code takes a whole byte here, as nothing is packed
    // into 7 bits.
    if (first == GSM_ESC_CODE) {
      unsigned char pair[2] = {GSM_ESC_CODE, static_cast<unsigned char>(iso88591_to_gsm2[ch])};
      return vbuf_append2(vbuf, pair, 2);
    }
    return vbuf_appendbyte(vbuf, first);
  }
  // The euro sign lies outside the 256-entry tables and is an extension character: escape, then
  // 0x65.
  if (ch == 0x20AC) return vbuf_append2(vbuf, "\x1B\x65", 2);
  // Greek capitals of the GSM default alphabet, such as 0x03A9 with code 0x15. Any other code
  // point from 256 up is dropped.
  for (const auto &g : kGreek)
    if (g.cp == ch) return vbuf_appendbyte(vbuf, g.code);
  return cur(vbuf);
}
