// logqueue: log destinations, their files, opening, writing and rotation by size and by time.
//
// The table of queues and the time-rotation pass run under the log lock (log_state.lock); a
// line's open check, write and size rotation hold only its queue's lock, and each thread finds
// its queues in a table of its own, so lines to different files never wait for each other.
// Sizes are tracked in-process from the bytes written and refreshed with one stat of the file per
// queue and second, so that a file changed behind our back is still noticed.
#include "base/log/logqueue.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <stdio_ext.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <utility>

#include "base/text/util.h"

log_state_t log_state;

log_state_t::~log_state_t() {
  mutex_lock(&lock);
  alive = false;
  logqueue_free_all();  // the retired queues stay: a late line of another thread may hold one
  capturing.store(false, std::memory_order_relaxed);
  if (savedlogs) pbuf_free(savedlogs);
  savedlogs = nullptr;
  mutex_unlock(&lock);
}

namespace {

int load(const int *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }

constexpr size_t kMaxPath = 4095;

// Indexed by facility >> 4. Slots 3 and 15 are unused by callers and write the general file.
const log_facility_t kFacilities[16] = {
    {"general", 0, 1, 1},     // 0x00 general (+ "debug")
    {"connector.", 1, 0, 1},  // 0x10
    {"eei.", 1, 1, 0},        // 0x20
    {"general", 0, 0, 1},     // 0x30 unused
    {"plugin.", 1, 0, 1},     // 0x40
    {"pdu.", 1, 0, 1},        // 0x50
    {"general", 0, 1, 1},     // 0x60 DLR: written as a general line
    {"profiling", 0, 1, 0},   // 0x70
    {"general", 0, 1, 1},     // 0x80 SAT: written as a general line
    {"db.", 1, 1, 0},         // 0x90
    {"service.", 1, 1, 0},    // 0xA0
    {"tandrel", 0, 1, 1},     // 0xB0
    {"group.", 1, 1, 0},      // 0xC0
    {"throttle.", 1, 1, 0},   // 0xD0
    {"http.", 1, 1, 0},       // 0xE0
    {"general", 0, 0, 1},     // 0xF0 unused
};

// The log directory: KIVLOGDIR when absolute, <base>/KIVLOGDIR when relative, else <base>/log.
std::string resolve_log_dir() {
  if (log_state.have_log_dir_env && !log_state.log_dir_env.empty() &&
      log_state.log_dir_env[0] == '/')
    return log_state.log_dir_env;
  // The base directory: the daemon's once it has set it, else as the daemon would find it.
  const char *base = kivdir ? kivdir : getenv("KIVDIR");
  std::string dir = (base && *base) ? base : "/etc/kiv";
  dir += "/";
  dir += log_state.have_log_dir_env ? log_state.log_dir_env : std::string("log");
  return dir;
}

// Make sure the log directory exists and takes files. Returns 0 when usable; reports on stderr.
int check_log_dir(const std::string &dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 && mkdir(dir.c_str(), 0700) != 0) {
    fprintf(stderr, "%s: Can't create log directory `%s'\n", "log_getfilename", dir.c_str());
    return -1;
  }
  std::string probe = dir + "/testXXXXXX";
  int fd = mkstemp(probe.data());
  if (fd < 0) {
    fprintf(stderr, "%s: Can't create files in the log directory `%s'\n", "log_getfilename",
            dir.c_str());
    return -1;
  }
  close(fd);
  unlink(probe.c_str());
  return 0;
}

// dir + "/" + file within kMaxPath bytes, the directory part cut to make room.
char *join_path(const std::string &dir, const std::string &file) {
  std::string d = dir;
  if (d.size() + 1 + file.size() > kMaxPath)
    d.resize(file.size() + 1 >= kMaxPath ? 0 : kMaxPath - 1 - file.size());
  std::string path = d + "/" + file;
  if (path.size() > kMaxPath) path.resize(kMaxPath);
  return strdup(path.c_str());
}

// File names for a new queue; leaves them null when the directory or the name is unusable.
void assign_file_names(logqueue_t *q, const log_facility_t *info) {
  std::string file = info->file;
  if (info->named) {
    const char *name = q->arg ? q->arg : "";
    if (log_check_filename(name, -1) != 0) {
      fprintf(stderr,
              "%s: Refusing log file name `%s%s': a name must not hold \"/\" nor start with "
              "\".\"\n",
              "log_getfilename", info->file, name);
      return;
    }
    file += name;
  }
  std::string dir = resolve_log_dir();
  if (check_log_dir(dir) != 0) return;
  log_state.log_dir = dir;
  q->logfile = join_path(dir, file);
  if (q->facility == XLOG_FAC_GENERAL) q->logfile2 = join_path(dir, "debug");
}

FILE *open_append(const char *path, off_t *size, time_t *checked, time_t now) {
  FILE *fp = fopen(path, "ae");
  if (!fp) return nullptr;
  // The stream is only used under its queue's lock, so stdio's own lock is not taken per line.
  __fsetlocking(fp, FSETLOCKING_BYCALLER);
  struct stat st;
  *size = fstat(fileno(fp), &st) == 0 ? st.st_size : 0;
  *checked = now;
  return fp;
}

// The size of path from stat, remembered as of second now (-1 when it cannot be examined).
__attribute__((noinline)) off_t stat_size(const char *path, off_t *counter, time_t *checked,
                                          time_t now) {
  struct stat st;
  *checked = now;
  if (stat(path, &st) != 0) return *counter = -1;
  *counter = st.st_size;
  return st.st_size;
}

// Size of path, from the in-process count within the same second, else from stat.
// Returns -1 when the file cannot be examined (remembered for the rest of the second too).
inline off_t current_size(const char *path, off_t *counter, time_t *checked, time_t now) {
  if (*checked == now) return *counter;
  return stat_size(path, counter, checked, now);
}

// Numbered copies: drop .count, shift .n to .n+1, the file becomes .1 (.0 with count 0).
// Out of line: it runs once per rotation, and its strings would weigh on every line's check.
__attribute__((noinline)) void move_numbered(logqueue_t *q, const char *path,
                                             const rotate_params_t *params) {
  logqueue_close(q);
  std::string base = path;
  int count = params->count < 0 ? 0 : params->count;
  unlink((base + "." + std::to_string(count)).c_str());
  for (int n = count - 1; n >= 1; n--)
    rename((base + "." + std::to_string(n)).c_str(), (base + "." + std::to_string(n + 1)).c_str());
  rename(path, (base + (count == 0 ? ".0" : ".1")).c_str());
}

// Size rotation of one file; returns 1 when it was moved.
inline int rotate_file(logqueue_t *q, const char *path, const rotate_params_t *params,
                       off_t *counter, time_t *checked, time_t now) {
  if (!path || !params || params->size <= 0) return 0;
  off_t size = current_size(path, counter, checked, now);
  if (size < 0 || size <= params->size) return 0;
  move_numbered(q, path, params);
  *counter = 0;
  *checked = 0;
  return 1;
}

void move_aside(const char *path, const char *stamp) {
  struct stat st;
  if (!path || stat(path, &st) != 0 || st.st_size == 0) return;
  std::string target = std::string(path) + "." + stamp;
  rename(path, target.c_str());
}

int local_offset(time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  return (int)tm.tm_gmtoff;
}

}  // namespace

const log_facility_t *log_facility_info(int facility) {
  return &kFacilities[(facility >> 4) & 0x0F];
}

logqueue_t *logqueue_get(int facility, const char *name, size_t namelen) {
  facility &= XLOG_FAC_MASK;
  const log_facility_t *info = log_facility_info(facility);
  if (!info->named && log_state.unnamed[facility >> 4]) return log_state.unnamed[facility >> 4];
  // The key of a line's queue is made on the stack: this runs for every line of a named log.
  if (!(info->named && name)) namelen = 0;
  logqueue_t *last = log_state.last_named;
  if (last && name && last->facility == facility && last->arglen == namelen &&
      memcmp(last->arg, name, namelen) == 0)
    return last;
  char small[128];
  std::string large;
  char *key_ptr = small;
  const size_t key_len = sizeof facility + namelen;
  if (key_len > sizeof small) {
    large.resize(key_len);
    key_ptr = large.data();
  }
  memcpy(key_ptr, &facility, sizeof facility);
  if (namelen > 0) memcpy(key_ptr + sizeof facility, name, namelen);
  std::string_view key(key_ptr, key_len);
  auto it = log_state.queues.find(key);
  if (it != log_state.queues.end()) {
    if (info->named && name) log_state.last_named = it->second;
    return it->second;
  }

  logqueue_t *q = static_cast<logqueue_t *>(calloc(1, sizeof(logqueue_t)));
  if (!q) return nullptr;
  q->facility = facility;
  if (info->named) {
    q->arg = strndup(name ? name : "", name ? namelen : 0);
    q->arglen = q->arg ? strlen(q->arg) : 0;
  }
  // Adaptive: the threads writing one file hold its lock for a buffered write, so a waiter spins
  // a little before it sleeps.
  q->lock = mutex_t{PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP};
  // A name with a NUL byte would name another file than the one asked for.
  if (info->named && name && memchr(name, 0, namelen)) {
    fprintf(stderr, "%s: Refusing log file name with a NUL byte\n", "log_getfilename");
  } else {
    assign_file_names(q, info);
  }
  log_state.queues.emplace(std::string(key), q);
  if (!info->named) log_state.unnamed[facility >> 4] = q;
  if (info->named && name && q->arg) log_state.last_named = q;
  return q;
}

void logqueue_close(logqueue_t *q) {
  if (q->fp) fclose(q->fp);
  if (q->fp2) fclose(q->fp2);
  q->fp = q->fp2 = nullptr;
}

int logqueue_open(logqueue_t *q, int level, time_t now) {
  if (q->opened_at && now - q->opened_at > 5) logqueue_close(q);
  if (!q->logfile) return -1;
  bool opened = false;
  if (!q->fp) {
    q->fp = open_append(q->logfile, &q->size, &q->size_checked_at, now);
    if (!q->fp) return -1;
    opened = true;
  }
  if (q->facility == XLOG_FAC_GENERAL) {
    if (level >= XLOG_DEBUG && !load(&debug_enabled))
      __atomic_store_n(&debug_enabled, 1, __ATOMIC_RELAXED);
    if (load(&debug_enabled) && !q->fp2 && q->logfile2) {
      q->fp2 = open_append(q->logfile2, &q->size2, &q->size_checked_at2, now);
      if (!q->fp2) return -1;
      opened = true;
    }
  }
  q->opened_at = now;
  if (opened) q->lastwrite_at = q->lastflush_at = 0;
  return 0;
}

void logqueue_write(logqueue_t *q, int level, const char *line, size_t len, time_t now) {
  bool flush = load(&flushlogs) || log_state.flushlogs_forced.load(std::memory_order_relaxed);
  auto put = [&](FILE *fp, off_t *size) {
    fwrite(line, 1, len, fp);
    if (flush) fflush(fp);
    *size += (off_t)len;
  };
  if (q->facility == XLOG_FAC_GENERAL) {
    if (load(&debug_enabled) && q->fp2) put(q->fp2, &q->size2);
    if (level <= XLOG_INFO && q->fp) put(q->fp, &q->size);
  } else if (q->fp) {
    put(q->fp, &q->size);
  }
  q->lastwrite_at = now;
}

int logqueue_rotate_size(logqueue_t *q, time_t now, const rotate_params_t *params) {
  int moved = 0;
  if (q->size_rotated_at < now) {
    rotate_params_t global;
    const rotate_params_t *p = params;
    if (!(params && params->size)) {
      global = log_state.global_rotate.load();
      p = &global;
    }
    if (rotate_file(q, q->logfile, p, &q->size, &q->size_checked_at, now)) {
      q->size_rotated_at = now;
      moved = 1;
    }
  }
  if (q->logfile2 && q->rotated_at2 < now) {
    rotate_params_t debug = log_state.debug_rotate.load();
    if (rotate_file(q, q->logfile2, &debug, &q->size2, &q->size_checked_at2, now)) {
      q->rotated_at2 = now;
      moved = 1;
    }
  }
  return moved && q->facility == XLOG_FAC_GENERAL;
}

int log_update_time_rotation(time_t now, const rotate_params_t *params, char *stamp,
                             time_t *last) {
  if (!params || params->secs <= 0) return 0;
  const int offset = log_state.gmt_offset.load(std::memory_order_relaxed);
  time_t local = now + offset;
  if (*last == 0) {
    *last = local;
    return 0;
  }
  if (local / params->secs <= *last / params->secs) return 0;
  time_t start = (time_t)params->secs * (*last / params->secs) - offset;
  struct tm tm;
  localtime_r(&start, &tm);
  snprintf(stamp, 32, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (params->secs >= 86400) stamp[8] = 0;
  *last = local;
  log_state.gmt_offset.store(local_offset(now), std::memory_order_relaxed);
  return 1;
}

void logqueue_move_aside(logqueue_t *q, const char *stamp, int with_debug) {
  logqueue_close(q);
  move_aside(q->logfile, stamp);
  if (with_debug) move_aside(q->logfile2, stamp);
  q->size_checked_at = q->size_checked_at2 = 0;
  q->opened_at = 0;
}

namespace {

struct time_pass_t {
  const char *stamp;
  std::set<logqueue_t *> done;
};

// Moves q's files aside once per pass; with unless_own_period not when its connector's own period
// rotates it (read under its lock, where the writes set it).
void rotate_queue_bytime(logqueue_t *q, time_pass_t *pass, bool unless_own_period = false) {
  if (!q || !pass->done.insert(q).second) return;
  mutex_lock(&q->lock);
  if (!(unless_own_period && q->own_period)) {
    q->rotated_at = log_state.rotated_at;
    logqueue_move_aside(q, pass->stamp, log_state.debug_rotate.load().size == 0);
  }
  mutex_unlock(&q->lock);
}

void visit_named(int facility, const char *name, void *arg) {
  if (!name) return;
  rotate_queue_bytime(logqueue_get(facility, name, strlen(name)), static_cast<time_pass_t *>(arg));
}

}  // namespace

void log_rotate_bytime(time_t now) {
  const rotate_params_t global = log_state.global_rotate.load();
  if (global.secs <= 0) return;
  char stamp[32];
  if (!log_update_time_rotation(now, &global, stamp, &log_state.rotated_at)) return;
  time_pass_t pass{stamp, {}};
  for (int facility : {XLOG_FAC_GENERAL, XLOG_FAC_PROFILING, XLOG_FAC_TANDREL})
    rotate_queue_bytime(logqueue_get(facility, nullptr, 0), &pass);
  // The configured names (plug-ins, profiles, throttles, and through the installed walker the
  // connectors without a period of their own and the groups), so that files left by an earlier
  // run move too.
  log_walk_configured(visit_named, &pass);
  if (log_state.rotate_walker) log_state.rotate_walker(visit_named, &pass);
  // Every other queue in use, except the service logs and those with a period of their own.
  for (auto &entry : log_state.queues) {
    logqueue_t *q = entry.second;
    if (q->facility == XLOG_FAC_SERVICE) continue;
    rotate_queue_bytime(q, &pass, true);
  }
}

void logqueue_flush_all(time_t now) {
  for (auto &entry : log_state.queues) {
    logqueue_t *q = entry.second;
    mutex_lock(&q->lock);
    if (q->fp) {
      fflush(q->fp);
      q->lastflush_at = now;
    }
    if (q->fp2) fflush(q->fp2);
    mutex_unlock(&q->lock);
  }
  log_rotate_bytime(now);
}

void logqueue_free_all(void) {
  for (auto &entry : log_state.queues) {
    logqueue_t *q = entry.second;
    mutex_lock(&q->lock);
    logqueue_close(q);
    q->dead = 1;  // its name stays: a thread's table may still compare against it
    mutex_unlock(&q->lock);
    q->retired_next = log_state.retired;
    log_state.retired = q;
  }
  log_state.queues.clear();
  log_state.last_named = nullptr;
  for (logqueue_t *&q : log_state.unnamed) q = nullptr;
  log_state.generation.fetch_add(1, std::memory_order_release);
}

namespace {

// The queues a thread writes to, found again without the log lock. Named queues sit in a
// two-way table by a hash of (facility, name); a miss goes to logqueue_get. Plain data, so the
// table outlives nothing it points to (retired queues stay allocated) and has no destructor that
// a late line could run after.
struct thread_queues_t {
  unsigned long generation;
  logqueue_t *unnamed[16];
  logqueue_t *last;  // the named queue found last: a thread's lines mostly come in runs
  logqueue_t *named[64];
};
constinit thread_local thread_queues_t t_queues = {};

unsigned queue_hash(int facility, const char *name, size_t namelen) {
  uint32_t h = 2166136261u ^ (uint32_t)facility;
  for (size_t i = 0; i < namelen; i++) h = (h ^ (unsigned char)name[i]) * 16777619u;
  return h ^ (h >> 15);
}

bool same_queue(const logqueue_t *q, int facility, const char *name, size_t namelen) {
  return q && q->facility == facility && q->arglen == namelen &&
         (namelen == 0 || memcmp(q->arg, name, namelen) == 0);
}

logqueue_t *locked_get(int facility, const char *name, size_t namelen, unsigned long *gen) {
  mutex_lock(&log_state.lock);
  logqueue_t *q = log_state.alive ? logqueue_get(facility, name, namelen) : nullptr;
  *gen = log_state.generation.load(std::memory_order_relaxed);
  mutex_unlock(&log_state.lock);
  return q;
}

}  // namespace

logqueue_t *logqueue_find(int facility, const char *name, size_t namelen) {
  facility &= XLOG_FAC_MASK;
  thread_queues_t &t = t_queues;
  const unsigned long gen = log_state.generation.load(std::memory_order_acquire);
  if (t.generation != gen) {
    memset(&t, 0, sizeof t);
    t.generation = gen;
  }
  unsigned long seen;
  if (!log_facility_info(facility)->named) {
    logqueue_t *&slot = t.unnamed[facility >> 4];
    if (slot) return slot;
    logqueue_t *q = locked_get(facility, name, namelen, &seen);
    if (q && seen == gen) slot = q;
    return q;
  }
  if (!name) namelen = 0;
  if (same_queue(t.last, facility, name, namelen)) return t.last;
  logqueue_t **set = &t.named[(queue_hash(facility, name, namelen) & 31) * 2];
  if (same_queue(set[0], facility, name, namelen)) return t.last = set[0];
  if (same_queue(set[1], facility, name, namelen)) {
    std::swap(set[0], set[1]);
    return t.last = set[0];
  }
  logqueue_t *q = locked_get(facility, name, namelen, &seen);
  // A name the queue does not keep as given (a NUL byte in it) is looked up each time.
  if (q && seen == gen && same_queue(q, facility, name, namelen)) {
    set[1] = set[0];
    set[0] = q;
    t.last = q;
  }
  return q;
}
