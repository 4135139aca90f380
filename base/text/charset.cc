// Charcode names, the code point readers and the simple converters between ISO-8859-1, 7-bit
// ASCII, UTF-8, UCS-2/UTF-16 and unpacked GSM 7-bit.
//
// Every converter reads only the bytes it was given and appends through charset_out_t. No state
// outlives a call, so everything here is reentrant.
#include <stdlib.h>
#include <strings.h>

#include "base/text/charset_impl.h"
#include "base/text/gsmchar.h"
#include "base/text/numparse.h"

namespace {

struct charcode_name_t {
  int charcode;
  const char *name;
};

const charcode_name_t kCharcodeNames[] = {
    {CHARCODE_UNKNOWN, "UNKNOWN"}, {CHARCODE_GSM, "GSM-7"},     {CHARCODE_8BIT, "8BIT"},
    {CHARCODE_LATIN1, "ISO-8859-1"}, {CHARCODE_UCS2, "UCS2"},   {CHARCODE_NUMERIC, "NUMERIC"},
    {CHARCODE_UTF8, "UTF8"},
};

// The names configuration text may use (compared without regard to case).
const charcode_name_t kCharcodeAliases[] = {
    {CHARCODE_UCS2, "UCS2"},         {CHARCODE_UCS2, "UCS-2"},     {CHARCODE_GSM, "IA5"},
    {CHARCODE_GSM, "GSM7"},          {CHARCODE_GSM, "GSM-7"},      {CHARCODE_8BIT, "8BIT"},
    {CHARCODE_LATIN1, "LATIN1"},     {CHARCODE_LATIN1, "LATIN-1"}, {CHARCODE_LATIN1, "ISO-8859-1"},
    {CHARCODE_UTF8, "UTF8"},         {CHARCODE_UTF8, "UTF-8"},
};

inline const unsigned char *bytes_of(const void *p) {
  return static_cast<const unsigned char *>(p);
}

// ISO-8859-1 or 7-bit bytes to GSM through a first-code table and the escape-pair table.
void bytes_to_gsm(const int32_t *table, const void *in, int len, vbuf_t *out, int replace) {
  if (!in || !out) return;
  const unsigned char *p = bytes_of(in);
  charset_out_t w(out);
  for (int pos = 0; pos < len;) {
    int chunk = len - pos < charset_out_t::kSize / 2 ? len - pos : charset_out_t::kSize / 2;
    char8_t *d = w.reserve(2 * chunk);
    for (const unsigned char *s = p + pos, *stop = s + chunk; s < stop; s++) {
      unsigned b = *s;
      if (b == '\r') continue;
      int32_t g = table[b];
      if (g == GSM_ESC_CODE) {
        d[0] = GSM_ESC_CODE;
        d[1] = static_cast<char8_t>(iso88591_to_gsm2[b]);
        d += 2;
      } else {
        *d++ = static_cast<char8_t>(g >= 0 ? g : replace);
      }
    }
    w.commit(d);
    pos += chunk;
  }
}

// One code point below 256 (or replace) as unpacked GSM at d; returns the end.
inline char8_t *put_gsm_latin1(char8_t *d, uint32_t ch, int replace) {
  int32_t g = ch < 256 ? iso88591_to_gsm[ch] : -1;
  if (g == GSM_ESC_CODE) {
    d[0] = GSM_ESC_CODE;
    d[1] = static_cast<char8_t>(iso88591_to_gsm2[ch]);
    return d + 2;
  }
  *d = static_cast<char8_t>(g >= 0 ? g : replace);
  return d + 1;
}

}  // namespace

const char *charset_name(int charcode) {
  for (const auto &entry : kCharcodeNames)
    if (entry.charcode == charcode) return entry.name;
  return "Unknown";
}

int charcode_parse(const char *text) {
  if (!text) return -1;
  size_t len = strlen(text);
  if (len == 0) return 0;  // an empty setting is the charcode 0
  int64_t value = 0;
  int rc = num_parse(text, len, 0, INT64_MIN, INT64_MAX, &value, nullptr);
  if (rc == NUM_OK || rc == NUM_RANGE) return static_cast<int>(value);  // numbers are not checked
  for (const auto &alias : kCharcodeAliases)
    if (strcasecmp(text, alias.name) == 0) return alias.charcode;
  return -1;
}

// ---- readers ----

void conv_init(conv_t *conv, const void *bytes, int len) {
  if (!conv) return;
  conv->swap = 2;
  conv->in = bytes_of(bytes);
  conv->pos = 0;
  conv->len = (bytes && len > 0) ? len : 0;
}

int32_t get_utf8(conv_t *conv) {
  if (!conv || !conv->in) return -1;
  return charset_read_utf8(conv->in, conv->pos, conv->len);
}

int32_t get_ucs2(conv_t *conv) {
  if (!conv || !conv->in) return -1;
  return charset_read_ucs2(conv);
}

void ucs2_foreach(const void *bytes, int len, ucs2_func_t func, void *obj) {
  if (!bytes || !func) return;
  conv_t conv;
  conv_init(&conv, bytes, len);
  for (int32_t ch; (ch = charset_read_ucs2(&conv)) >= 0;) func(obj, static_cast<uint32_t>(ch));
}

// ---- converters ----

void conv_iso88591_to_gsm(const void *in, int len, vbuf_t *out, int replace) {
  bytes_to_gsm(iso88591_to_gsm, in, len, out, replace);
}

void conv_7bit_to_gsm(const void *in, int len, vbuf_t *out, int replace) {
  bytes_to_gsm(sevenbit_to_gsm, in, len, out, replace);
}

void conv_utf8_to_gsm(const void *in, int len, vbuf_t *out, int replace) {
  if (!in || !out) return;
  const unsigned char *p = bytes_of(in);
  charset_out_t w(out);
  int pos = 0;
  while (pos < len) {
    // One- and two-byte forms straight through the table (never more than two codes per input
    // byte), anything else through the reader.
    int chunk = len - pos < charset_out_t::kSize / 2 ? len - pos : charset_out_t::kSize / 2;
    char8_t *d = w.reserve(2 * chunk);
    const unsigned char *s = p + pos, *stop = s + chunk, *end = p + len;
    while (s < stop) {
      if (*s < 0x80) {
        d = put_gsm_latin1(d, *s++, replace);
      } else if (int32_t v = charset_utf8_pair(s, end); v >= 0) {
        d = put_gsm_latin1(d, static_cast<uint32_t>(v), replace);
        s += 2;
      } else {
        break;
      }
    }
    w.commit(d);
    pos = static_cast<int>(s - p);
    if (s >= stop) continue;
    int32_t ch = charset_read_utf8(p, pos, len);
    if (ch < 0) break;
    w.commit(put_gsm_latin1(w.reserve(2), static_cast<uint32_t>(ch), replace));
  }
}

void conv_gsm_to_iso88591(const void *in, int len, vbuf_t *out, int replace) {
  if (!in || !out) return;
  const unsigned char *p = bytes_of(in);
  charset_out_t w(out);
  bool escaped = false;
  for (int i = 0; i < len; i++) {
    unsigned b = p[i];
    if (b >= 0x80) continue;
    int32_t ch;
    if (escaped) {
      escaped = false;
      ch = gsm_to_iso88591_2[b];
      if (ch < 0) ch = gsm_to_unicode[b];
      if (ch == GSM_ESCAPE) ch = ' ';  // escape escape: reserved, shown as a space
    } else if (b == GSM_ESC_CODE) {
      escaped = true;
      continue;
    } else {
      ch = gsm_to_unicode[b];
    }
    w.byte(ch < 256 ? ch : replace);
  }
}

void conv_utf8_to_latin1(const void *in, int len, vbuf_t *out, int replace) {
  if (!in || !out) return;
  const unsigned char *p = bytes_of(in);
  charset_out_t w(out);
  int pos = 0;
  for (int32_t ch; (ch = charset_read_utf8(p, pos, len)) >= 0;) w.byte(ch < 256 ? ch : replace);
}

void conv_utf8_to_ucs2(const void *in, int len, vbuf_t *out) {
  if (!in || !out) return;
  const unsigned char *p = bytes_of(in);
  charset_out_t w(out);
  int pos = 0;
  while (pos < len) {
    // One- and two-byte forms straight into the output buffer (never more than two output bytes
    // per input byte), anything else through the reader.
    int chunk = len - pos < charset_out_t::kSize / 2 ? len - pos : charset_out_t::kSize / 2;
    char8_t *d = w.reserve(2 * chunk);
    const unsigned char *s = p + pos, *stop = s + chunk, *end = p + len;
    while (s < stop) {
      uint32_t c = s[0];
      if (c < 0x80) {
        d[0] = 0;
        d[1] = static_cast<char8_t>(c);
        s += 1;
      } else if (int32_t v = charset_utf8_pair(s, end); v >= 0) {
        d[0] = static_cast<char8_t>(v >> 8);
        d[1] = static_cast<char8_t>(v);
        s += 2;
      } else {
        break;
      }
      d += 2;
    }
    w.commit(d);
    pos = static_cast<int>(s - p);
    if (s >= stop) continue;
    int32_t ch = charset_read_utf8(p, pos, len);
    if (ch < 0) break;
    if (ch != 0xFEFF) w.utf16(static_cast<uint32_t>(ch));
  }
}

void conv_latin1_to_ucs2(const void *in, int len, vbuf_t *out) {
  if (!in || !out) return;
  const unsigned char *p = bytes_of(in);
  charset_out_t w(out);
  for (int i = 0; i < len; i++) w.unit16(p[i]);
}

void conv_ucs2_to_utf8(const void *in, int len, vbuf_t *out) {
  if (!in || !out) return;
  conv_t conv;
  conv_init(&conv, in, len);
  charset_out_t w(out);
  for (int32_t ch; (ch = charset_read_ucs2(&conv)) >= 0;) w.utf8(static_cast<uint32_t>(ch));
}

void conv_ucs2_to_latin1(const void *in, int len, vbuf_t *out) {
  if (!in || !out) return;
  conv_t conv;
  conv_init(&conv, in, len);
  charset_out_t w(out);
  bool copied = false;   // a character has been written
  bool dropped = false;  // a run of higher code points is pending
  for (int32_t ch; (ch = charset_read_ucs2(&conv)) >= 0;) {
    if (ch >= 256) {
      dropped = true;
      continue;
    }
    if (dropped && copied) w.byte(' ');
    dropped = false;
    w.byte(ch);
    copied = true;
  }
  if (dropped && copied) w.byte(' ');
}
