// Encoders and editors over vbuf_t: numbers, hexadecimal, base64, XML, URL-form and JSON escapes,
// UTF-8/UTF-16/GSM 7-bit output, insertion, truncation, dates and durations.
//
// Every operation appends through the vbuf primitives, so the value stays NUL-terminated and is
// marked set when anything is appended; those built on vbuf_append2 honour the length limit.
// A null vbuf gives 0. Results are the new length unless noted. Included by base/vbuftype.h.
#ifndef KIV_BASE_VBUFCODEC_H
#define KIV_BASE_VBUFCODEC_H

#include <stdint.h>
#include <time.h>

#include "base/text/slice.h"

struct vbuf_s;
typedef struct vbuf_s vbuf_t;

// A decimal money amount: integer part and fraction in billionths, both with the amount's sign.
#ifndef KIV_AMOUNT_T_DEFINED
#define KIV_AMOUNT_T_DEFINED
typedef struct amount_s {
  int32_t i;
  int32_t d;
} amount_t;
#endif

// Fills the hexadecimal pair cache; runs as a static constructor, callable again.
void vbuf_init_cache(void);

// ---- numbers ----

// Signed decimal, zero-filled so that sign and digits take at least width characters (width <= 0:
// no fill). -5 with width 3 gives "-05".
int vbuf_appendint0(vbuf_t *vbuf, int64_t val, int width);
int vbuf_appendint(vbuf_t *vbuf, long val);
int vbuf_appendint64(vbuf_t *vbuf, int64_t val);
// Upper-case hexadecimal, zero-filled to at least width digits (at least one digit).
int vbuf_append_int_hex(vbuf_t *vbuf, uint64_t val, int width);
// "1.5", "-0.25": the fraction with trailing zeros removed, no point when it is 0.
int vbuf_appendamount(vbuf_t *vbuf, const amount_t *amount);

// ---- hexadecimal and base64 ----

// The digit of each value 0-15: "0123456789ABCDEF" and "0123456789abcdef".
extern const char kHexDigits[];
extern const char kHexDigitsLower[];

// Value of a hexadecimal digit (either case), -1 for any other byte.
static inline int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
// The same for readers that do not validate: 0 for any other byte.
static inline int hex_nibble(int c) {
  int v = hex_value(c);
  return v < 0 ? 0 : v;
}

// Two upper-case digits per byte. Not limited by maxlen; len 0 does nothing (not even mark set).
int vbuf_appendhex2(vbuf_t *vbuf, const void *bytes, int len);
int vbuf_appendhex(vbuf_t *vbuf, const char *str);  // 0 for a null string
int vbuf_append_vbuf_hex(vbuf_t *vbuf, const vbuf_t *other);
// Base64 (RFC 4648 alphabet, "=" fill). with_newline: CR LF after every 72 output characters.
void vbuf_append_base64(vbuf_t *vbuf, slice_t input, int with_newline);
// Decodes base64 up to the first "=" or the end. White space is skipped between groups of four.
// Characters outside the alphabet decode as 0 bits; callers give it base64 text only.
int vbuf_append_from_base64(vbuf_t *vbuf, slice_t input);

// ---- XML ----
//
// Character rule: " & ' < > become &quot; &amp; &apos; &lt; &gt;; tab, LF, CR and values from 0x80
// become "&#x" hex ";"; 0x20..0x7F are written as they are. Values that XML 1.0 cannot carry at all
// (0x00-0x08, 0x0B, 0x0C, 0x0E-0x1F, surrogates, U+FFFE, U+FFFF) are never written as character
// references (a parser rejects those): each becomes "&#xFFFD;" (the replacement character).
// A caller that must keep such bytes checks xml_safe_slice first and writes the value in hexadecimal.

// True when code point cp may appear in XML 1.0 text.
int xml_char_allowed(uint32_t cp);
// True when every byte, read as an ISO-8859-1 code point, may appear in XML 1.0 text.
int xml_safe_slice(slice_t bytes);
int vbuf_xml_safe(const vbuf_t *vbuf);
// True when the UCS-2/UTF-16 text decodes to code points that XML 1.0 can carry.
int xml_safe_ucs2(const void *bytes, int len);

int vbuf_appendcdata2(vbuf_t *vbuf, const void *bytes, int len);
int vbuf_appendcdata(vbuf_t *vbuf, const char *str);
int vbuf_appendcdatabuf(vbuf_t *vbuf, const vbuf_t *other);
// From UCS-2/UTF-16 text (byte-order mark and surrogate pairs handled).
int vbuf_append_ucs2_cdata2(vbuf_t *vbuf, const void *bytes, int len);

// ---- other escapes ----

// Copy, putting escapechar before escapechar itself, every byte of badchars and every zero byte.
// Source bytes are first cut to the room left under maxlen; escapes then count against it too.
int vbuf_appendescaped2(vbuf_t *vbuf, const void *bytes, int len, int escapechar,
                        const char *badchars);
int vbuf_appendescaped(vbuf_t *vbuf, const char *str, int escapechar, const char *badchars);
// URL-form: space -> "+", letters, digits and "_" kept, everything else "%XX".
int vbuf_appendurldata2(vbuf_t *vbuf, const void *bytes, int len);
int vbuf_appendurldata(vbuf_t *vbuf, const char *str);
int vbuf_append_vbuf_urldata(vbuf_t *vbuf, const vbuf_t *other);
// JSON string content without quotes; bytes are ISO-8859-1 code points.
int vbuf_append_json(vbuf_t *vbuf, slice_t bytes);
int vbuf_append_vbuf_json(vbuf_t *vbuf, const vbuf_t *other);
int vbuf_append_json_from_ucs2(vbuf_t *vbuf, const void *bytes, int len);
int vbuf_append_json_from_ucs2_char(vbuf_t *vbuf, uint32_t ch);
// Copy without carriage returns.
int vbuf_appendstripcr2(vbuf_t *vbuf, slice_t bytes);
// Copy source, replacing every non-overlapping needle (left to right) by replacement.
int vbuf_append_replacing(vbuf_t *vbuf, slice_t source, slice_t needle, slice_t replacement);
int vbuf_appendbuf_replacing(vbuf_t *vbuf, const vbuf_t *source, slice_t needle,
                             slice_t replacement);
// Copy converted with tolower (negative len: strlen). Not limited by maxlen; marks set even for 0.
int vbuf_append_lower(vbuf_t *vbuf, const void *bytes, int len);

// ---- Unicode and GSM output ----

int vbuf_append_utf8(vbuf_t *vbuf, uint32_t ch);  // nothing above U+10FFFF
// Big-endian, a surrogate pair above U+FFFF, and U+FFFD for a value beyond U+10FFFF (which no
// surrogate pair can carry).
void vbuf_append_utf16(vbuf_t *vbuf, uint32_t ch);
// Unpacked GSM 7-bit code (an escape pair for extension characters); nothing for a character that
// has no GSM form, so an unchanged result tells the caller that nothing was appended.
int vbuf_append_gsm7(vbuf_t *vbuf, uint32_t ch);

// ---- editing in place ----

// Insert at the front, cut to the length limit; marks set.
int vbuf_insert2(vbuf_t *vbuf, const void *bytes, int len);
int vbuf_insert(vbuf_t *vbuf, const char *str);
int vbuf_insertbuf(vbuf_t *vbuf, const vbuf_t *other);
// Append n copies of byte, cut to the limit. REQUIRES: vbuf is not null.
int vbuf_memset(vbuf_t *vbuf, int byte, int n);
// Replace the first oldlen bytes by newbuf's value. No limit. REQUIRES: neither is null.
int vbuf_replacehead(vbuf_t *vbuf, int oldlen, const vbuf_t *newbuf);
// Drop the first n bytes; at least the whole length resets the vbuf (unset) and gives 0.
int vbuf_truncatehead(vbuf_t *vbuf, int n);
int vbuf_truncate_prefix(vbuf_t *vbuf, const char *prefix);
// Cut at a position inside the vbuf's own store, unless that would lengthen it.
int vbuf_truncateat(vbuf_t *vbuf, const char *position);
int vbuf_chop(vbuf_t *vbuf, int byte);
int vbuf_chop_all(vbuf_t *vbuf, slice_t set);

// ---- dates and durations ----

// "YYYY-MM-DD" sep "hh:mm:ss".
int vbuf_appendtm(vbuf_t *vbuf, const struct tm *tm, int sep);
// vbuf_appendtm, then "Z" or "+hh:mm" / "-hh:mm" from tm_gmtoff.
int vbuf_appendtm_with_timezone(vbuf_t *vbuf, const struct tm *tm, int sep);
// "1 day, 1 hour, 1 minute, 1 second"; zero parts left out; trailing ", " removed.
int vbuf_append_human_delta_time(vbuf_t *vbuf, int64_t seconds);

#endif
