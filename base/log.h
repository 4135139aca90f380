// log: the one logger of every program: levels, facilities, files per facility and name, rotation.
//
// A log call names a level and a facility in one flags word (bits 0-3 the level, bits 4-7 the
// facility), a printf-style format and its arguments. The facility selects the file under the log
// directory ($KIVLOGDIR, else <base dir>/log): "general" and "debug" for the general facility,
// "connector.<name>", "pdu.<name>", "db.<name>" ... for the named ones. The level decides, with the
// calling thread's level and the DLR/SAT/profiling levels, whether the line is written at all.
//
// Line layout: time stamp to the microsecond, a blank, then for most facilities the thread id as
// "|" + 16 upper-case hex digits + "| ", then the level name padded to 9 characters, then the text.
//
// Files are rotated by size (numbered copies .1 .. .count) and by time (copies named with the date
// or time stamp of the period that ended).
//
// Locking: `loglock` (inside log.cc) guards the global settings, the queue table and the rotation
// state; each queue has its own lock for its streams. Lock order: loglock, queue lock, stdio lock.
// A line's write holds only its file's queue lock (loglock once per second, for the time-rotation
// check, and on a thread's first line to a file), so threads writing different files do not wait
// for each other, and the lines of one file are whole and in the order of their writes.
// The logger never reports failure to its callers; calls before logserver_alloc or after
// logserver_free do nothing.
#ifndef KIV_BASE_LOG_H
#define KIV_BASE_LOG_H

#include <stdarg.h>
#include <sys/types.h>
#include <time.h>

#include "base/pbuf.h"
#include "base/vbuftype.h"

// ---- flags word ----

#define XLOG_FATAL 0
#define XLOG_CRITICAL 1
#define XLOG_ERROR 2
#define XLOG_WARNING 3
#define XLOG_INFO 4
#define XLOG_DEBUG 5
#define XLOG_DEBUG2 6

#define XLOG_LEVEL_MASK 0x0F
#define XLOG_FAC_MASK 0xF0

#define XLOG_FAC_GENERAL 0x00
#define XLOG_FAC_CONNECTOR 0x10
#define XLOG_FAC_EEI 0x20
#define XLOG_FAC_PLUGIN 0x40
#define XLOG_FAC_PDU 0x50
#define XLOG_FAC_DLR 0x60
#define XLOG_FAC_PROFILING 0x70
#define XLOG_FAC_SAT 0x80
#define XLOG_FAC_DB 0x90
#define XLOG_FAC_SERVICE 0xA0
#define XLOG_FAC_TANDREL 0xB0
#define XLOG_FAC_GROUP 0xC0
#define XLOG_FAC_THROTTLE 0xD0
#define XLOG_FAC_HTTP 0xE0

// Level names, each exactly 9 characters ("FATAL    " ... "DEBUG2   "), indexed by level 0-6.
extern const char *const levelnames[7];

// ---- shared types ----

// Rotation of a log file. secs: time period (0 = none); size: size limit in bytes (0 = none);
// count: numbered copies that size rotation leaves.
typedef struct rotate_params_s {
  int secs;
  off_t size;
  int count;
} rotate_params_t;

// A caller's own log decision: non-zero writes the line whatever the level test says.
typedef int (*xlog_callback_t)(void *obj, int flags);

// ---- levels and switches (written under the log lock; plain reads are fine for decisions) ----

extern int xloglevel;                   // general level, initially 4
// constinit: a constant initialiser, so readers in other files skip the TLS init wrapper.
extern constinit thread_local int thread_loglevel;  // level of the calling thread, initially 4
extern int cc_loglevel;                 // general connector level
extern int dlr_loglevel;                // level of DLR lines, initially 4
extern int sat_loglevel;                // level of SAT lines, initially 4
extern int debug_enabled;               // general lines also go to the "debug" file
extern int logstdout;                   // every line is also printed on standard output
extern int logyear;                     // time stamps carry the year, initially 1
extern int flushlogs;                   // flush after every line ("NOLOGSERVER")

// The logger's settings as plain values, for programs that have no configuration object;
// log_settings_init gives the defaults of an empty configuration. The daemon reads the same keys
// ("DEBUG", "LOGLEVEL", "CONNECTOR_LOGLEVEL", "DLR_LOGLEVEL", "SAT_LOGLEVEL", "NOLOGSERVER",
// "LOGYEAR", "ROTATELOGS", "ROTATELOGS_DEBUG") through the configuration getters instead.
typedef struct log_settings_s {
  int debug;               // "DEBUG", default 0
  int loglevel;            // "LOGLEVEL", default 4
  int connector_loglevel;  // "CONNECTOR_LOGLEVEL", -1 = unset (takes the general level)
  int dlr_loglevel;        // "DLR_LOGLEVEL", -1 = unset
  int sat_loglevel;        // "SAT_LOGLEVEL", -1 = unset
  int nologserver;         // "NOLOGSERVER", default 0
  int logyear;             // "LOGYEAR", default 1
  const char *rotatelogs;        // "ROTATELOGS", NULL = unset
  const char *rotatelogs_debug;  // "ROTATELOGS_DEBUG", NULL = unset
} log_settings_t;

void log_settings_init(log_settings_t *settings);

typedef struct dynconf3_s dynconf3_t;

// ---- lifetime and control ----
// Each setting has two forms: one reading a configuration object through its getters (null: the
// current configuration) and a *_from form taking log_settings_t. The configuration forms and
// the rotation-value parser live in base/log/logconf.cc, so only programs that use them link the
// configuration library.

// At process start, before any other log call. Takes the log directory from KIVLOGDIR.
void logserver_alloc(void);
// At shutdown: closes and frees every queue.
void logserver_free(void);

// flushlogs = NOLOGSERVER > 0; logyear = LOGYEAR > 0; clears the global rotation.
void logserver_initvalues(const dynconf3_t *conf);
void logserver_initvalues_from(const log_settings_t *settings);
// Levels: the general level is 6 with DEBUG > 0, else LOGLEVEL; CONNECTOR_LOGLEVEL, DLR_LOGLEVEL
// and SAT_LOGLEVEL default to it; debug logging is on when any of them is above INFO.
// Does nothing when both fromcmd and first are set (at start-up the levels given by the command
// line's debug options stay).
void log_setlevels(const dynconf3_t *conf, int fromcmd, int first);
void log_setlevels_from(const log_settings_t *settings, int fromcmd, int first);
// ROTATELOGS (default 1 GiB, 10 copies) into the global rotation; ROTATELOGS_DEBUG (default the
// ROTATELOGS result) into the debug file's, which takes the global parameters when it names a
// period (the debug file has no period of its own).
void log_update_rotate_values(const dynconf3_t *conf);
void log_update_rotate_values_from(const log_settings_t *settings);
// Install rotation parameters directly (programs without a configuration). Null leaves one as is.
void log_set_rotate_params(const rotate_params_t *global, const rotate_params_t *debug);
// The installed rotation parameters (either pointer may be null).
void log_get_rotate_params(rotate_params_t *global, rotate_params_t *debug);

// Parse a rotation value: "<n><time unit>" gives secs (size 0, count kept); "<size>[unit]:<count>"
// gives size and count (secs 0). Returns the number of values (1 or 2), 0 on a syntax error with
// *out unchanged. keyword is used in messages only.
int log_parse_rotate_values(const char *keyword, const vbuf_t *value, rotate_params_t *out);

// Level word to number, exact and case-sensitive: DEBUG2 6, DEBUG 5, INFO 4, WARNING 3, ERROR 2,
// CRITICAL 1, any other word 3 (FATAL too); NULL gives -1.
int getloglevelfromstr(const char *text);

// Ends the start-up phase in which every line is flushed at once.
void log_enable_flushlogs(void);
// Once a second from the main loop: flushes every queue and runs the time rotation.
void logserver_flush(void);

// Capture messages of level WARNING or worse (without prefix) until log_get_captured, which returns
// the array of heap strings (the caller frees it with pbuf_free) and stops capturing.
void log_capture(void);
pbuf_t *log_get_captured(void);

// The time-stamp prefix into buf (at least 32 bytes), NUL-terminated; the wall-clock second into
// *now when now is not NULL. Returns the prefix length plus one.
int log_gettime(char *buf, time_t *now);

// Whether a line with these flags passes the level test.
int log_should_log(int flags);

// A name that may become part of a file name: no "/", not starting with ".", no NUL byte.
// len < 0: strlen. Returns 0 when usable, -1 otherwise (null is not usable).
int log_check_filename(const char *name, int len);

// ---- hooks of the layers above (all optional; set once at start, before threads log) ----

// The program's texts for the line that starts a general file after a size rotation,
// "kivd running (version <version>, <platform>)": version(buf, release) writes the version text
// into a 256-byte buffer and returns it, platform() gives the platform text. The daemon installs
// its own (version_get, version_getos and its release) at start-up, right after logserver_alloc;
// a program that installs none gets no version line. release must stay valid.
typedef slice_t (*log_version_func_t)(char buf[256], const char *release);
typedef slice_t (*log_platform_func_t)(void);
void log_set_version_hook(log_version_func_t version, log_platform_func_t platform,
                          const char *release);
// The time-rotation pass visits the configured plug-ins, database profiles and throttles itself,
// then asks the walker for further configured names whose files rotate with the global period
// (connectors without a period of their own, their PDU and engine logs, groups); it calls
// visit(facility, name, arg) for each.
// Runs under the log lock: the walker must not log.
typedef void (*log_rotate_visit_t)(int facility, const char *name, void *arg);
typedef void (*log_rotate_walker_t)(log_rotate_visit_t visit, void *arg);
void log_set_rotate_walker(log_rotate_walker_t walker);
// Clock of the time stamps and rotation (wall clock plus offset); null restores the default.
// For tests that need a given time of day.
void log_set_clock(void (*clock)(time_t *secs, int *usecs));

// ---- writing ----

#if defined(__GNUC__)
#define XLOG_PRINTF(fmt_ix, arg_ix) __attribute__((format(printf, fmt_ix, arg_ix)))
#else
#define XLOG_PRINTF(fmt_ix, arg_ix)
#endif

void xlog(int flags, const char *format, ...) XLOG_PRINTF(2, 3);
void vxlog(int flags, const char *format, va_list ap) XLOG_PRINTF(2, 0);

// The level test a call of xlog makes before its arguments are evaluated: the calling thread's
// level, and for DLR and SAT lines their own; a profiling line is left to the function. Never
// stricter than log_should_log, which xlog asks again.
static inline int xlog_level_passes(int flags) {
  const int level = flags & XLOG_LEVEL_MASK;
  if (thread_loglevel >= level) return 1;
  switch (flags & XLOG_FAC_MASK) {
    case XLOG_FAC_PROFILING:
      return 1;
    case XLOG_FAC_DLR:
      return __atomic_load_n(&dlr_loglevel, __ATOMIC_RELAXED) >= level;
    case XLOG_FAC_SAT:
      return __atomic_load_n(&sat_loglevel, __ATOMIC_RELAXED) >= level;
    default:
      return 0;
  }
}

// xlog(flags, format, ...) as written at every call: the level test first, so a line that is not
// written costs no evaluation of its arguments (some are look-ups behind locks). flags is
// evaluated once. The function itself is reached as (xlog)(...).
#define xlog(flags, ...)                                                   \
  ({                                                                       \
    const int xlog_flags_ = (flags);                                       \
    if (xlog_level_passes(xlog_flags_)) (xlog)(xlog_flags_, __VA_ARGS__); \
  })

// Written when callback(obj, flags) is non-zero or the level test passes. params replace the
// global size rotation for connector and PDU lines when they have a size or a period.
void xlog_cb(xlog_callback_t callback, void *obj, const rotate_params_t *params, int flags,
             const char *format, ...) XLOG_PRINTF(5, 6);
// As xlog_cb, to the queue of the facility and name, with the global rotation.
void xlog_cb2(xlog_callback_t callback, void *obj, const char *name, int flags, const char *format,
              ...) XLOG_PRINTF(5, 6);
// As xlog_cb, to the queue of the facility and name (PDU dumps, database and service logs).
// A NULL callback leaves only the level test.
void xlog_cb3(xlog_callback_t callback, void *obj, const vbuf_t *name, const rotate_params_t *params,
              int flags, const char *format, ...) XLOG_PRINTF(6, 7);
void vxlog_cb3(xlog_callback_t callback, void *obj, const vbuf_t *name,
               const rotate_params_t *params, int flags, const char *format, va_list ap)
    XLOG_PRINTF(6, 0);

// Always written to group.<name>, throttle.<name>, http.<name> (thread id, no level name).
void xlog_group(const vbuf_t *name, const char *format, ...) XLOG_PRINTF(2, 3);
void xlog_throttle(const vbuf_t *name, int level, const char *format, ...) XLOG_PRINTF(3, 4);
void xlog_http(const char *name, int level, const char *format, ...) XLOG_PRINTF(3, 4);

// To eei.<name> of an external-engine client when the client's own log level client_loglevel is
// at least level (thread id, no level name). The plug-in layer's xlog_eei (plugin/eei.h) writes
// a client's lines through these, from the client record it owns.
void xlog_eei_named(const vbuf_t *name, int client_loglevel, int level, const char *format, ...)
    XLOG_PRINTF(4, 5);
void vxlog_eei_named(const vbuf_t *name, int client_loglevel, int level, const char *format,
                     va_list ap) XLOG_PRINTF(4, 0);

// The connector event log: text (already holding its prefix) written unchanged to the queue of
// flag AND 0xF0 and name, with time rotation by the connector's own period (params). The text
// is written from the caller's buffer, without a copy; a given second (now > 0) spares the clock.
void xlogconnector(int flag, const char *name, const rotate_params_t *params, const char *text,
                   time_t now);
// The same for a text of len bytes that the caller has measured (it holds no NUL byte).
void xlogconnector2(int flag, const char *name, const rotate_params_t *params, const char *text,
                    size_t len, time_t now);

#endif  // KIV_BASE_LOG_H
