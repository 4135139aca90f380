// The line format of the spool files: one "key: value" line per field, ended by a newline.
//
// Writers append to a buffer and skip empty values; numbers and times are always written, in
// decimal (times as 64-bit seconds since the epoch). Readers take one line (a trailing newline is
// not part of the value) and return 1 when it holds the key, else 0 with *out untouched. Pure
// functions: no state, no lock.
#ifndef KIV_DAEMON_SPOOLLINE_H
#define KIV_DAEMON_SPOOLLINE_H

#include <stdint.h>
#include <time.h>

#include "base/vbuftype.h"

// key ": " value "\n" for length bytes of value (the whole text when length is negative); nothing
// for a null value or length 0.
void persist_appendstring(vbuf_t *buffer, const char *key, const char *value, int length);
// The same for the bytes of value; nothing for an empty or null buffer.
void persist_appendvbuf(vbuf_t *buffer, const char *key, const vbuf_t *value);
// key ": " and the number in decimal, always written.
void persist_appendint(vbuf_t *buffer, const char *key, int64_t value);
void persist_appendtime(vbuf_t *buffer, const char *key, time_t value);

// A line that starts with key and ": ": *out becomes the rest of the line.
int persist_parsestring(const char *line, const char *key, vbuf_t *out);
// A line that starts with key and ":": the one character after the colon is skipped and a number
// read with automatic base ("0x" hexadecimal, a leading "0" octal, else decimal; text after the
// digits ignored). 0 when no digit is read or the number does not fit *out.
int persist_parseint(const char *line, const char *key, int *out);
int persist_parseint64(const char *line, const char *key, int64_t *out);
int persist_parsetime(const char *line, const char *key, time_t *out);

#endif  // KIV_DAEMON_SPOOLLINE_H
