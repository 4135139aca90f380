// LevelDB databases of the stores: paths, opening with the shared options, reads, writes, walks.
//
// `state.lock` guards the open count and the creation and destruction of the shared options; the
// options themselves are only read once created. A failed write is reported through the repeat
// suppression (a full disk fails every write the same way), its key at DEBUG.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "base/thread/deadline.h"
#include "base/log.h"
#include "base/log/repeat.h"
#include "base/text/util.h"
#include "message/store/ldb.h"

namespace {

// Opens LevelDB databases under the spool directory and does single-record reads, writes and full
// walks on them. ldb_open2 builds the path, opens the database and, once that has succeeded, takes
// a count on the shared option sets; ldb_close gives the count back. Reads and writes pick their
// options from `state` without the lock, so a database has to stay open while they run. The update
// functions end in ldb_update_record4, which turns an empty value into a delete.
struct LdbState {
  std::mutex lock;
  int open = 0;
  leveldb_readoptions_t *read = nullptr;
  leveldb_writeoptions_t *write = nullptr;
  leveldb_writeoptions_t *write_sync = nullptr;
};

LdbState state;

// Called once per successful open: the call that takes `open` from 0 to 1 creates the three sets,
// later ones just count.
void options_up() {
  std::lock_guard<std::mutex> g(state.lock);
  if (state.open++ == 0) {
    state.read = leveldb_readoptions_create();
    state.write = leveldb_writeoptions_create();
    state.write_sync = leveldb_writeoptions_create();
    leveldb_writeoptions_set_sync(state.write_sync, 1);
  }
}

// With two databases open, the first close takes the count from 2 to 1 and keeps the sets; the
// second destroys them and clears the pointers, so that a later open can create them again.
void options_down() {
  std::lock_guard<std::mutex> g(state.lock);
  if (state.open <= 0) return;
  if (--state.open == 0) {
    leveldb_readoptions_destroy(state.read);
    leveldb_writeoptions_destroy(state.write);
    leveldb_writeoptions_destroy(state.write_sync);
    state.read = nullptr;
    state.write = nullptr;
    state.write_sync = nullptr;
  }
}

// The C interface hands out errors as text, so the kind is told by its prefix: `Corruption: bad
// block` matches, `IO error: lock` does not.
bool is_corruption(const char *err) { return err && strncmp(err, "Corruption:", 11) == 0; }

// A negative length asks for strlen; 0 stays 0, which the callers take as no key.
int key_length(const char *key, int keylen) { return keylen < 0 ? (int)strlen(key) : keylen; }

// A write that failed: one line for as many as fail the same way, without the key (which would
// make every line new); the key goes to DEBUG.
void report_write_failure(const char *key, int keylen, bool del, const char *why) {
  static const char fn[] = "ldb_update_record3";
  const char *what = del ? "delete" : "save";
  vbuf_t text;
  vbuf_init0(&text);
  vbuf_append(&text, fn);
  vbuf_append(&text, ": could not ");
  vbuf_append(&text, what);
  vbuf_append(&text, " record: ");
  vbuf_append(&text, why);
  periodic_entry(nullptr, XLOG_ERROR, &text);
  vbuf_freeptr(&text);
  xlog(XLOG_DEBUG, "%s: could not %s record `%.*s': %s\n", fn, what, keylen, key, why);
}

}  // namespace

void ldb_build_path(vbuf_t *out, const char *name) {
  vbuf_init(out);
  if (spooldir && *spooldir) {
    vbuf_append(out, spooldir);
    vbuf_append(out, "/leveldb");
    // mkdir makes just the last level, so the spool directory itself has to exist. A failure is
    // logged and the path still completed, which leaves it to the open to fail.
    if (mkdir(out->ptr, 0770) != 0 && errno != EEXIST)
      xlog(XLOG_ERROR, "%s: could not create `%s': %s\n", __func__, out->ptr, strerror(errno));
    vbuf_appendbyte(out, '/');
  }
  vbuf_append(out, name ? name : "");
}

leveldb_t *ldb_open2(const char *name, const leveldb_comparator_t *cmp, int create) {
  static const char op[] = "ldb_open2";
  if (!name) return nullptr;
  vbuf_t path;
  vbuf_init0(&path);
  ldb_build_path(&path, name);
  // Tested before LevelDB is asked, which would answer a missing database with an error.
  if (!create && access(path.ptr, F_OK) != 0) {
    vbuf_freeptr(&path);
    return nullptr;
  }
  leveldb_options_t *options = leveldb_options_create();
  leveldb_options_set_create_if_missing(options, create ? 1 : 0);
  // LevelDB keeps this pointer, so the comparator has to outlive the open database.
  if (cmp) leveldb_options_set_comparator(options, const_cast<leveldb_comparator_t *>(cmp));
  char *err = nullptr;
  leveldb_t *db = leveldb_open(options, path.ptr, &err);
  leveldb_options_destroy(options);
  xlog(XLOG_DEBUG, "%s: leveldb_open returned db `%s' at %p in `%s'\n", op, name, (void *)db,
       path.ptr);
  if (err) {
    if (create) xlog(XLOG_ERROR, "%s: leveldb_open returned error `%s' for `%s'\n", op, err, path.ptr);
    // Does not depend on `create`: a plain open of a corrupt database moves it aside too.
    if (is_corruption(err)) {
      std::string to = std::string(path.ptr) + ".broken";
      xlog(XLOG_WARNING, "%s: moving `%s' to `%s'\n", "ldb_move", path.ptr, to.c_str());
      // A directory: an older ".broken" copy is replaced by renaming it out of the way first.
      if (rename(path.ptr, to.c_str()) != 0) {
        // rename cannot replace a directory that has files in it, so the older copy gets the time
        // in seconds as a suffix, as in `x.broken.1700000000`, and the move is tried once more.
        std::string older = to + "." + std::to_string((long)time(nullptr));
        rename(to.c_str(), older.c_str());
        if (rename(path.ptr, to.c_str()) != 0)
          xlog(XLOG_ERROR, "%s: could not rename `%s': %s\n", "ldb_move", path.ptr,
               strerror(errno));
      }
    }
    leveldb_free(err);
    if (db) leveldb_close(db);
    vbuf_freeptr(&path);
    return nullptr;
  }
  vbuf_freeptr(&path);
  // Counted on success alone: the failed returns above take no count, and their callers get no
  // handle to close.
  options_up();
  return db;
}

leveldb_t *ldb_open(const char *name) { return ldb_open2(name, nullptr, 1); }

void ldb_close(leveldb_t *db) {
  if (!db) return;
  // The database closes before its count is given back, as the last count destroys the options.
  leveldb_close(db);
  options_down();
}

int ldb_read_vbuf2(leveldb_t *db, const char *key, int keylen, vbuf_t *target) {
  if (!db || !key || !target) return 0;
  keylen = key_length(key, keylen);
  if (keylen == 0) return 0;
  // Emptied before the lookup, so that a missing key or an error leaves no old value behind.
  vbuf_init(target);
  char *err = nullptr;
  size_t vlen = 0;
  char *value = leveldb_get(db, state.read, key, (size_t)keylen, &vlen, &err);
  if (err) {
    xlog(XLOG_ERROR, "%s: leveldb_get for `%.*s' returned error `%s'\n", "ldb_read_vbuf2", keylen,
         key, err);
    leveldb_free(err);
    leveldb_free(value);
    return -1;
  }
  // A missing key is no error to LevelDB: both value and err are null then.
  if (value) {
    vbuf_append2(target, value, (int)vlen);
    leveldb_free(value);
  }
  return 0;
}

int ldb_read_vbuf(leveldb_t *db, const vbuf_t *key, vbuf_t *target) {
  if (!key) return 0;
  // Passes the buffer's own length, so the key may hold zero bytes.
  return ldb_read_vbuf2(db, key->ptr, (int)vbuf_length(key), target);
}

int ldb_update_record4(leveldb_t *db, const char *key, int keylen, const char *value, int valuelen,
                       int sync) {
  if (!db || !key) return 0;
  keylen = key_length(key, keylen);
  if (keylen == 0) return 0;
  // A write without sync outlives a crash of the process but can be lost when the machine goes
  // down.
  leveldb_writeoptions_t *wo = sync ? state.write_sync : state.write;
  char *err = nullptr;
  // Unlike a negative key length, a negative value length does not mean NUL-terminated: -1 with a
  // text deletes the record.
  bool del = valuelen <= 0 || !value;
  if (del)
    leveldb_delete(db, wo, key, (size_t)keylen, &err);
  else
    leveldb_put(db, wo, key, (size_t)keylen, value, (size_t)valuelen, &err);
  if (err) {
    report_write_failure(key, keylen, del, err);
    leveldb_free(err);
    return -1;
  }
  return 0;
}

int ldb_update_record3(leveldb_t *db, const char *key, int keylen, const char *value,
                       int valuelen) {
  return ldb_update_record4(db, key, keylen, value, valuelen, 0);
}

int ldb_update_record2(leveldb_t *db, const char *key, int keylen, const vbuf_t *value) {
  return ldb_update_record4(db, key, keylen, value ? value->ptr : nullptr,
                            (int)vbuf_length(value), 0);
}

int ldb_update_record(leveldb_t *db, const vbuf_t *key, const vbuf_t *value) {
  if (!key) return 0;
  return ldb_update_record2(db, key->ptr, (int)vbuf_length(key), value);
}

int ldb_foreach(leveldb_t *db, ldb_foreach_func_t func, void *arg) {
  if (!db) return 0;
  time_t now = xgetsecs2("ldb_foreach");
  // The iterator sees the database as it is now; what func writes or deletes during the walk does
  // not change the records visited.
  leveldb_iterator_t *it = leveldb_create_iterator(db, state.read);
  int count = 0;
  for (leveldb_iter_seek_to_first(it); leveldb_iter_valid(it); leveldb_iter_next(it)) {
    // Counted before func runs: a stop at the third of five records returns 3.
    count++;
    if (!func) continue;
    size_t klen = 0, vlen = 0;
    const char *k = leveldb_iter_key(it, &klen);
    const char *v = leveldb_iter_value(it, &vlen);
    // Key and value point into the iterator and hold until it moves on, so func has to copy what
    // it keeps.
    if (!func(k, klen, v, vlen, now, arg)) break;
  }
  // A walk that the library ended early (a damaged block) says so; the records stay.
  char *err = nullptr;
  leveldb_iter_get_error(it, &err);
  if (err) {
    xlog(XLOG_ERROR, "%s: walk stopped after %d records: %s\n", "ldb_foreach", count, err);
    leveldb_free(err);
  }
  leveldb_iter_destroy(it);
  return count;
}

int ldb_open_count(void) {
  std::lock_guard<std::mutex> g(state.lock);
  return state.open;
}
