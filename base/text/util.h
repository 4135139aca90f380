// Small utilities shared by many modules: GSM 03.40 relative validity periods, the UCP/CIMD2 frame
// checksum, hexadecimal and URL-form decoding, PDU dumps, the base and spool directories, and the
// command-line and file helpers of the programs.
//
// kivdir and spooldir are set once at start-up, before worker threads run, and only read after.
#ifndef KIV_BASE_UTIL_H
#define KIV_BASE_UTIL_H

#include <stdio.h>

#include "base/vbuftype.h"

typedef struct dynconf3_s dynconf3_t;

// ---- validity periods ----

// Seconds of a relative validity-period octet; 0 for a value outside 0-255.
int gsm340_parsevp(int vp);
// The octet for secs, rounding down to the nearest representable period; 0-255.
int gsm340_calcvp(int secs);

// ---- checksum and text decoding ----

// Append the sum modulo 256 of the bytes from offset to the end as two upper-case hex digits.
void append_checksum(vbuf_t *vbuf, int offset);
// Two hexadecimal digits (either case, not validated) to their byte value.
int x2c(const char *text);
// Decode URL form data in place up to the first NUL or len: "+" is a blank, "%" and two hex digits
// that byte; a "%" without both digits before len ends the decoding. Returns the decoded length;
// the text is NUL-terminated there.
int unescape_url(char *text, int len);
// At general level DEBUG or more, log the bytes as hex pairs after the caption (may be null).
void xpdudump(const char *caption, const void *bytes, int len);

// ---- files ----

// unlink, or rmdir for a directory. Returns the last call's result.
int zrt_unlink(const char *path);
// Skip blanks, line ends and comments from "#" to the next "#"; the first other character is put
// back and returned; EOF at the end.
int fskip_space(FILE *fp);
// Skip space, read a decimal number into *value and return the character after it (put back).
// EOF when the file ends before or right after the digits (nothing stored then).
int fget_int(FILE *fp, int *value);

// ---- directories ----

extern char *kivdir;    // the base directory (owned), from kivdir_init
extern char *spooldir;  // the spool directory (owned), from spooldir_init

// A heap copy of the environment's KIVDIR, or "/etc/kiv".
char *kivdir_init(void);
// The spool directory (heap): SPOOLDIR, relative to the base directory unless absolute, else the
// base directory and "/spool"; created with mode 0700 when missing and checked to be writable.
// Null (logged) on failure.
char *spooldir_init(const dynconf3_t *conf);

// ---- command line ----

// Print the invalid-option lines on standard output.
void fail_invalidoption(const char *command, const char *option);
// Exit with status 1 after a message when no argument follows option argv[index].
void checkarg(const char *option, int index, int argc);
// Rows and columns of the terminal on standard output; either pointer may be null. 0 or -1.
int stty_getwinsize(int *rows, int *cols);

#endif  // KIV_BASE_UTIL_H
