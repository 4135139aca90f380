// Members of a JSON object written one at a time: each helper appends a separator text, the key in
// double quotes, ": " and the value. String values go through the JSON string writer of vbufcodec
// (quote, backslash, control bytes and bytes from 0x80 as escapes); an empty string value writes
// nothing at all. The message text has a writer of its own that leaves bytes from 0x80 as they
// are, so UTF-8 text stays UTF-8.
//
// Stateless: everything appends to caller storage. Key and separator are plain C strings.
#ifndef KIV_WEB_DIALECT_JSON_MEMBERS_H
#define KIV_WEB_DIALECT_JSON_MEMBERS_H

#include "base/text/slice.h"
#include "base/vbuftype.h"

void vbuf_append_json_int(vbuf_t *out, const char *sep, const char *key, long value);
// Only when value > floor.
void vbuf_append_json_int_if_larger_than(vbuf_t *out, const char *sep, const char *key,
                                         long value, long floor);
void vbuf_append_json_string(vbuf_t *out, const char *sep, const char *key, const char *value);
void vbuf_append_json_vbuf(vbuf_t *out, const char *sep, const char *key, const vbuf_t *value);
void vbuf_append_json_slice(vbuf_t *out, const char *sep, const char *key, slice_t value);
// The value as a string of upper-case hexadecimal digits (nothing for an empty value).
void vbuf_append_json_vbuf_hex(vbuf_t *out, const char *sep, const char *key,
                               const vbuf_t *value);
// The message text as it went out (in charcode; escaped: it is JSON string content already, as
// the recoder of a JSON connector writes it, every character from U+0080 as a \u escape): UCS-2
// goes to UTF-8, and every text then has quote, backslash and control bytes escaped and UTF-8
// bytes as they are (the \u escapes from U+0080 of an escaped text turned back into them).
void vbuf_append_json_vbuf_opaque(vbuf_t *out, const char *sep, const char *key,
                                  const vbuf_t *value, int charcode, int escaped);
// The string content of a text with quote, backslash and bytes below 0x20 escaped, bytes from
// 0x80 unchanged (no quotes around it).
void vbuf_append_json_text_raw(vbuf_t *out, slice_t text);
// JSON string content with its \u escapes of U+0080 and above (surrogate pairs joined) written
// as UTF-8 bytes; every other byte and escape as it is.
void vbuf_append_json_unescape_high(vbuf_t *out, slice_t content);

#endif  // KIV_WEB_DIALECT_JSON_MEMBERS_H
