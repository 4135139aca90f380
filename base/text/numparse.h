// num_parse: the one integer reader behind the number fields of configuration, files, stores and
// SQL results. It reads like strtoll (white space, a sign, digits; base 0 for C notation) but takes
// a counted text, so callers need no terminated copy, and reports range and trailing text apart so
// that each caller keeps its own rule on both. Pure function: no state, no lock.
#ifndef KIV_BASE_NUMPARSE_H
#define KIV_BASE_NUMPARSE_H

#include <stddef.h>
#include <stdint.h>

#define NUM_OK 0         // a number in range, and nothing after it
#define NUM_NONE -1      // no digit where the number should start; *out is 0
#define NUM_RANGE -2     // a number beyond [min, max]; *out is the nearer bound
#define NUM_TRAILING -3  // a number in range with other bytes after it; *out is the number

// Read the integer at the start of text[0..len): leading white space, an optional "+" or "-", then
// digits of base (2 to 36; 0: "0x" or "0X" hexadecimal, a leading 0 octal, else decimal). A null
// text reads as empty. *out and *used are optional; *used receives the bytes up to the end of the
// digits (0 for NUM_NONE). Returns one of the NUM_ results above; NUM_RANGE wins over
// NUM_TRAILING.
int num_parse(const char *text, size_t len, int base, int64_t min, int64_t max, int64_t *out,
              size_t *used);

#endif  // KIV_BASE_NUMPARSE_H
