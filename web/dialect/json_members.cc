// JSON object members for the JSON dialect: numbers, strings, hexadecimal and the message text.
//
// Stateless: everything appends to caller storage.
#include "web/dialect/json_members.h"

#include <string.h>

#include "base/text/gsmchar.h"
#include "base/text/vbufcodec.h"
#include "base/vbuftype.h"

namespace {

// Writes sep, then the key in quotes with a colon and a blank. The key goes out unescaped, so
// callers must pass one that needs no escaping.
void key_of(vbuf_t *out, const char *sep, const char *key) {
  vbuf_append(out, sep);
  vbuf_appendbyte(out, '"');
  vbuf_append(out, key);
  vbuf_append2(out, "\": ", 3);
}

}  // namespace

void vbuf_append_json_int(vbuf_t *out, const char *sep, const char *key, long value) {
  if (out == nullptr) return;
  key_of(out, sep, key);
  vbuf_appendint(out, value);
}

void vbuf_append_json_int_if_larger_than(vbuf_t *out, const char *sep, const char *key,
                                         long value, long floor) {
  if (value > floor) vbuf_append_json_int(out, sep, key, value);
}

void vbuf_append_json_slice(vbuf_t *out, const char *sep, const char *key, slice_t value) {
  // Checked before the key is written, so an empty value leaves neither a key nor a separator
  // behind.
  if (out == nullptr || value.ptr == nullptr || value.len == 0) return;
  key_of(out, sep, key);
  vbuf_appendbyte(out, '"');
  vbuf_append_json(out, value);
  vbuf_appendbyte(out, '"');
}

void vbuf_append_json_string(vbuf_t *out, const char *sep, const char *key, const char *value) {
  vbuf_append_json_slice(out, sep, key, slice_from_str(value));
}

void vbuf_append_json_vbuf(vbuf_t *out, const char *sep, const char *key, const vbuf_t *value) {
  vbuf_append_json_slice(out, sep, key, slice_from_vbuf(value));
}

void vbuf_append_json_vbuf_hex(vbuf_t *out, const char *sep, const char *key,
                               const vbuf_t *value) {
  if (out == nullptr || vbuf_length(value) == 0) return;
  key_of(out, sep, key);
  vbuf_appendbyte(out, '"');
  vbuf_append_vbuf_hex(out, value);
  vbuf_appendbyte(out, '"');
}

// Copies stretches of ordinary bytes in one piece and breaks them only at a byte that needs an
// escape. For a"b the quote at index 1 flushes a, writes the escape and sets run to 2; the tail b
// follows after the loop.
void vbuf_append_json_text_raw(vbuf_t *out, slice_t text) {
  if (out == nullptr || text.ptr == nullptr) return;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text.ptr);
  uint32_t run = 0;  // start of the bytes not yet written
  for (uint32_t i = 0; i < text.len; i++) {
    // Unsigned, because a signed char from 0x80 up would be negative and pass for a control byte
    // below 0x20.
    const unsigned char b = p[i];
    if (b >= 0x20 && b != '"' && b != '\\') continue;
    if (i > run) vbuf_append2(out, text.ptr + run, static_cast<int>(i - run));
    vbuf_append_json_from_ucs2_char(out, b);
    run = i + 1;
  }
  if (text.len > run) vbuf_append2(out, text.ptr + run, static_cast<int>(text.len - run));
}

namespace {

// The value of the four hexadecimal digits at p, -1 when they are none.
long hex4(const char *p) {
  long v = 0;
  for (int i = 0; i < 4; i++) {
    const int d = hex_value(static_cast<unsigned char>(p[i]));
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

void vbuf_append_json_unescape_high(vbuf_t *out, slice_t content) {
  if (out == nullptr || content.ptr == nullptr) return;
  const char *p = content.ptr, *end = content.ptr + content.len, *run = p;
  while (p < end) {
    if (*p != '\\' || p + 1 >= end) {
      p++;
      continue;
    }
    // An escape takes six bytes, the backslash and u included. Other escapes, short ones and bad
    // digits give -1, which the test against 0x80 below sends to the branch that leaves them
    // alone.
    long cp = p[1] == 'u' && end - p >= 6 ? hex4(p + 2) : -1;
    int used = 6;
    if (cp >= 0xD800 && cp <= 0xDBFF && end - p >= 12 && p[6] == '\\' && p[7] == 'u') {
      const long low = hex4(p + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        used = 12;
      }
    }
    if (cp < 0x80 || (cp >= 0xD800 && cp <= 0xDFFF)) {
      // Stepping over both bytes keeps the second backslash of an escaped backslash from being
      // taken for the start of a new escape.
      p += 2;  // an escape that stays, the escaped byte included
      continue;
    }
    if (p > run) vbuf_append2(out, run, static_cast<int>(p - run));
    vbuf_append_utf8(out, static_cast<uint32_t>(cp));
    p += used;
    run = p;
  }
  if (end > run) vbuf_append2(out, run, static_cast<int>(end - run));
}

void vbuf_append_json_vbuf_opaque(vbuf_t *out, const char *sep, const char *key,
                                  const vbuf_t *value, int charcode, int escaped) {
  if (out == nullptr || vbuf_length(value) == 0) return;
  key_of(out, sep, key);
  vbuf_appendbyte(out, '"');
  // An escaped text is handled first, whatever its charcode, because escaping it again would
  // double its backslashes.
  if (escaped) {
    vbuf_append_json_unescape_high(out, slice_from_vbuf(value));
  } else if (charcode == CHARCODE_UCS2) {
    vbuf_t utf8;
    vbuf_init0(&utf8);
    conv_ucs2_to_utf8(vbuf_notnull(value), static_cast<int>(vbuf_length(value)), &utf8);
    vbuf_append_json_text_raw(out, slice_from_vbuf(&utf8));
    vbuf_freeptr(&utf8);
  } else {
    vbuf_append_json_text_raw(out, slice_from_vbuf(value));
  }
  vbuf_appendbyte(out, '"');
}
