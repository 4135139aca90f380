// Message ids: the counter, its window and the stores that keep it across restarts.
//
// `lock` guards every field of `state` and every write of the stores. The state file is replaced
// atomically (temporary file, fsync, rename, fsync of the directory), so it always holds either
// the old or the new window end, never nothing. A window is used only once every one of those steps
// succeeded; otherwise the counter stays where it was and the call fails.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <string>

#include "base/log.h"
#include "base/mutex.h"
#include "base/text/numparse.h"
#include "base/text/util.h"
#include "config/dynconf3.h"
#include "message/store/ldb.h"
#include "message/store/seqno.h"
#include "message/store/tcdriver.h"

namespace {

const char kStateFile[] = "seqno2";
const char kOldName[] = "seqno";
constexpr int kUuidSchema = 46;

struct SeqnoState {
  mutex_t lock = MUTEX_INITIALIZER;
  int64_t seqno = 0;       // the id handed out last
  int64_t seqno_last = 0;  // the window end kept on disk
  int window = 1;
  int nodeid = 0;
  bool uuid = false;
  bool state_ok = false;  // the state file could be opened at start
  leveldb_t *ldb = nullptr;
  TCHDB *tc = nullptr;
  int64_t start = -1;
};

SeqnoState state;

std::string in_dir(const char *dir, const char *name) {
  if (!dir || !*dir) return name;
  return std::string(dir) + "/" + name;
}

std::string spool_path(const char *name) { return in_dir(spooldir, name); }

// A decimal number at the start of text (blanks and a line feed may follow); false for anything
// else.
bool parse_decimal(const char *text, size_t len, int64_t *out) {
  auto blank = [](char c) { return c == '\n' || c == '\r' || c == ' '; };
  while (len > 0 && blank(text[len - 1])) len--;
  int64_t v = 0;
  if (num_parse(text, len, 10, INT64_MIN, INT64_MAX, &v, nullptr) != NUM_OK) return false;
  *out = v;
  return true;
}

// Reads the state file; false when it could not be opened or created.
bool read_state_file(int64_t *value) {
  std::string path = spool_path(kStateFile);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    xlog(XLOG_ERROR, "%s: could not open `%s': %s\n", "qe_seqno_init", path.c_str(),
         strerror(errno));
    return false;
  }
  char buf[64];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n > 0) {
    int64_t v = 0;
    if (parse_decimal(buf, (size_t)n, &v)) {
      *value = v;
      xlog(XLOG_DEBUG, "%s: read seqno %ld from file `%s'\n", "qe_seqno_init", (long)v,
           path.c_str());
    } else {
      xlog(XLOG_ERROR, "%s: `%s' does not hold a number, ignored\n", "qe_seqno_init", path.c_str());
    }
  }
  return true;
}

// Syncs the directory that holds the state file, so that its rename survives a power loss.
bool sync_dir() {
  int dfd = open(spooldir && *spooldir ? spooldir : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  bool ok = fsync(dfd) == 0;
  if (close(dfd) != 0) ok = false;
  return ok;
}

// Replaces the state file with value; 0 or -1 (logged). Every step counts: a value that may not
// be on disk must not open a window of ids.
int write_state_file(int64_t value) {
  std::string path = spool_path(kStateFile);
  std::string tmp = path + ".tmp";
  char text[32];
  int len = snprintf(text, sizeof text, "%ld\n", (long)value);
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool created = fd >= 0;
  bool ok = created;
  if (ok) ok = write(fd, text, (size_t)len) == len;
  if (ok) ok = fsync(fd) == 0;
  if (fd >= 0 && close(fd) != 0) ok = false;
  if (ok) ok = rename(tmp.c_str(), path.c_str()) == 0;
  if (ok) ok = sync_dir();
  if (!ok) {
    int saved = errno;
    xlog(XLOG_ERROR, "%s: could not write `%s': %s\n", "xgetseqno", path.c_str(), strerror(saved));
    if (created) unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

// Reads the first line of an old text file; false when there is none.
bool read_text_file(const std::string &path, int64_t *value) {
  FILE *fp = fopen(path.c_str(), "r");
  if (!fp) return false;
  char line[64];
  bool ok = fgets(line, sizeof line, fp) && parse_decimal(line, strlen(line), value);
  fclose(fp);
  if (ok)
    xlog(XLOG_DEBUG2, "%s: got seqno %ld from `%s'\n", "qe_seqno_init", (long)*value, path.c_str());
  return ok;
}

int64_t read_tc_value(TCHDB *tc) {
  int len = 0;
  void *v = tchdbget(tc, kOldName, (int)strlen(kOldName), &len);
  int64_t value = 0;
  if (v && len == 8) {
    memcpy(&value, v, 8);
  } else if (v && len == 4) {
    int32_t v32;
    memcpy(&v32, v, 4);
    value = v32;
  }
  tcfree(v);
  if (value > 0) xlog(XLOG_DEBUG, "%s: restored seqno %ld\n", "qe_seqno_init", (long)value);
  return value;
}

int64_t read_ldb_value(leveldb_t *ldb, int64_t current) {
  vbuf_t v;
  vbuf_init0(&v);
  int64_t value = 0;
  if (ldb_read_vbuf2(ldb, kOldName, -1, &v) == 0 && v.len > 0) {
    xlog(XLOG_DEBUG2, "%s: got value `%s' (length %d), current seqno is %ld\n", "qe_seqno_init",
         v.ptr, (int)v.len, (long)current);
    if (!parse_decimal(v.ptr, v.len, &value)) value = 0;
  }
  vbuf_freeptr(&v);
  return value;
}

// Writes the window end to every open store; 0, or -1 when the state file could not be replaced
// (the window must then not be used). REQUIRES: lock held.
int write_window(int64_t last) {
  if (write_state_file(last) != 0) return -1;
  if (state.ldb) {
    std::string text = std::to_string((long long)last);
    if (ldb_update_record4(state.ldb, kOldName, -1, text.data(), (int)text.size(), 1) == 0 &&
        state.tc) {
      tchdbout(state.tc, kOldName, (int)strlen(kOldName));
      tc_close_and_remove_empty(&state.tc, nullptr, kOldName);
    }
  }
  if (state.tc) tchdbput(state.tc, kOldName, (int)strlen(kOldName), &last, 8);
  return 0;
}

}  // namespace

int64_t seqno_nodemask(int node) { return (int64_t)node * SEQNO_NODE_FACTOR; }

int seqno_nodeno(int64_t id) { return (int)(id / SEQNO_NODE_FACTOR); }

int64_t seqno_get_next(int64_t id) {
  return (id % SEQNO_NODE_FACTOR + 1) % SEQNO_NODE_FACTOR + seqno_nodemask(state.nodeid);
}

int get_nodeid(const dynconf3_t *config) {
  long node = dynconf3_get_long_value(config, CONF_NODEID, 0);
  if (node > SEQNO_NODEID_MAX || node < 0) {
    xlog(XLOG_ERROR, "%s: NODEID can not be higher than 8999 => value %d ignored\n", __func__,
         (int)node);
    return 0;
  }
  return (int)node;
}

int qe_seqno_get_nodeid(const dynconf3_t *config) { return get_nodeid(config); }

int qe_seqno_init(const dynconf3_t *config, int backend) {
  static const char op[] = "qe_seqno_init";
  MutexGuard g(&state.lock);
  long window = dynconf3_get_long_value(config, CONF_IDWINDOW, 1);
  state.window = window < 0 ? 0 : (window > 1000000000L ? 1000000000 : (int)window);
  state.uuid = dynconf3_get_long_value(config, CONF_UUID, 0) != 0;
  state.nodeid = get_nodeid(config);
  state.seqno = 0;
  state.seqno_last = 0;
  state.start = seqno_start;
  if (state.uuid && globalprofile_schema >= 0 && globalprofile_schema < kUuidSchema) {
    xlog(XLOG_WARNING,
         "%s: global option UUID requires database schema 46 or later, but the database has "
         "schema %d. Please upgrade the schema or remove the UUID option. The UUID option is now "
         "ignored.",
         op, globalprofile_schema);
    state.uuid = false;
  }

  int64_t current = 0;
  state.state_ok = read_state_file(&current);
  if (current <= 0 && backend == BACKEND_LEVELDB) state.ldb = ldb_open2(kOldName, nullptr, 0);

  vbuf_t tcpath;
  vbuf_init0(&tcpath);
  tc_getdbpath(kOldName, &tcpath);
  bool tc_exists = access(tcpath.ptr, F_OK) == 0;
  vbuf_freeptr(&tcpath);
  if (current <= 0 && tc_exists) {
    if (state.start >= 0) {
      tc_remove(kOldName);
    } else {
      if (tc_init2(kOldName, &state.tc, 0, TC_INIT_EXISTING | TC_INIT_KEEP_BROKEN) != 0) {
        ldb_close(state.ldb);
        state.ldb = nullptr;
        return -1;
      }
      if (state.tc) current = read_tc_value(state.tc);
    }
  }

  if (state.start < 0) {
    if (current <= 0 && state.ldb) current = read_ldb_value(state.ldb, current);
    if (state.ldb && state.state_ok) {
      ldb_close(state.ldb);
      state.ldb = nullptr;
    }
    if (current <= 0) read_text_file(spool_path(kOldName), &current);
    if (current <= 0) read_text_file(in_dir(kivdir, kOldName), &current);
  } else {
    current = state.start - 1;
  }
  unlink(spool_path(kOldName).c_str());
  if (kivdir) unlink(in_dir(kivdir, kOldName).c_str());

  if (current < 0) current = 0;
  int node = seqno_nodeno(current);
  if (node != state.nodeid) {
    if (node == 0)
      xlog(XLOG_INFO, "%s: NODEID set to %d\n", op, state.nodeid);
    else
      xlog(XLOG_INFO, "%s: NODEID changed from %d to %d\n", op, node, state.nodeid);
    current = current % SEQNO_NODE_FACTOR + seqno_nodemask(state.nodeid);
  }
  state.seqno = current;
  int64_t next = seqno_get_next(current);
  xlog(XLOG_DEBUG, "%s: next sequence no is %ld / 0x%04lx for node %d\n", op, (long)next,
       (long)next, state.nodeid);
  return 0;
}

void qe_seqno_shutdown(void) {
  MutexGuard g(&state.lock);
  int64_t current = state.seqno;
  if (state.ldb) {
    std::string text = std::to_string((long long)current);
    ldb_update_record4(state.ldb, kOldName, -1, text.data(), (int)text.size(), 1);
  }
  if (state.tc) tchdbput(state.tc, kOldName, (int)strlen(kOldName), &current, 8);
  ldb_close(state.ldb);
  state.ldb = nullptr;
  tc_close(state.tc);
  state.tc = nullptr;
  state.state_ok = false;
}

int xgetseqno(int64_t *number, char *text) {
  int64_t id;
  {
    MutexGuard g(&state.lock);
    int64_t prev = state.seqno;
    int64_t prev_last = state.seqno_last;
    id = seqno_get_next(prev);
    // After the counter wrapped the old window end lies far ahead: start a new window here.
    int64_t last = id % SEQNO_NODE_FACTOR < prev % SEQNO_NODE_FACTOR ? id : prev_last;
    if (id >= last) {
      int64_t top = seqno_nodemask(state.nodeid) + SEQNO_COUNTER_MAX;
      last = id + state.window > top ? top : id + state.window;
      // Without the new end on disk a restart would hand out this id again: nothing changes, and
      // the next call tries again.
      if (write_window(last) != 0) {
        xlog(XLOG_ERROR, "%s: no id handed out, the id state cannot be written\n", __func__);
        return -1;
      }
    }
    state.seqno = id;
    state.seqno_last = last;
  }
  if (number) *number = id;
  if (text) {
    if (state.uuid) {
      uuid_t u;
      uuid_generate_random(u);
      uuid_unparse_lower(u, text);
    } else {
      snprintf(text, 40, "%ld", (long)id);
    }
    xlog(XLOG_DEBUG2, "%s: return id %ld / `%s'\n", __func__, (long)id, text);
  }
  return 0;
}
