// logformat: a fast formatter for the common conversions of log lines (private to base/log*.cc).
//
// Handles %%, %c, %s, %.*s and the integer conversions d i u x X with the length modifiers
// l, ll and z, without flags, width or precision otherwise; the output is the same as
// vsnprintf's. Anything else makes it decline, and the caller formats with vsnprintf.
#ifndef KIV_BASE_LOGFORMAT_H
#define KIV_BASE_LOGFORMAT_H

#include <stdarg.h>
#include <stddef.h>

// Format into buf (cap bytes, NUL-terminated). Returns the length, or -1 when the format has a
// conversion it does not handle or the text does not fit; ap is then unusable, so pass a copy.
int log_format_fast(char *buf, size_t cap, const char *format, va_list ap);

#endif  // KIV_BASE_LOGFORMAT_H
