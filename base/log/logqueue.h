// logqueue: the logger's destinations (private to base/log*.cc).
//
// A log queue is one destination: a facility, for the named facilities a name, and its file(s)
// under the log directory. Queues are created on first use, live until logserver_free and are
// kept in a table ordered by key (the facility value as 4 bytes, then the name's bytes).
//
// Every function here REQUIRES the log lock (log_state.lock) held by the caller; the queue's own
// lock guards its streams and times and is taken in that order (log lock, queue lock, stdio).
#ifndef KIV_BASE_LOGQUEUE_H
#define KIV_BASE_LOGQUEUE_H

#include <stdio.h>
#include <time.h>

#include <atomic>
#include <map>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/mutex.h"

typedef struct logqueue_s {
  int facility;
  char *arg;       // owned copy of the name; null for unnamed facilities
  size_t arglen;   // strlen of arg
  char *logfile;   // owned path of the main file; null when no file can be used
  char *logfile2;  // owned path of the "debug" file (general facility only)
  mutex_t lock;    // guards the streams, sizes and times below
  FILE *fp;
  FILE *fp2;
  time_t opened_at;          // wall second of the last successful open check
  time_t rotated_at;         // local second of the last time rotation (period start)
  time_t size_rotated_at;    // wall second of the last size rotation of logfile
  time_t rotated_at2;        // wall second of the last size rotation of logfile2
  time_t lastwrite_at;
  time_t lastflush_at;
  off_t size;                // bytes in logfile as far as this process knows
  off_t size2;
  time_t size_checked_at;    // wall second of the last stat of logfile
  time_t size_checked_at2;   // wall second of the last stat of logfile2
  int own_period;            // rotated by time through its connector's own period
} logqueue_t;

// Process-wide logger state, guarded by lock unless noted.
struct log_state_t {
  // The log lock. Adaptive: every thread takes it for each line and holds it briefly, so a waiter
  // spins a little before it sleeps, rather than paying a sleep and a wake-up per contended line.
  mutex_t lock = {PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP};
  std::atomic<bool> alive{false};     // between logserver_alloc and logserver_free
  std::map<std::string, logqueue_t *, std::less<>> queues;  // looked up without a copy of the key
  logqueue_t *unnamed[16] = {};       // the queues of unnamed facilities, also in queues
  logqueue_t *last_named = nullptr;   // the named queue found last, also in queues: the lines of
                                      // one connector mostly come in runs
  std::string log_dir_env;            // KIVLOGDIR as read at start
  bool have_log_dir_env = false;
  std::string log_dir;                // resolved on the first queue creation; empty = not yet
  rotate_params_t global_rotate = {0, 0, 0};
  rotate_params_t debug_rotate = {0, 0, 0};
  time_t rotated_at = 0;              // start of the current global period, local seconds
  int gmt_offset = 0;                 // local time's offset from UTC in seconds
  int flushlogs_forced = 1;           // flush every line during start-up
  pbuf_t *savedlogs = nullptr;        // captured messages, null when not capturing
  log_version_func_t version_func = nullptr;  // the program's version texts, see log.h
  log_platform_func_t platform_func = nullptr;
  const char *release = nullptr;
  log_rotate_walker_t rotate_walker = nullptr;

  // A program that ends without logserver_free still gets its buffered lines written, and a
  // static destructor that logs afterwards finds the logger gone.
  ~log_state_t();
};

extern log_state_t log_state;

// What the logger does per facility: the file (a prefix of "<prefix><name>" for named facilities)
// and which prefix columns a line gets.
typedef struct log_facility_s {
  const char *file;   // file name, or its prefix when named
  int named;          // the queue key and file carry a name
  int thread_id;      // lines carry the thread id
  int level_name;     // lines carry the level name
} log_facility_t;

// Never null: unknown facilities answer as the general one (general file names).
const log_facility_t *log_facility_info(int facility);

// The queue of (facility, name), created when missing; null only when memory ran out.
// name may be null (unnamed facilities ignore it).
logqueue_t *logqueue_get(int facility, const char *name, size_t namelen);
// Open check before a write at wall second now: closes idle streams, opens what is needed.
// level decides whether the general facility's debug file is wanted. Returns 0 when the main
// destination of this line can be written, -1 otherwise. REQUIRES: q->lock held.
int logqueue_open(logqueue_t *q, int level, time_t now);
// Write one line to the queue's file(s). REQUIRES: q->lock held, logqueue_open succeeded.
void logqueue_write(logqueue_t *q, int level, const char *line, size_t len, time_t now);
// Size rotation of the queue; returns 1 when a general-facility file was moved.
// REQUIRES: q->lock held.
int logqueue_rotate_size(logqueue_t *q, time_t now, const rotate_params_t *params);
// Close the queue's streams. REQUIRES: q->lock held.
void logqueue_close(logqueue_t *q);
// Period check: 1 with the time stamp of the period that ended in stamp (at least 32 bytes) when
// now (wall second) lies in a later period of params->secs than *last; *last is updated.
int log_update_time_rotation(time_t now, const rotate_params_t *params, char *stamp, time_t *last);
// Move the queue's files aside to <file>.<stamp> (empty files stay); debug too when with_debug.
// REQUIRES: q->lock held.
void logqueue_move_aside(logqueue_t *q, const char *stamp, int with_debug);
// The global time-rotation pass at wall second now.
void log_rotate_bytime(time_t now);
// Visit the configured names that rotate with the global period: each plug-in's plugin., eei.
// and http. logs, each database profile's db. log and each throttle's throttle. log. The
// walks take only their own short locks and do not log. REQUIRES: the log lock held.
void log_walk_configured(log_rotate_visit_t visit, void *arg);
// Flush every queue, then the time-rotation pass.
void logqueue_flush_all(time_t now);
// Close and free every queue.
void logqueue_free_all(void);

#endif  // KIV_BASE_LOGQUEUE_H
