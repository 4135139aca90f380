// config_reader: the reader of every line-oriented file of the system (server.cfg, number maps,
// retry schemes, user lists, access lists, routing files ...).
//
// The reader finds the file (relative names are taken from KIVDIR), splits it into lines, cuts
// comments unless asked not to, strips trailing white space, skips empty lines and hands each other
// line with its physical row number (from 1) to the caller's callback. The first line the callback
// rejects (non-zero result) stops the read; it is reported with its row and file on standard error
// and in the log, with password values and URL user information masked while password hiding is on.
//
// A reader keeps no state between calls apart from its members; a shared reader is used under its
// owner's lock. config_read and config_read_with_row use a reader on the stack.
#ifndef KIV_CONFIG_CONFIGREADER_H
#define KIV_CONFIG_CONFIGREADER_H

#include "base/text/slice.h"
#include "base/vbuftype.h"

#define CONFIG_READER_KEEP_HASH 1    // text from "#" on is kept (the callback handles comments)
#define CONFIG_READER_MISSING_OK 2   // a file that cannot be opened is not an error
#define CONFIG_READER_SECRET_LINES 4 // a rejected line is reported by its row only (files that
                                     // hold passwords in their own format, such as user lists)

// The callback may change the line but must copy what it keeps: the reader reuses it.
typedef int (*config_readline_t)(void *ctx, vbuf_t *line);
typedef int (*config_readline_with_row_t)(void *ctx, vbuf_t *line, int row);

typedef struct config_reader_s {
  int flags;
  config_readline_t linereader;
  config_readline_with_row_t linereader_with_row;
} config_reader_t;

void config_reader_init(config_reader_t *reader, config_readline_t linereader, int flags);
void config_reader_init_with_row(config_reader_t *reader, config_readline_with_row_t linereader,
                                 int flags);

// Read the file. Returns 0 at end of file (also for an empty name or a null reader, and for a
// missing file with CONFIG_READER_MISSING_OK), -1 for a missing file or one that opens but cannot
// be read (a directory), or the result of the callback that rejected a line.
int config_reader_read(const config_reader_t *reader, slice_t filename, void *ctx);

// Read with a temporary reader of flags 0.
int config_read(slice_t filename, void *ctx, config_readline_t linereader);
int config_read_with_row(slice_t filename, void *ctx, config_readline_with_row_t linereader);

// The path of a file name as the readers see it: the name itself when it begins with "/", else
// KIVDIR, "/" and the name. The result replaces out's value.
void config_full_path(slice_t filename, vbuf_t *out);

#endif  // KIV_CONFIG_CONFIGREADER_H
