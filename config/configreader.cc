// The line-file reader: opens a file, cuts and strips each line and hands it to a callback.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "base/log.h"
#include "config/configreader.h"
#include "config/confmask.h"

#include "base/text/util.h"

namespace {

// The kivdir variable wins over the KIVDIR environment variable, and an empty string in either
// counts as not set.
const char *base_directory() {
  if (kivdir != nullptr && kivdir[0] != '\0') return kivdir;
  const char *env = getenv("KIVDIR");
  return env != nullptr && env[0] != '\0' ? env : "/etc/kiv";
}

// The set is fixed, so the result does not depend on the locale, and a char with its high bit set
// needs no cast as it would for isspace.
bool is_trailing_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

struct file_closer {
  void operator()(FILE *fp) const { fclose(fp); }
};

}  // namespace

// out is emptied before the name is copied, so filename must not point into it. With neither
// directory set, "sub/a.cfg" gives "/etc/kiv/sub/a.cfg".
void config_full_path(slice_t filename, vbuf_t *out) {
  if (out == nullptr) return;
  vbuf_init(out);
  if (filename.len > 0 && filename.ptr[0] == '/') {
    vbuf_append_slice(out, filename);
    return;
  }
  vbuf_append(out, base_directory());
  vbuf_appendbyte(out, '/');
  vbuf_append_slice(out, filename);
}

// The other callback is set to null because config_reader_read picks the one to call by testing
// linereader first.
void config_reader_init(config_reader_t *reader, config_readline_t linereader, int flags) {
  if (reader == nullptr) return;
  reader->flags = flags;
  reader->linereader = linereader;
  reader->linereader_with_row = nullptr;
}

void config_reader_init_with_row(config_reader_t *reader, config_readline_with_row_t linereader,
                                 int flags) {
  if (reader == nullptr) return;
  reader->flags = flags;
  reader->linereader = nullptr;
  reader->linereader_with_row = linereader;
}

int config_reader_read(const config_reader_t *reader, slice_t filename, void *ctx) {
  static const char *const op = "config_reader_read";
  if (reader == nullptr || filename.len == 0 || filename.ptr == nullptr) return 0;
  if (reader->linereader == nullptr && reader->linereader_with_row == nullptr) return 0;

  vbuf_t path;
  vbuf_init0(&path);
  config_full_path(filename, &path);
  FILE *raw = fopen(vbuf_tostring(&path), "r");
  if (raw == nullptr) {
    int result = 0;
    // The flag covers every reason fopen can fail, such as denied permission, and then not even a
    // log line is written.
    if ((reader->flags & CONFIG_READER_MISSING_OK) == 0) {
      xlog(XLOG_DEBUG, "%s: Could not load config file '%s'\n", op, vbuf_tostring(&path));
      result = -1;
    }
    vbuf_freeptr(&path);
    return result;
  }
  // From here the file is closed on return, while the vbufs still have to be freed by hand.
  std::unique_ptr<FILE, file_closer> fp(raw);
  xlog(XLOG_DEBUG, "%s: Reading `%s'\n", op, vbuf_tostring(&path));

  vbuf_t line;
  vbuf_init0(&line);
  int row = 0;
  int result = 0;
  while (vbuf_gets(&line, fp.get()) >= 0) {
    // Counted before blank and comment lines are skipped, so the number matches what an editor
    // shows.
    row++;
    // The cut comes before the trim so that blanks in front of a comment go too: "a = 1  # note"
    // becomes "a = 1", and a line with only a comment ends up empty and is skipped.
    if ((reader->flags & CONFIG_READER_KEEP_HASH) == 0) vbuf_cuton(&line, '#');
    uint32_t len = line.len;
    while (len > 0 && is_trailing_space(line.ptr[len - 1])) len--;
    if (len == 0) continue;
    line.len = len;
    // The length was lowered directly, so the terminator has to be moved to match it.
    line.ptr[len] = '\0';
    result = reader->linereader != nullptr ? reader->linereader(ctx, &line)
                                           : reader->linereader_with_row(ctx, &line, row);
    // The report shows the line as the callback left it, including any change it made. Its result
    // is returned as it is, so a callback's -1 looks the same to the caller as an unreadable file.
    if (result != 0) {
      vbuf_t shown;
      vbuf_init0(&shown);
      if ((reader->flags & CONFIG_READER_SECRET_LINES) != 0 && conf_hide_passwords())
        vbuf_append(&shown, "***");
      else
        conf_mask_secrets(slice_from_vbuf(&line), &shown);
      fprintf(stderr, "%s: Parse failed on row %d in file %s: `%s'\n", op, row,
              vbuf_tostring(&path), vbuf_tostring(&shown));
      xlog(XLOG_WARNING, "%s: Parse failed on row %d in file %s: `%s'\n", op, row,
           vbuf_tostring(&path), vbuf_tostring(&shown));
      vbuf_freeptr(&shown);
      break;
    }
  }
  // A file that opens but cannot be read (a directory, an I/O error) is not an empty file.
  if (result == 0 && ferror(fp.get())) {
    // Lines read before the error have already reached the callback, so ctx may be partly filled
    // when -1 is returned.
    xlog(XLOG_WARNING, "%s: Could not read config file '%s' (errno=%d)\n", op,
         vbuf_tostring(&path), errno);
    result = -1;
  }
  vbuf_freeptr(&line);
  vbuf_freeptr(&path);
  return result;
}

int config_read(slice_t filename, void *ctx, config_readline_t linereader) {
  config_reader_t reader;
  config_reader_init(&reader, linereader, 0);
  return config_reader_read(&reader, filename, ctx);
}

int config_read_with_row(slice_t filename, void *ctx, config_readline_with_row_t linereader) {
  config_reader_t reader;
  config_reader_init_with_row(&reader, linereader, 0);
  return config_reader_read(&reader, filename, ctx);
}
