// Small utilities (see base/text/util.h).
#include "base/text/util.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/log.h"
#include "base/containers/xmalloc.h"
#include "config/confname.h"
#include "config/dynconf3.h"

// Converts validity periods and text, reads numbers from a stream and settles the working
// directories. The state shared here is the two pointers below, which no function in this group
// assigns: kivdir_init and spooldir_init return heap strings for the caller to store.
// spooldir_init reads kivdir, so the base directory should be set first; while it is null or empty
// the base is worked out again. fget_int builds on fskip_space, and both put the stop character
// back so that calls can be chained.
char *kivdir = nullptr;
char *spooldir = nullptr;

// ---- validity periods ----

int gsm340_parsevp(int vp) {
  if (vp < 0 || vp > 255) return 0;
  // Steps of 5 minutes: 0 is 300 s and 143 is 43200 s (12 hours).
  if (vp <= 143) return (vp + 1) * 300;
  // Half hours on top of 12 hours: 144 is 45000 s, 167 is 86400 s.
  if (vp <= 167) return 43200 + (vp - 143) * 1800;
  // Whole days: 168 is 2 days, 196 is 30 days.
  if (vp <= 196) return (vp - 166) * 86400;
  // Whole weeks: 197 is 5 weeks, 255 is 63 weeks.
  return (vp - 192) * 604800;
}

int gsm340_calcvp(int secs) {
  // Anything below 600 s, negative values included, gives octet 0, which stands for 5 minutes.
  if (secs < 43200) return secs / 300 - 1 > 0 ? secs / 300 - 1 : 0;
  // Half hours up to 24 hours: 167 is the last below the first whole-day value (2 days).
  if (secs < 172800) return secs / 1800 + 119 < 167 ? secs / 1800 + 119 : 167;
  if (secs / 86400 <= 30) return secs / 86400 + 166;
  // Days 31 to 34 hold 4 whole weeks, 4 + 192 = 196, which is the 30-day octet, so the scale joins
  // up without a gap.
  int vp = secs / 604800 + 192;
  return vp < 255 ? vp : 255;  // one octet: 63 weeks is the longest period
}

// ---- checksum and text decoding ----

void append_checksum(vbuf_t *vbuf, int offset) {
  if (vbuf == nullptr) return;
  unsigned sum = 0;
  uint32_t len = vbuf_length(vbuf);
  // The length was read before the digits are added, so they do not count themselves. An offset at
  // or past the end sums nothing and gives "00".
  for (uint32_t i = offset > 0 ? static_cast<uint32_t>(offset) : 0; i < len; i++)
    sum += static_cast<unsigned char>(vbuf->ptr[i]);
  char digits[2] = {kHexDigits[(sum >> 4) & 0xF], kHexDigits[sum & 0xF]};
  vbuf_append2(vbuf, digits, 2);
}

int x2c(const char *text) {
  return hex_nibble(static_cast<unsigned char>(text[0])) << 4 |
         hex_nibble(static_cast<unsigned char>(text[1]));
}

int unescape_url(char *text, int len) {
  if (text == nullptr) return 0;
  int in = 0, out = 0;
  // Decoding in place works because out never overtakes in: an escape reads three bytes and writes
  // one.
  while (in < len && text[in] != '\0') {
    char c = text[in];
    if (c == '%') {
      if (in + 2 >= len || text[in + 1] == '\0' || text[in + 2] == '\0') break;
      text[out++] = static_cast<char>(x2c(text + in + 1));
      in += 3;
      continue;
    }
    // Only a literal plus becomes a blank; "%2B" is written in the branch above and stays a plus.
    text[out++] = c == '+' ? ' ' : c;
    in++;
  }
  // With nothing shortened, out equals len and text[len] lies outside the given range, so it is
  // not written.
  if (out < len) text[out] = '\0';
  return out;
}

void xpdudump(const char *caption, const void *bytes, int len) {
  // The level is tested first so that no dump is built when it would not be logged.
  if (xloglevel < XLOG_DEBUG || len <= 0 || bytes == nullptr) return;
  std::string dump;
  dump.reserve(static_cast<size_t>(len) * 3);
  const unsigned char *p = static_cast<const unsigned char *>(bytes);
  for (int i = 0; i < len; i++) {
    dump += kHexDigits[p[i] >> 4];
    dump += kHexDigits[p[i] & 0xF];
    dump += ' ';
  }
  if (caption != nullptr)
    xlog(XLOG_DEBUG, "%s: %s %s\n", "xpdudump", caption, dump.c_str());
  else
    xlog(XLOG_DEBUG, "%s: %s\n", "xpdudump", dump.c_str());
}

// ---- files ----

int zrt_unlink(const char *path) {
  if (path == nullptr) return -1;
  int rc = unlink(path);
  // Systems differ in the error unlink gives for a directory, and EPERM also occurs for plain
  // files, so stat decides before rmdir is tried.
  if (rc != 0 && (errno == EISDIR || errno == EPERM)) {
    struct stat st;
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) rc = rmdir(path);
  }
  if (rc != 0 && errno != ENOENT)
    xlog(XLOG_DEBUG2, "%s: failed with errno %d trying to unlink `%s'\n", "zrt_unlink", errno,
         path);
  return rc;
}

int fskip_space(FILE *fp) {
  if (fp == nullptr) return EOF;
  int c;
  while ((c = getc(fp)) != EOF) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '#') {
      while ((c = getc(fp)) != EOF && c != '#') {
      }
      if (c == EOF) return EOF;
      continue;
    }
    ungetc(c, fp);
    return c;
  }
  return EOF;
}

int fget_int(FILE *fp, int *value) {
  if (fskip_space(fp) == EOF) return EOF;
  long long v = 0;
  int digits = 0;
  int c;
  while ((c = getc(fp)) != EOF && c >= '0' && c <= '9') {
    // Once past INT_MAX the value stops growing, so it cannot overflow, while the remaining digits
    // are still consumed.
    if (v <= INT_MAX) v = v * 10 + (c - '0');
    digits++;
  }
  if (c == EOF) return EOF;
  ungetc(c, fp);
  // Without digits *value keeps its old content and the return value is the character that stopped
  // the scan.
  if (digits > 0 && value != nullptr) *value = v > INT_MAX ? INT_MAX : static_cast<int>(v);
  return c;
}

// ---- directories ----

char *kivdir_init(void) {
  const char *env = getenv("KIVDIR");
  return xstrdup(env != nullptr ? env : "/etc/kiv");
}

char *spooldir_init(const dynconf3_t *conf) {
  vbuf_t value;
  vbuf_init0(&value);
  if (conf != nullptr)
    dynconf3_get_vbuf(conf, CONF_SPOOLDIR, &value);
  else
    dynconf3_get_current_vbuf(CONF_SPOOLDIR, &value);
  std::string base = kivdir != nullptr ? kivdir : "";
  // The base found here is used for this call only; kivdir stays as it was.
  if (base.empty()) {
    char *k = kivdir_init();
    base = k;
    free(k);
  }
  std::string dir;
  if (vbuf_length(&value) > 0) {
    xlog(XLOG_DEBUG, "%s: Got SPOOLDIR=`%s'\n", "spooldir_init", vbuf_tostring(&value));
    dir = value.ptr[0] == '/' ? std::string(vbuf_tostring(&value))
                              : base + "/" + vbuf_tostring(&value);
  } else {
    dir = base + "/spool";
  }
  vbuf_freeptr(&value);
  xlog(XLOG_DEBUG, "%s: Using spooldir `%s'\n", "spooldir_init", dir.c_str());
  struct stat st;
  // mkdir makes just the last path component, so its parent must exist.
  if (stat(dir.c_str(), &st) != 0 && mkdir(dir.c_str(), 0700) != 0) {
    xlog(XLOG_ERROR, "%s: Can't create the spool directory `%s'\n", "spooldir_init", dir.c_str());
    return nullptr;
  }
  std::string probe = dir + "/testXXXXXX";
  // Creating a real file tests write access; mkstemp replaces the X's in probe, which is why probe
  // names the file to remove.
  int fd = mkstemp(probe.data());
  if (fd < 0) {
    xlog(XLOG_ERROR, "%s: Can't create files in the directory `%s'\n", "spooldir_init",
         dir.c_str());
    return nullptr;
  }
  close(fd);
  unlink(probe.c_str());
  return xstrdup(dir.c_str());
}

// ---- command line ----

void fail_invalidoption(const char *command, const char *option) {
  printf("Invalid option %s\n", option != nullptr ? option : "");
  printf("Run \"%s --help\" for more information on options.\n", command != nullptr ? command : "");
}

void checkarg(const char *option, int index, int argc) {
  if (index + 1 < argc) return;
  printf("Option %s requires an argument.\n", option != nullptr ? option : "");
  fflush(stdout);
  exit(1);
}

int stty_getwinsize(int *rows, int *cols) {
  struct winsize ws;
  // The ioctl fails when standard output is no terminal, and rows and cols are then untouched.
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return -1;
  if (rows != nullptr) *rows = ws.ws_row;
  if (cols != nullptr) *cols = ws.ws_col;
  return 0;
}
