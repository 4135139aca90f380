// Character sets: charcodes, the GSM 7-bit tables, code point readers, simple converters, the
// recoding engine and GSM 7-bit septet packing.
//
// A charcode is the number that labels a text's character set (the CHARCODE option of a message).
// The output encodings a caller accepts are a set of OZM_ENCODING_* bits (message/ozm.h).
//
// The tables are constant; the reverse table unicode_to_gsm is built once by a static constructor
// before main and only read afterwards. Every function keeps its state in its own frame, so all of
// them are reentrant and need no lock.
//
// Bounds: every reader and converter takes the input length and never reads past it; the packing
// functions take the size of their output as well and never write past it.
#ifndef KIV_BASE_GSMCHAR_H
#define KIV_BASE_GSMCHAR_H

#include <stdint.h>

#include "base/vbuftype.h"

// ---- charcodes ----

#define CHARCODE_UNKNOWN 0  // not known; read as ISO-8859-1
#define CHARCODE_GSM 1      // GSM 7-bit, one septet per byte (unpacked)
#define CHARCODE_8BIT 2     // binary data
#define CHARCODE_LATIN1 3   // ISO-8859-1
#define CHARCODE_UCS2 4     // UCS-2 / UTF-16, big-endian unless a byte-order mark says otherwise
#define CHARCODE_NUMERIC 16
#define CHARCODE_UTF8 32

// "UNKNOWN", "GSM-7", "8BIT", "ISO-8859-1", "UCS2", "NUMERIC", "UTF8"; "Unknown" for any other.
const char *charset_name(int charcode);
// A charcode from configuration text: a text that is an integer in full (any C base; "" gives 0)
// is that number, unchecked; otherwise a name without regard to case (UCS2, UCS-2, IA5, GSM7,
// GSM-7, 8BIT, LATIN1, LATIN-1, ISO-8859-1, UTF8, UTF-8). -1 for anything else or null.
int charcode_parse(const char *text);

// ---- GSM 7-bit tables ----
//
// 128 entries indexed by GSM code: a Unicode code point, GSM_NOCHAR, or GSM_ESCAPE at 0x1B.
// National language numbers: 0 default, 1 Turkish, 2 Spanish (single shift only), 3 Portuguese.

#define GSM_NOCHAR (-1)
#define GSM_ESCAPE (-2)
#define GSM_ESC_CODE 0x1B
#define GSM_REVERSE_LIMIT 0x3000  // code points from here have no GSM form in any table

extern const int32_t gsm_to_unicode[128];      // default alphabet
extern const int32_t gsm_to_iso88591_2[128];   // default extension table (no form feed)
extern const int32_t gsm_locking_table_01_turkish[128];
extern const int32_t gsm_locking_table_03_portuguese[128];
extern const int32_t gsm_shift_table_01_turkish[128];  // shift tables: no form feed
extern const int32_t gsm_shift_table_02_spanish[128];
extern const int32_t gsm_shift_table_03_portuguese[128];

// The locking and single shift table of national language 0..3 (default ones for other numbers).
const int32_t *gsm_locking_table(int language);
const int32_t *gsm_shift_table(int language);

// ISO-8859-1 byte to GSM code (0x1B for the nine extension characters, -1 for none), and the second
// code of those escape pairs (-1 elsewhere). 0xA0 maps to the space.
extern const int32_t iso88591_to_gsm[256];
extern const int32_t iso88591_to_gsm2[256];
// The first table restricted to 7-bit ASCII (bytes from 0x80 have no code); used with the second.
extern const int32_t sevenbit_to_gsm[256];

// A code point's code in the locking table (base) and single shift table (secondary) of national
// language 0..3; -1 where the table lacks it.
typedef struct gsmcodes_s {
  int8_t base_codes[4];
  int8_t secondary_codes[4];
} gsmcodes_t;

// One entry per code point below GSM_REVERSE_LIMIT; filled before main.
extern gsmcodes_t unicode_to_gsm[GSM_REVERSE_LIMIT];
// Builds unicode_to_gsm; runs as a static constructor, callable again.
void gsm_tables_init(void);

// The unpacked default-alphabet form of a code point (one code, or 0x1B and the extension code)
// into out[0..1]. Returns the number of codes (1 or 2), 0 when the code point has none.
int gsm_default_form(uint32_t ch, char out[2]);

// ---- code point readers ----

// A reading cursor. swap: 2 byte order not known yet, 0 big-endian, 1 little-endian (UCS-2 only).
typedef struct conv_s {
  int swap;
  const unsigned char *in;
  int pos;
  int len;
} conv_t;

void conv_init(conv_t *conv, const void *bytes, int len);
// The next code point of UTF-8 text; -1 at the end and at a malformed sequence (which ends every
// loop over the reader). Byte-order marks EF BB BF are skipped while more than three bytes remain.
int32_t get_utf8(conv_t *conv);
// The next code point of UCS-2/UTF-16 text with byte-order detection and surrogate pairs (in
// either order); -1 at the end. Unpaired surrogates are dropped.
int32_t get_ucs2(conv_t *conv);

typedef void (*ucs2_func_t)(void *obj, uint32_t ch);
// func(obj, ch) for every code point of UCS-2 text; nothing for null text or function.
void ucs2_foreach(const void *bytes, int len, ucs2_func_t func, void *obj);

// ---- simple converters ----
//
// All append to out and do nothing for a null input or output. replace is the byte written for a
// character that the target lacks (callers pass the space).

// ISO-8859-1 to unpacked GSM codes; carriage returns are dropped.
void conv_iso88591_to_gsm(const void *in, int len, vbuf_t *out, int replace);
// 7-bit ASCII to unpacked GSM codes; bytes from 0x80 become replace; carriage returns dropped.
void conv_7bit_to_gsm(const void *in, int len, vbuf_t *out, int replace);
// UTF-8 to unpacked GSM codes through the ISO-8859-1 tables: code points above 255 become replace.
// Carriage returns are kept. Stops at the first malformed sequence.
void conv_utf8_to_gsm(const void *in, int len, vbuf_t *out, int replace);
// Unpacked GSM codes (default alphabet and extension table) to ISO-8859-1. An escape pair that the
// extension table lacks gives the default character; characters above 255 become replace.
void conv_gsm_to_iso88591(const void *in, int len, vbuf_t *out, int replace);
// UTF-8 to ISO-8859-1; code points above 255 become replace. Stops at a malformed sequence.
void conv_utf8_to_latin1(const void *in, int len, vbuf_t *out, int replace);
// UTF-8 to big-endian UTF-16 (surrogate pairs above U+FFFF, U+FFFD for values beyond U+10FFFF);
// U+FEFF is dropped. Stops at the first malformed sequence.
void conv_utf8_to_ucs2(const void *in, int len, vbuf_t *out);
// Each byte b as 0x00 b.
void conv_latin1_to_ucs2(const void *in, int len, vbuf_t *out);
// UCS-2/UTF-16 to UTF-8.
void conv_ucs2_to_utf8(const void *in, int len, vbuf_t *out);
// UCS-2/UTF-16 to ISO-8859-1: code points below 256 copied; a run of higher ones is dropped, and
// replaced by one space when it follows a copied character.
void conv_ucs2_to_latin1(const void *in, int len, vbuf_t *out);

// ---- recoding ----

// Parameters and results of recode.
typedef struct recode_params_s {
  bool use_national_tables;           // the writer may choose national language tables
  uint8_t locking_table;              // national language of the locking table of GSM input
  uint8_t shift_table;                // national language of the single shift table of GSM input
  uint32_t allowed_output_encodings;  // in: accepted OZM_ENCODING_* bits; out: still possible
  uint8_t nlt_base;                   // out: locking table chosen for GSM output
  uint8_t nlt_secondary;              // out: single shift table chosen for GSM output
} recode_params_t;

// Examine text in src_charcode once and append it to out in the most compact allowed encoding.
// Returns the charcode written: 1 GSM (default, national tables or stripped), 3 ISO-8859-1 (or
// stripped), 4 UTF-16, 32 UTF-8 (plain or JSON-escaped), 2 raw bytes (only when RAW is the only
// encoding allowed), 0 when no allowed encoding is possible (nothing written). -1 for null params.
int recode(const void *text, int len, int src_charcode, vbuf_t *out, recode_params_t *params);

// Convert between charcodes, appending to out. Equal charcodes copy the bytes. Returns the charcode
// written (as recode), or dest_charcode for a copy.
int xstrcharset2(const void *text, int len, int src_charcode, int dest_charcode, vbuf_t *out);
// The same into a new heap vbuf that the caller releases with vbuf_destroy.
vbuf_t *xstrcharset(const void *text, int len, int src_charcode, int dest_charcode);

// Express UCS-2 text in GSM (desired 1) or ISO-8859-1 (desired 3; any other: bytes below 256).
// Returns 0 with *newmsg a heap string (free) of *newlen bytes and *newcharcode = desired, or -1
// with *newmsg null when a character does not fit, the length is odd or an argument is null.
int xstrshrink(const void *msg, int msglen, char **newmsg, int *newlen, int desired_charcode,
               int *newcharcode);

// ---- GSM 7-bit packing ----
//
// Septets go into octets from the least significant bit upward after `align` zero fill bits
// (0..7). Every function refuses an align outside 0..7 and a negative count with -1.

// Pack len septets (low 7 bits of each byte) and append the octets to out as upper-case hex.
// Returns the number of semi-octets that carry bits, ceil((align + 7 len) / 4); -1 for len < 1.
int gsm_encode(const void *septets, vbuf_t *out, int len, int align);
// Pack into out (outsize bytes). Returns the octets written, ceil((align + 7 len) / 8), or -1 when
// they do not fit (nothing written).
int gsm_encode2(const void *septets, void *out, int outsize, int len, int align);
// Unpack msglen septets from hexlen hex digits after align fill bits into out, one per byte, then
// a zero byte. Decodes no more septets than the input holds or out has room for (outsize - 1).
// Returns the septets written (0 for msglen <= 0), -1 for a null or empty out.
int gsm_decode(const char *hextext, int hexlen, char *out, int outsize, int msglen, int align);
// The same from octetlen binary octets.
int gsm_decode2(const void *octets, int octetlen, char *out, int outsize, int msglen, int align);
// The value of two hexadecimal digits (either case) into *value; returns the position after them.
// A character that is not a hex digit counts as 0.
const char *get_octet_val(const char *text, int *value);

#endif  // KIV_BASE_GSMCHAR_H
