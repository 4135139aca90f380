// Small helpers on NUL-terminated strings and byte arrays: case and trimming into caller buffers,
// splitting, hexadecimal encoding and decoding, quoted-printable, a fixed-width hex field writer and
// a few predicates.
//
// Every helper that copies into a caller's buffer takes the buffer's size and never writes more than
// that many bytes (terminator included); a result that does not fit is cut and still terminated.
// Nothing here allocates except log_xstrndup.
#ifndef KIV_BASE_XSTRING_H
#define KIV_BASE_XSTRING_H

#include <stddef.h>
#include <stdint.h>

struct vbuf_s;
typedef struct vbuf_s vbuf_t;

// ---- case, trimming, splitting ----
// Results: the length written, or -1 when the source did not fit (dest then holds the cut,
// terminated prefix) or dest is null / destsize is 0.

// Copy src into dest converted with tolower; a null src gives an empty dest.
int xtolower(const char *src, char *dest, size_t destsize);
int xtoupper(const char *src, char *dest, size_t destsize);
// Copy src without leading and trailing white space; a null src gives an empty dest.
int xtrim(const char *src, char *dest, size_t destsize);
// Remove leading and trailing spaces (only ' ') in place.
void left_justify(char *str);
// First character that is not white space (or the terminator); null for null.
char *skip_space(const char *str);
// Narrow [start, stop) so that it neither begins nor ends with white space.
void xstrclean(const char *text, int start, int stop, int *newstart, int *newstop);
// Copy the characters before the first sep into buf (cut to bufsize, terminated) and return the
// position after sep; when sep does not occur, copy the whole string and return null.
// Null str or buf (or bufsize 0) gives null.
const char *xsgetword(const char *str, int sep, char *buf, size_t bufsize);
// The same into a vbuf (reset first), without a size limit.
const char *xsgetword_vbuf(const char *str, int sep, vbuf_t *word);
// True when suffix is strictly shorter than str and equals its tail.
int string_ends_with(const char *str, const char *suffix);
// 1 when the two strings are equal, else 0 (null equals only null).
int string_compare(const char *a, const char *b);
// str, or "" for null.
const char *xgetnotnull(const char *str);

// ---- wildcards ----

int xstr_iswildcardchar(int c);               // '*', '?', '[' and ']'
int xstr_containswildcard(const char *str);   // false for null

// ---- hexadecimal (upper case out, either case in) ----

// Two digits per byte into buf, terminated; buf must hold 2n + 1. Returns 2n (0 for a null buf).
int hex_encode2(char *buf, const void *bytes, int n);
// Pairs separated by one space, terminated; buf must hold 3n (or 1 for n 0).
void hex_encode3(char *buf, const void *bytes, int n);
// Decode n digits into out (n / 2 bytes plus a terminator). A pair with a non-digit gives 0.
// An odd n or a null out writes nothing and gives 0.
int hex_decode2(const char *hex, void *out, int n);
int hex_decode(const char *hex, void *out);
// True for an even-length text of hexadecimal digits only (and for null or "").
int valid_hexmessage(const char *text);
// The low 16 bits of val right-aligned in a field of width characters filled with fill on the left
// (width < 0: -width characters, no terminator; 0: the string already in buf). Returns buf.
char *xitox(int val, char *buf, int width, int fill);

// ---- quoted-printable (RFC 2045; inheader: RFC 2047 Q, "_" is a space) ----

// Decode onto dest; returns vbuf_length(dest).
int xfromqp(const char *text, vbuf_t *dest, int inheader);
// Encode n bytes onto dest (lines cut at 72 columns with soft breaks); returns vbuf_length(dest).
int xtoqp(const void *bytes, int n, vbuf_t *dest);

#endif
