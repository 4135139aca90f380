// logqueue: the logger's destinations (private to base/log*.cc).
//
// A log queue is one destination: a facility, for the named facilities a name, and its file(s)
// under the log directory. Queues are created on first use and kept in a table ordered by key
// (the facility value as 4 bytes, then the name's bytes); logserver_free closes them and retires
// them: a retired queue is marked dead and never freed, so a thread that still holds its pointer
// finds it dead rather than freed (the daemon retires its queues once, at shutdown).
//
// Locks: the log lock (log_state.lock) guards the table, the rotation state and the settings'
// writers; each queue's own lock guards its streams, sizes and times, and is all a line's write
// takes once the thread has found its queue (each thread keeps the queues it writes, see
// logqueue_find). Order: log lock, queue lock, stdio. The settings a write reads (rotation
// parameters, flush switches, the time offset) are read without the log lock.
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
  int dead;                  // retired by logserver_free: nothing is written any more
  struct logqueue_s *retired_next;  // the list of retired queues (under the log lock)
} logqueue_t;

// Rotation parameters written under the log lock and read by every write without it: a sequence
// count, odd while a writer is inside, makes the reader try again rather than see a torn set.
// (Release stores and acquire loads of the fields order them against the count, no fences.)
class rotate_cell_t {
 public:
  // REQUIRES: the log lock (one writer at a time).
  void store(const rotate_params_t &p) {
    unsigned s = seq_.load(std::memory_order_relaxed);
    seq_.store(s + 1, std::memory_order_relaxed);
    secs_.store(p.secs, std::memory_order_release);
    size_.store(p.size, std::memory_order_release);
    count_.store(p.count, std::memory_order_release);
    seq_.store(s + 2, std::memory_order_release);
  }
  rotate_params_t load() const {
    for (;;) {
      unsigned s = seq_.load(std::memory_order_acquire);
      rotate_params_t p = {secs_.load(std::memory_order_acquire),
                           size_.load(std::memory_order_acquire),
                           count_.load(std::memory_order_acquire)};
      if ((s & 1) == 0 && seq_.load(std::memory_order_relaxed) == s) return p;
    }
  }

 private:
  std::atomic<unsigned> seq_{0};
  std::atomic<int> secs_{0};
  std::atomic<off_t> size_{0};
  std::atomic<int> count_{0};
};

// Process-wide logger state, guarded by lock unless noted.
struct log_state_t {
  // The log lock. A line takes it only when it has something process-wide to do: the first line
  // of a second (the time-rotation check), a captured line, the first line of a thread to a queue.
  mutex_t lock = {PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP};
  std::atomic<bool> alive{false};     // between logserver_alloc and logserver_free
  std::map<std::string, logqueue_t *, std::less<>> queues;  // looked up without a copy of the key
  logqueue_t *unnamed[16] = {};       // the queues of unnamed facilities, also in queues
  logqueue_t *last_named = nullptr;   // the named queue found last, also in queues: the lines of
                                      // one connector mostly come in runs
  logqueue_t *retired = nullptr;      // queues closed by logserver_free, kept for late lines
  // Changes whenever the queues are retired: a thread's own table of queues (logqueue_find) is
  // emptied when it sees a value it did not fill it under. Read without the lock.
  std::atomic<unsigned long> generation{1};
  std::string log_dir_env;            // KIVLOGDIR as read at start
  bool have_log_dir_env = false;
  std::string log_dir;                // resolved on the first queue creation; empty = not yet
  rotate_cell_t global_rotate;        // written under lock, read by writes without it
  rotate_cell_t debug_rotate;
  time_t rotated_at = 0;              // start of the current global period, local seconds
  // The latest wall second whose lines passed the global time-rotation check; a line of a later
  // second takes the lock and runs the check. Written under lock, read without it.
  std::atomic<time_t> rotation_checked{0};
  std::atomic<int> gmt_offset{0};     // local time's offset from UTC in seconds (no lock)
  std::atomic<int> flushlogs_forced{1};  // flush every line during start-up (no lock)
  pbuf_t *savedlogs = nullptr;        // captured messages, null when not capturing
  std::atomic<bool> capturing{false};  // savedlogs is set (read without the lock)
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
// The same for a line's write: from the calling thread's own table of the queues it wrote to
// since the queues were last retired, else through logqueue_get under the log lock (and then
// kept in the table). The queue may be dead by the time its lock is taken.
// REQUIRES: the log lock NOT held.
logqueue_t *logqueue_find(int facility, const char *name, size_t namelen);
// Open check before a write at wall second now: closes idle streams, opens what is needed.
// level decides whether the general facility's debug file is wanted. Returns 0 when the main
// destination of this line can be written, -1 otherwise. REQUIRES: q->lock held.
int logqueue_open(logqueue_t *q, int level, time_t now);
// Write one line to the queue's file(s). REQUIRES: q->lock held, logqueue_open succeeded.
void logqueue_write(logqueue_t *q, int level, const char *line, size_t len, time_t now);
// Size rotation of the queue; returns 1 when a general-facility file was moved.
// REQUIRES: q->lock held (the global parameters are read without the log lock).
int logqueue_rotate_size(logqueue_t *q, time_t now, const rotate_params_t *params);
// Close the queue's streams. REQUIRES: q->lock held.
void logqueue_close(logqueue_t *q);
// Period check: 1 with the time stamp of the period that ended in stamp (at least 32 bytes) when
// now (wall second) lies in a later period of params->secs than *last; *last is updated. Takes no
// lock: the caller's guards *last.
int log_update_time_rotation(time_t now, const rotate_params_t *params, char *stamp, time_t *last);
// Move the queue's files aside to <file>.<stamp> (empty files stay); debug too when with_debug.
// REQUIRES: q->lock held.
void logqueue_move_aside(logqueue_t *q, const char *stamp, int with_debug);
// The global time-rotation pass at wall second now. REQUIRES: the log lock held.
void log_rotate_bytime(time_t now);
// Visit the configured names that rotate with the global period: each plug-in's plugin., eei.
// and http. logs, each database profile's db. log and each throttle's throttle. log. The
// walks take only their own short locks and do not log. REQUIRES: the log lock held.
void log_walk_configured(log_rotate_visit_t visit, void *arg);
// Flush every queue, then the time-rotation pass. REQUIRES: the log lock held.
void logqueue_flush_all(time_t now);
// Close every queue, mark it dead and retire it; the table is empty afterwards.
// REQUIRES: the log lock held.
void logqueue_free_all(void);

#endif  // KIV_BASE_LOGQUEUE_H
