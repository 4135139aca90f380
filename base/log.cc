// log: interim writer. Lines go to <KIVLOGDIR>/general when KIVLOGDIR is set, else to stderr.
#include "base/log.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include <mutex>
#include <string>

// Formats log lines and writes them to one shared stream. The variadic entry points, whether or
// not they take a callback, all end in vxlog, which tests the level, stamps the time and writes
// under g_lock. The same lock covers opening, flushing and closing the stream, so it cannot be
// closed in the middle of a line. The level test reads the calling thread's thread_loglevel, not
// xloglevel.
const char *const levelnames[7] = {"FATAL    ", "CRITICAL ", "ERROR    ", "WARNING  ",
                                   "INFO     ", "DEBUG    ", "DEBUG2   "};

int xloglevel = 4;
thread_local int thread_loglevel = 4;
int cc_loglevel = 4;
int dlr_loglevel = 4;
int sat_loglevel = 4;
int debug_enabled = 0;
int logstdout = 0;
int logyear = 1;
int flushlogs = 0;

namespace {
// Not recursive: code that holds it must not log, since vxlog takes it again.
std::mutex g_lock;
// Null until a file is opened, and again after logserver_free; vxlog then writes to stderr.
FILE *g_fp = nullptr;
bool g_alive = false;
}  // namespace

void log_settings_init(log_settings_t *s) {
  if (!s) return;
  *s = log_settings_t{0, 4, -1, -1, -1, 0, 1, nullptr, nullptr};
}

void logserver_alloc(void) {
  std::lock_guard<std::mutex> g(g_lock);
  const char *dir = getenv("KIVLOGDIR");
  if (dir && *dir) {
    std::string path = std::string(dir) + "/general";
    // A failed open leaves null here, so lines go to stderr and no error is reported.
    g_fp = fopen(path.c_str(), "a");
  }
  g_alive = true;
}

void logserver_free(void) {
  std::lock_guard<std::mutex> g(g_lock);
  if (g_fp) fclose(g_fp);
  g_fp = nullptr;
  g_alive = false;
}

void logserver_initvalues_from(const log_settings_t *s) {
  if (!s) return;
  flushlogs = s->nologserver > 0;
  logyear = s->logyear > 0;
}
void log_setlevels_from(const log_settings_t *s, int fromcmd, int first) {
  if (!s || (fromcmd && first)) return;
  // A positive debug overrides loglevel: debug 1 with loglevel 3 gives 6.
  xloglevel = s->debug > 0 ? 6 : s->loglevel;
}
void log_update_rotate_values_from(const log_settings_t *) {}
int log_parse_rotate_values(const char *, const vbuf_t *, rotate_params_t *) { return 0; }

int getloglevelfromstr(const char *text) {
  if (!text) return -1;
  static const struct { const char *word; int level; } words[] = {
      {"DEBUG2", 6}, {"DEBUG", 5}, {"INFO", 4}, {"WARNING", 3}, {"ERROR", 2}, {"CRITICAL", 1}};
  for (const auto &w : words)
    if (strcmp(text, w.word) == 0) return w.level;
  return 3;
}

void log_enable_flushlogs(void) {}
void logserver_flush(void) {
  std::lock_guard<std::mutex> g(g_lock);
  if (g_fp) fflush(g_fp);
}
void log_capture(void) {}
pbuf_t *log_get_captured(void) { return nullptr; }

int log_gettime(char *buf, time_t *now) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localtime_r(&tv.tv_sec, &tm);
  int n = snprintf(buf, 32, "%04d-%02d-%02d %02d:%02d:%02d.%06ld", tm.tm_year + 1900, tm.tm_mon + 1,
                   tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (long)tv.tv_usec);
  if (now) *now = tv.tv_sec;
  // Counts the terminating NUL: a four-digit year gives 26 characters, so the result is 27.
  return n + 1;
}

// The facility bits are masked off first: flags 0x65 test as level 5, which a thread at level 4
// rejects and one at 5 accepts.
int log_should_log(int flags) { return thread_loglevel >= (flags & XLOG_LEVEL_MASK); }

int log_check_filename(const char *name, int len) {
  if (!name) return -1;
  if (len < 0) len = (int)strlen(name);
  if (len == 0 || name[0] == '.' || memchr(name, '/', len)) return -1;
  return 0;
}

void vxlog(int flags, const char *format, va_list ap) {
  if (!log_should_log(flags)) return;
  char prefix[64];
  log_gettime(prefix, nullptr);
  std::lock_guard<std::mutex> g(g_lock);
  FILE *fp = g_fp ? g_fp : stderr;
  int level = flags & XLOG_LEVEL_MASK;
  // The mask lets through values up to 15 but the table ends at 6, so higher levels print no name.
  fprintf(fp, "%s %s", prefix, level <= 6 ? levelnames[level] : "");
  vfprintf(fp, format, ap);
  fflush(fp);
}

void xlog(int flags, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vxlog(flags, format, ap);
  va_end(ap);
}

void vxlog_cb3(xlog_callback_t cb, void *obj, const vbuf_t *, const rotate_params_t *, int flags,
               const char *format, va_list ap) {
  // A non-zero callback result clears the level bits, so 0x65 becomes 0x60 and passes as level 0
  // for a thread level of 0 or more; the line then carries the name of level 0.
  if (cb && cb(obj, flags)) flags = (flags & XLOG_FAC_MASK);
  vxlog(flags, format, ap);
}

void xlog_cb(xlog_callback_t cb, void *obj, const rotate_params_t *params, int flags,
             const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vxlog_cb3(cb, obj, nullptr, params, flags, format, ap);
  va_end(ap);
}
void xlog_cb2(xlog_callback_t cb, void *obj, const char *, int flags, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vxlog_cb3(cb, obj, nullptr, nullptr, flags, format, ap);
  va_end(ap);
}
void xlog_cb3(xlog_callback_t cb, void *obj, const vbuf_t *name, const rotate_params_t *params,
              int flags, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vxlog_cb3(cb, obj, name, params, flags, format, ap);
  va_end(ap);
}
void xlog_group(const vbuf_t *, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vxlog(XLOG_FATAL, format, ap);
  va_end(ap);
}
void xlog_throttle(const vbuf_t *, int, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vxlog(XLOG_FATAL, format, ap);
  va_end(ap);
}
void xlog_http(const char *, int, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vxlog(XLOG_FATAL, format, ap);
  va_end(ap);
}
void xlog_eei_named(const vbuf_t *, int client_loglevel, int level, const char *format, ...) {
  // The client's own level decides here; level 0 is then passed on so that a thread level of 0 or
  // more does not filter the line again.
  if (client_loglevel < level) return;
  va_list ap;
  va_start(ap, format);
  vxlog(XLOG_FATAL, format, ap);
  va_end(ap);
}
void xlogconnector(int, const char *, const rotate_params_t *, const char *text, time_t) {
  // The text goes in as an argument, not as the format, so percent signs in it are printed
  // unchanged.
  xlog(XLOG_FATAL, "%s", text);
}
