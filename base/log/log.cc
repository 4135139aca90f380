// log: the log calls, the level test, the line prefix, capture and the logger's settings.
//
// A line is formatted once, without any lock, into a stack buffer (a heap buffer for long lines);
// a line that comes complete (the connector event log) is written from the caller's buffer as it
// stands. Its write then holds only its destination's lock, so lines to different files never
// wait for each other and the lines of one file keep the order of their writes (each thread's in
// its own order). The log lock is taken by a line only for what is process-wide: the time-rotation
// check of the first line of a second, a captured line, a thread's first line to a destination,
// the version line after a size rotation. The destinations themselves live in logqueue.cc.
//
// Per line the work is kept to what the line needs: the time stamp up to the second is cached per
// thread and second, the thread tag is made once per thread, the level names come padded, the
// line goes to its stream in one buffered write, and nothing is allocated unless a line outgrows
// the stack buffer. The program's version texts come through a hook its start-up installs.
#include "base/log.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/thread/deadline.h"
#include "base/log/logformat.h"
#include "base/log/logqueue.h"
#include "base/log/profiling.h"
#include "base/text/vbufcodec.h"

const char *const levelnames[7] = {"FATAL    ", "CRITICAL ", "ERROR    ", "WARNING  ",
                                   "INFO     ", "DEBUG    ", "DEBUG2   "};

int xloglevel = 4;
constinit thread_local int thread_loglevel = 4;
int cc_loglevel = 4;
int dlr_loglevel = 4;
int sat_loglevel = 4;
int debug_enabled = 0;
int logstdout = 0;
int logyear = 1;
int flushlogs = 0;

namespace {

void (*g_clock)(time_t *secs, int *usecs) = nullptr;

int load(const int *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }

void read_clock(time_t *secs, int *usecs) {
  if (g_clock) {
    g_clock(secs, usecs);
  } else {
    xgettime2(secs, usecs);
  }
}

const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The time stamp up to the seconds changes once a second: each thread keeps its last one.
struct stamp_cache_t {
  time_t secs = -1;
  int year = -1;
  char text[32];
  int len = 0;
};
thread_local stamp_cache_t t_stamp;

// Time stamp of (secs, usecs) into buf (at least 32 bytes); returns its length.
int format_stamp(char *buf, time_t secs, int usecs) {
  int with_year = load(&logyear);
  if (t_stamp.secs != secs || t_stamp.year != with_year) {
    struct tm tm;
    localtime_r(&secs, &tm);
    if (with_year) {
      t_stamp.len = snprintf(t_stamp.text, sizeof t_stamp.text, "%04d-%02d-%02d %02d:%02d:%02d",
                             tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                             tm.tm_sec);
    } else {
      t_stamp.len = snprintf(t_stamp.text, sizeof t_stamp.text, "%s %2d %02d:%02d:%02d",
                             kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
    t_stamp.secs = secs;
    t_stamp.year = with_year;
  }
  // A fixed-size copy (the cached text is shorter, buf and the cache both hold 32 bytes): moved in
  // registers, with no call for a variable length.
  memcpy(buf, t_stamp.text, 24);
  int len = t_stamp.len;
  buf[len++] = '.';
  unsigned u = (unsigned)usecs % 1000000u;
  for (int i = 5; i >= 0; i--) {
    buf[len + i] = (char)('0' + u % 10);
    u /= 10;
  }
  len += 6;
  buf[len] = 0;
  return len;
}

// "|" + the bytes of pthread_self() in memory order as upper-case hex + "| ", once per thread.
struct thread_tag_t {
  char text[24];
  int len = 0;
};
thread_local thread_tag_t t_tag;

const thread_tag_t &thread_tag() {
  if (t_tag.len == 0) {
    pthread_t self = pthread_self();
    unsigned char bytes[sizeof(pthread_t)];
    memcpy(bytes, &self, sizeof bytes);
    char *p = t_tag.text;
    *p++ = '|';
    for (size_t i = 0; i < sizeof bytes && i < 8; i++) {
      *p++ = kHexDigits[bytes[i] >> 4];
      *p++ = kHexDigits[bytes[i] & 0x0F];
    }
    *p++ = '|';
    *p++ = ' ';
    t_tag.len = (int)(p - t_tag.text);
  }
  return t_tag;
}

// How one call differs from a plain xlog.
enum emit_mode_t {
  EMIT_NORMAL = 0,       // level rules of the general facility, capture, version line
  EMIT_NOCAPTURE = 1,    // nothing is captured
  EMIT_OPEN_INFO = 2,    // opened as an INFO line whatever its level (no debug file switch)
  EMIT_NOVERSION = 4,    // no version line after a size rotation
  EMIT_OWN_PERIOD = 8,   // the queue rotates by time through params (connector event log)
  EMIT_RAW = 16,         // the text is written as it stands, without a prefix
};

// A formatted line: prefix and message in one buffer.
class line_t {
 public:
  line_t() = default;
  line_t(const line_t &) = delete;
  line_t &operator=(const line_t &) = delete;
  ~line_t() {
    if (heap_ != nullptr) free(heap_);
  }

  // Prefix for facility info at (secs, usecs), then the formatted message.
  void build(const log_facility_t *info, int level, time_t secs, int usecs, const char *format,
             va_list ap) {
    int n = 0;
    if (info) {
      n = format_stamp(stack_, secs, usecs);
      stack_[n++] = ' ';
    }
    if (info && info->thread_id) {
      const thread_tag_t &tag = thread_tag();
      memcpy(stack_ + n, tag.text, tag.len);
      n += tag.len;
    }
    if (info && info->level_name && level >= 0 && level <= XLOG_DEBUG2) {
      memcpy(stack_ + n, levelnames[level], 9);
      n += 9;
    }
    prefix_len_ = n;
    va_list copy;
    va_copy(copy, ap);
    int m = log_format_fast(stack_ + n, sizeof stack_ - n, format, copy);
    va_end(copy);
    if (m >= 0) {
      data_ = stack_;
      len_ = n + m;
      return;
    }
    va_copy(copy, ap);
    m = vsnprintf(stack_ + n, sizeof stack_ - n, format, copy);
    va_end(copy);
    if (m < 0) m = 0;
    if ((size_t)(n + m) < sizeof stack_) {
      data_ = stack_;
      len_ = n + m;
      return;
    }
    heap_ = static_cast<char *>(malloc(n + m + 1));
    if (heap_ == nullptr) {  // keep what fitted
      data_ = stack_;
      len_ = sizeof stack_ - 1;
      return;
    }
    memcpy(heap_, stack_, n);
    vsnprintf(heap_ + n, m + 1, format, ap);
    data_ = heap_;
    len_ = n + m;
  }

  const char *data() const { return data_; }
  size_t len() const { return len_; }
  const char *message() const { return data_ + prefix_len_; }

 private:
  char stack_[1024];
  char *heap_ = nullptr;
  const char *data_ = stack_;
  size_t len_ = 0;
  size_t prefix_len_ = 0;
};

// Size rotation parameters of a line: the caller's for connector and PDU lines when they name a
// size or a period, else the global ones.
const rotate_params_t *size_params(int facility, const rotate_params_t *params) {
  if (!params || (params->size == 0 && params->secs == 0)) return nullptr;
  if (facility != XLOG_FAC_CONNECTOR && facility != XLOG_FAC_PDU) return nullptr;
  return params;
}

// The global time rotation, checked by the first line of each second (a later line of the same
// second finds it done without the lock).
__attribute__((noinline)) void check_time_rotation(time_t now) {
  mutex_lock(&log_state.lock);
  if (log_state.alive && now > log_state.rotation_checked.load(std::memory_order_relaxed)) {
    log_rotate_bytime(now);
    log_state.rotation_checked.store(now, std::memory_order_release);
  }
  mutex_unlock(&log_state.lock);
}

// The next line, of whatever second, checks the global time rotation again (its parameters
// changed). REQUIRES: the log lock.
void recheck_time_rotation() { log_state.rotation_checked.store(0, std::memory_order_release); }

__attribute__((noinline)) void capture_line(const char *message) {
  mutex_lock(&log_state.lock);
  if (log_state.savedlogs) {
    char *copy = strdup(message);
    if (copy && pbuf_append(log_state.savedlogs, copy) != 0) free(copy);
  }
  mutex_unlock(&log_state.lock);
}

// "kivd running (version ...)" at the start of a general file a size rotation began.
__attribute__((noinline)) void version_line() {
  mutex_lock(&log_state.lock);
  log_version_func_t version_func = log_state.version_func;
  log_platform_func_t platform_func = log_state.platform_func;
  const char *release = log_state.release;
  mutex_unlock(&log_state.lock);
  if (!version_func || !platform_func) return;
  char version[256];
  slice_t text = version_func(version, release);
  slice_t os = platform_func();
  xlog(XLOG_DEBUG, "kivd running (version %.*s, %.*s)\n", (int)text.len,
       text.ptr ? (const char *)text.ptr : "", (int)os.len, os.ptr ? (const char *)os.ptr : "");
}

// The write of a line made: the time rotation, standard output, capture and the queue.
// data/len is the whole line, message its part after the prefix (what a capture keeps).
// now: the wall second of the line.
void write_line(int level, int facility, const char *name, size_t namelen,
                const rotate_params_t *params, int mode, time_t now, const char *data, size_t len,
                const char *message) {
  if (!log_state.alive.load(std::memory_order_acquire)) return;
  if (now > log_state.rotation_checked.load(std::memory_order_acquire)) check_time_rotation(now);
  if (load(&logstdout)) {  // one call each, so stdio's own lock keeps the line whole
    fwrite(data, 1, len, stdout);
    fflush(stdout);
  }
  if (level <= XLOG_WARNING && !(mode & EMIT_NOCAPTURE) &&
      log_state.capturing.load(std::memory_order_acquire))
    capture_line(message);
  logqueue_t *q = logqueue_find(facility, name, namelen);
  if (!q) return;
  int rotated = 0;
  mutex_lock(&q->lock);
  if (!q->dead) {
    if (mode & EMIT_OWN_PERIOD) {
      rotate_params_t global;
      const rotate_params_t *period = params;
      if (params && params->secs > 0) {
        q->own_period = 1;
      } else {
        global = log_state.global_rotate.load();
        period = &global;
      }
      char stamp[32];
      if (log_update_time_rotation(now, period, stamp, &q->rotated_at))
        logqueue_move_aside(q, stamp, 0);
    } else if (params && params->secs > 0 &&
               (facility == XLOG_FAC_CONNECTOR || facility == XLOG_FAC_PDU)) {
      q->own_period = 1;
    }
    int open_level = (mode & EMIT_OPEN_INFO) ? XLOG_INFO : level;
    if (logqueue_open(q, open_level, now) == 0) {
      logqueue_write(q, (mode & EMIT_OPEN_INFO) ? XLOG_INFO : level, data, len, now);
      rotated = logqueue_rotate_size(q, now, size_params(facility, params));
    }
  }
  mutex_unlock(&q->lock);
  if (rotated && !(mode & EMIT_NOVERSION)) version_line();
}

// The facility a line is written to: DLR and SAT lines go to the general log.
int target_facility(int flags) {
  int facility = flags & XLOG_FAC_MASK;
  return facility == XLOG_FAC_DLR || facility == XLOG_FAC_SAT ? XLOG_FAC_GENERAL : facility;
}

// Steps of writing one line once it passed its decision.
// fixed_now: the wall second to use (0: read the clock).
void emit(int flags, const char *name, size_t namelen, const rotate_params_t *params, int mode,
          time_t fixed_now, const char *format, va_list ap) {
  if (!log_state.alive) return;
  int level = flags & XLOG_LEVEL_MASK;
  int facility = target_facility(flags);
  const log_facility_t *info = log_facility_info(facility);

  time_t now;
  int usecs;
  read_clock(&now, &usecs);
  if (fixed_now > 0) now = fixed_now;
  line_t line;
  line.build((mode & EMIT_RAW) ? nullptr : info, level, now, usecs, format, ap);
  write_line(level, facility, name, namelen, params, mode, now, line.data(), line.len(),
             line.message());
}

// A line that is complete as it stands (EMIT_RAW): written from the caller's buffer, without a
// copy; the clock is read only when no second is given.
void emit_text(int flags, const char *name, size_t namelen, const rotate_params_t *params,
               int mode, time_t fixed_now, const char *text, size_t len) {
  if (!log_state.alive) return;
  time_t now = fixed_now;
  if (now <= 0) {
    int usecs;
    read_clock(&now, &usecs);
  }
  write_line(flags & XLOG_LEVEL_MASK, target_facility(flags), name, namelen, params,
             mode | EMIT_RAW, now, text, len, text);
}

}  // namespace

// ---- decisions ----

int log_should_log(int flags) {
  int level = flags & XLOG_LEVEL_MASK;
  if (level > XLOG_DEBUG2) return 0;
  switch (flags & XLOG_FAC_MASK) {
    case XLOG_FAC_PROFILING:
      if (load(&profiling_enabled)) return 1;
      break;
    case XLOG_FAC_SAT:
      if (load(&sat_loglevel) >= level) return 1;
      break;
    case XLOG_FAC_DLR:
      if (load(&dlr_loglevel) >= level) return 1;
      break;
    default:
      break;
  }
  return thread_loglevel >= level;
}

int getloglevelfromstr(const char *text) {
  if (!text) return -1;
  xlog(XLOG_DEBUG, "Parsing log level `%s'\n", text);
  static const struct {
    const char *word;
    int level;
  } kWords[] = {{"DEBUG2", XLOG_DEBUG2}, {"DEBUG", XLOG_DEBUG}, {"INFO", XLOG_INFO},
                {"WARNING", XLOG_WARNING}, {"ERROR", XLOG_ERROR}, {"CRITICAL", XLOG_CRITICAL}};
  for (const auto &w : kWords)
    if (strcmp(text, w.word) == 0) return w.level;
  return XLOG_WARNING;
}

int log_check_filename(const char *name, int len) {
  if (!name) return -1;
  size_t n = len < 0 ? strlen(name) : (size_t)len;
  if (n > 0 && name[0] == '.') return -1;
  if (memchr(name, '/', n) || memchr(name, 0, n)) return -1;
  return 0;
}

// ---- writing ----

void vxlog(int flags, const char *format, va_list ap) {
  if (!log_should_log(flags)) return;
  emit(flags, nullptr, 0, nullptr, EMIT_NORMAL, 0, format, ap);
}

void(xlog)(int flags, const char *format, ...) {
  if (!log_state.alive || !log_should_log(flags)) return;
  va_list ap;
  va_start(ap, format);
  emit(flags, nullptr, 0, nullptr, EMIT_NORMAL, 0, format, ap);
  va_end(ap);
}

void vxlog_cb3(xlog_callback_t callback, void *obj, const vbuf_t *name,
               const rotate_params_t *params, int flags, const char *format, va_list ap) {
  if (!log_state.alive) return;
  if (!(callback && callback(obj, flags)) && !log_should_log(flags)) return;
  slice_t s = slice_from_vbuf(name);
  emit(flags, s.ptr ? (const char *)s.ptr : "", s.ptr ? s.len : 0, params, EMIT_NORMAL, 0,
       format, ap);
}

void xlog_cb(xlog_callback_t callback, void *obj, const rotate_params_t *params, int flags,
             const char *format, ...) {
  if (!log_state.alive) return;
  if (!(callback && callback(obj, flags)) && !log_should_log(flags)) return;
  va_list ap;
  va_start(ap, format);
  emit(flags, nullptr, 0, params, EMIT_NORMAL, 0, format, ap);
  va_end(ap);
}

void xlog_cb2(xlog_callback_t callback, void *obj, const char *name, int flags, const char *format,
              ...) {
  if (!log_state.alive) return;
  if (!(callback && callback(obj, flags)) && !log_should_log(flags)) return;
  va_list ap;
  va_start(ap, format);
  emit(flags, name ? name : "", name ? strlen(name) : 0, nullptr, EMIT_NORMAL, 0, format, ap);
  va_end(ap);
}

void xlog_cb3(xlog_callback_t callback, void *obj, const vbuf_t *name,
              const rotate_params_t *params, int flags, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vxlog_cb3(callback, obj, name, params, flags, format, ap);
  va_end(ap);
}

void xlog_group(const vbuf_t *name, const char *format, ...) {
  if (!log_state.alive) return;
  slice_t s = slice_from_vbuf(name);
  va_list ap;
  va_start(ap, format);
  emit(XLOG_FAC_GROUP | XLOG_INFO, s.ptr ? (const char *)s.ptr : "", s.ptr ? s.len : 0, nullptr,
       EMIT_NOCAPTURE | EMIT_OPEN_INFO | EMIT_NOVERSION, 0, format, ap);
  va_end(ap);
}

void xlog_throttle(const vbuf_t *name, int level, const char *format, ...) {
  if (!log_state.alive) return;
  slice_t s = slice_from_vbuf(name);
  int facility = (level & 0x20) ? 0xF0 : XLOG_FAC_THROTTLE;
  va_list ap;
  va_start(ap, format);
  emit(facility | (level & XLOG_LEVEL_MASK), s.ptr ? (const char *)s.ptr : "", s.ptr ? s.len : 0,
       nullptr, EMIT_NOVERSION, 0, format, ap);
  va_end(ap);
}

void xlog_http(const char *name, int level, const char *format, ...) {
  if (!log_state.alive) return;
  int facility = (level & 0x10) ? 0xF0 : XLOG_FAC_HTTP;
  va_list ap;
  va_start(ap, format);
  emit(facility | (level & XLOG_LEVEL_MASK), name ? name : "", name ? strlen(name) : 0, nullptr,
       EMIT_NOVERSION, 0, format, ap);
  va_end(ap);
}

void vxlog_eei_named(const vbuf_t *name, int client_loglevel, int level, const char *format,
                     va_list ap) {
  if (!log_state.alive || client_loglevel < level) return;
  slice_t s = slice_from_vbuf(name);
  emit(XLOG_FAC_EEI | (level & XLOG_LEVEL_MASK), s.ptr ? (const char *)s.ptr : "",
       s.ptr ? s.len : 0, nullptr, EMIT_NORMAL | EMIT_NOVERSION, 0, format, ap);
}

void xlog_eei_named(const vbuf_t *name, int client_loglevel, int level, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vxlog_eei_named(name, client_loglevel, level, format, ap);
  va_end(ap);
}

void xlogconnector(int flag, const char *name, const rotate_params_t *params, const char *text,
                   time_t now) {
  if (!log_state.alive || !text) return;
  emit_text(flag & XLOG_FAC_MASK, name ? name : "", name ? strlen(name) : 0, params,
            EMIT_NOCAPTURE | EMIT_OPEN_INFO | EMIT_NOVERSION | EMIT_OWN_PERIOD, now, text,
            strlen(text));
}

void xlogconnector2(int flag, const char *name, const rotate_params_t *params, const char *text,
                    size_t len, time_t now) {
  if (!log_state.alive || !text) return;
  emit_text(flag & XLOG_FAC_MASK, name ? name : "", name ? strlen(name) : 0, params,
            EMIT_NOCAPTURE | EMIT_OPEN_INFO | EMIT_NOVERSION | EMIT_OWN_PERIOD, now, text, len);
}

// ---- lifetime and control ----

void logserver_alloc(void) {
  int saved = xloglevel;
  xloglevel = -999;
  mutex_lock(&log_state.lock);
  const char *dir = getenv("KIVLOGDIR");
  log_state.have_log_dir_env = dir != nullptr;
  log_state.log_dir_env = dir ? dir : "";
  log_state.log_dir.clear();
  time_t now;
  int usecs;
  read_clock(&now, &usecs);
  struct tm tm;
  localtime_r(&now, &tm);
  log_state.gmt_offset.store((int)tm.tm_gmtoff, std::memory_order_relaxed);
  log_state.rotated_at = now + tm.tm_gmtoff;
  recheck_time_rotation();
  log_state.flushlogs_forced.store(1, std::memory_order_relaxed);
  log_state.alive = true;
  mutex_unlock(&log_state.lock);
  xloglevel = saved;
}

void logserver_free(void) {
  mutex_lock(&log_state.lock);
  log_state.alive = false;
  logqueue_free_all();
  log_state.log_dir.clear();
  log_state.log_dir_env.clear();
  log_state.capturing.store(false, std::memory_order_relaxed);
  if (log_state.savedlogs) pbuf_free(log_state.savedlogs);
  log_state.savedlogs = nullptr;
  mutex_unlock(&log_state.lock);
}

void log_settings_init(log_settings_t *s) {
  if (!s) return;
  *s = log_settings_t{0, 4, -1, -1, -1, 0, 1, nullptr, nullptr};
}

void logserver_initvalues_from(const log_settings_t *s) {
  if (!s) return;
  mutex_lock(&log_state.lock);
  log_state.global_rotate.store(rotate_params_t{0, 0, 0});
  recheck_time_rotation();
  __atomic_store_n(&flushlogs, s->nologserver > 0 ? 1 : 0, __ATOMIC_RELAXED);
  __atomic_store_n(&logyear, s->logyear > 0 ? 1 : 0, __ATOMIC_RELAXED);
  mutex_unlock(&log_state.lock);
}

void log_setlevels_from(const log_settings_t *s, int fromcmd, int first) {
  if (!s || (fromcmd && first)) return;
  mutex_lock(&log_state.lock);
  int general = s->debug > 0 ? XLOG_DEBUG2 : s->loglevel;
  xloglevel = general;
  cc_loglevel = s->connector_loglevel >= 0 ? s->connector_loglevel : general;
  __atomic_store_n(&dlr_loglevel, s->dlr_loglevel >= 0 ? s->dlr_loglevel : general,
                   __ATOMIC_RELAXED);
  __atomic_store_n(&sat_loglevel, s->sat_loglevel >= 0 ? s->sat_loglevel : general,
                   __ATOMIC_RELAXED);
  __atomic_store_n(&debug_enabled,
                   general > XLOG_INFO || cc_loglevel > XLOG_INFO || dlr_loglevel > XLOG_INFO ||
                       sat_loglevel > XLOG_INFO,
                   __ATOMIC_RELAXED);
  int levels[4] = {xloglevel, cc_loglevel, dlr_loglevel, sat_loglevel};
  mutex_unlock(&log_state.lock);
  xlog(XLOG_DEBUG, "%s: loglevels %d/%d/%d/%d\n", "log_setlevels", levels[0], levels[1], levels[2],
       levels[3]);
}

void log_set_rotate_params(const rotate_params_t *global, const rotate_params_t *debug) {
  mutex_lock(&log_state.lock);
  if (global) log_state.global_rotate.store(*global);
  if (debug) log_state.debug_rotate.store(*debug);
  recheck_time_rotation();
  mutex_unlock(&log_state.lock);
}

void log_get_rotate_params(rotate_params_t *global, rotate_params_t *debug) {
  mutex_lock(&log_state.lock);
  if (global) *global = log_state.global_rotate.load();
  if (debug) *debug = log_state.debug_rotate.load();
  mutex_unlock(&log_state.lock);
}

void log_enable_flushlogs(void) {
  mutex_lock(&log_state.lock);
  log_state.flushlogs_forced.store(0, std::memory_order_relaxed);
  mutex_unlock(&log_state.lock);
}

void logserver_flush(void) {
  xlog(XLOG_DEBUG, "%s: enter\n", "logserver_flush");
  time_t now;
  int usecs;
  read_clock(&now, &usecs);
  mutex_lock(&log_state.lock);
  if (log_state.alive) logqueue_flush_all(now);
  mutex_unlock(&log_state.lock);
}

void log_capture(void) {
  pbuf_t *fresh = pbuf_create(100, 0, nullptr);
  mutex_lock(&log_state.lock);
  pbuf_t *old = log_state.savedlogs;
  log_state.savedlogs = fresh;
  log_state.capturing.store(fresh != nullptr, std::memory_order_release);
  mutex_unlock(&log_state.lock);
  if (old) pbuf_free(old);
}

pbuf_t *log_get_captured(void) {
  mutex_lock(&log_state.lock);
  pbuf_t *captured = log_state.savedlogs;
  log_state.savedlogs = nullptr;
  log_state.capturing.store(false, std::memory_order_relaxed);
  mutex_unlock(&log_state.lock);
  return captured;
}

int log_gettime(char *buf, time_t *now) {
  time_t secs;
  int usecs;
  read_clock(&secs, &usecs);
  if (now) *now = secs;
  if (!buf) return 0;
  return format_stamp(buf, secs, usecs) + 1;
}

void log_set_version_hook(log_version_func_t version, log_platform_func_t platform,
                          const char *release) {
  mutex_lock(&log_state.lock);
  log_state.version_func = version;
  log_state.platform_func = platform;
  log_state.release = release;
  mutex_unlock(&log_state.lock);
}

void log_set_rotate_walker(log_rotate_walker_t walker) {
  mutex_lock(&log_state.lock);
  log_state.rotate_walker = walker;
  mutex_unlock(&log_state.lock);
}

void log_set_clock(void (*clock)(time_t *secs, int *usecs)) { g_clock = clock; }
