// Message status store, LevelDB backend: the database "qeinfo" with its insertion chain, draining
// an older Tokyo Cabinet file.
//
// Chain: "first" names the oldest record, "next-<id>" the record added after <id>, "last" the
// newest. A new record, its link and "last" are written in one write batch, and so is every
// trim, so a crash leaves either all or none of a step: every record stays reachable from
// "first" and every link names a record. `count_lock` guards the record count, the last id and
// the trim time, and is held across every save and trim so that chain and count stay in step;
// finds read without it.
#include <string.h>

#include <mutex>
#include <string>

#include "base/log.h"
#include "base/log/profiling.h"
#include "message/store/ldb.h"
#include "message/store/qeinfo_db.h"
#include "message/storage.h"
#include "message/store/tcdriver.h"

namespace {

const char kName[] = "qeinfo";
const char kFirst[] = "first";
const char kLast[] = "last";
const char kNext[] = "next-";
constexpr int kMaxMissing = 100;

leveldb_t *db = nullptr;
std::mutex count_lock;
int count = 0;
std::string last_id;
time_t last_trim = 0;

bool is_link_key(const char *k, size_t len) {
  std::string key(k, len);
  return key == kFirst || key == kLast || key.compare(0, strlen(kNext), kNext) == 0;
}

int get(const std::string &key, std::string *out) {
  vbuf_t v;
  vbuf_init0(&v);
  int rc = ldb_read_vbuf2(db, key.data(), (int)key.size(), &v);
  out->assign(v.ptr, v.len);
  vbuf_freeptr(&v);
  return rc;
}

// One write batch; an empty value deletes the key, as with the single writes of ldb.
class Batch {
 public:
  Batch() : b_(leveldb_writebatch_create()) {}
  ~Batch() { leveldb_writebatch_destroy(b_); }
  Batch(const Batch &) = delete;
  Batch &operator=(const Batch &) = delete;
  void put(const std::string &key, const std::string &value) {
    if (value.empty())
      leveldb_writebatch_delete(b_, key.data(), key.size());
    else
      leveldb_writebatch_put(b_, key.data(), key.size(), value.data(), value.size());
  }
  // 0, or -1 (logged) when the batch was not written: then none of it was.
  int write(const char *op) {
    if (!db) return -1;
    leveldb_writeoptions_t *wo = leveldb_writeoptions_create();
    char *err = nullptr;
    leveldb_write(db, wo, b_, &err);
    leveldb_writeoptions_destroy(wo);
    if (!err) return 0;
    xlog(XLOG_ERROR, "%s: could not write to `%s': %s\n", op, kName, err);
    leveldb_free(err);
    return -1;
  }

 private:
  leveldb_writebatch_t *b_;
};

// Saves the record; a new one joins the chain. REQUIRES: count_lock held.
int save_locked(const char *id, const qeinfo_t *info, bool isnew) {
  static const char op[] = "qeinfo_leveldb_save";
  vbuf_t packed;
  vbuf_init0(&packed);
  storage_pack_qeinfo(&packed, info);
  std::string existing;
  if (isnew && get(id, &existing) == 0 && !existing.empty()) {
    xlog(XLOG_DEBUG2, "%s: record `%s' already exists, clearing the increase flag\n", op, id);
    isnew = false;
  }
  Batch batch;
  batch.put(id, std::string(packed.ptr, packed.len));
  vbuf_freeptr(&packed);
  std::string link = last_id.empty() ? std::string(kFirst) : kNext + last_id;
  if (isnew) {
    batch.put(link, id);
    batch.put(kLast, id);
  }
  int rc = batch.write(op);
  if (rc != 0 || !isnew) return rc;
  count++;
  last_id = id;
  xlog(XLOG_DEBUG2, "%s: now there are %d records, `%s' follows '%s'\n", op, count, id,
       link.c_str());
  return 0;
}

// Removes up to excess records from the front of the chain in one batch; returns the number
// removed (0 when the batch could not be written). REQUIRES: count_lock held.
int do_trim(int excess) {
  static const char op[] = "qeinfo_leveldb_do_trim";
  std::string current;
  int rc = get(kFirst, &current);
  xlog(XLOG_DEBUG2, "%s: fetching record `%s' returned %d and data `%s'\n", op, kFirst, rc,
       current.c_str());
  Batch batch;
  int removed = 0, missing = 0;
  while (removed < excess && rc == 0 && !current.empty()) {
    std::string record;
    int r = get(current, &record);
    xlog(XLOG_DEBUG2, "%s: fetching record `%s' returned %d and %d bytes\n", op, current.c_str(), r,
         (int)record.size());
    if (r != 0) break;
    if (!record.empty()) {
      batch.put(current, "");
      removed++;
    } else if (++missing > kMaxMissing) {
      xlog(XLOG_DEBUG, "%s: more than %d missing records, last one was `%s'\n", op, kMaxMissing,
           current.c_str());
      break;
    }
    std::string link = kNext + current;
    std::string next;
    rc = get(link, &next);
    xlog(XLOG_DEBUG2, "%s: fetching record `%s' returned %d\n", op, link.c_str(), rc);
    if (rc != 0) break;
    batch.put(link, "");
    current = next;
  }
  batch.put(kFirst, current);
  // An emptied chain starts again at "first" with the next record.
  bool emptied = current.empty() && rc == 0;
  if (emptied) batch.put(kLast, "");
  if (batch.write(op) != 0) return 0;
  xlog(XLOG_DEBUG2, "%s: '%s' is now `%s'\n", op, kFirst, current.c_str());
  if (emptied) last_id.clear();
  return removed;
}

void count_records() {
  count = 0;
  ldb_foreach(
      db,
      [](const char *k, size_t klen, const char *, size_t, time_t, void *) {
        if (!is_link_key(k, klen)) count++;
        return true;
      },
      nullptr);
  get(kLast, &last_id);
  if (!last_id.empty()) xlog(XLOG_DEBUG, "%s: restored last id `%s'\n", "qeinfo_leveldb_count_records", last_id.c_str());
  xlog(XLOG_DEBUG, "%s: found %d records\n", "qeinfo_leveldb_count_records", count);
}

// The record of id from LevelDB (1), else from the old file (2); 0 when neither holds it.
int lookup(const char *id, qeinfo_t *info) {
  std::string v;
  if (get(id, &v) == 0 && !v.empty()) {
    storage_unpack_qeinfo(info, v.data(), (int)v.size());
    return 1;
  }
  return qeinfo_tc_find(id, info) ? 2 : 0;
}

}  // namespace

int qeinfo_leveldb_init(void) {
  xlog(XLOG_DEBUG, "%s: enter\n", __func__);
  qeinfo_tc_init2(TC_INIT_EXISTING);
  int rc = 0;
  db = ldb_open(kName);
  if (db)
    qeinfo_tc_remove_if_empty();
  else
    rc = -1;
  std::lock_guard<std::mutex> g(count_lock);
  last_id.clear();
  last_trim = 0;
  count = 0;
  if (db) count_records();
  return rc;
}

void qeinfo_leveldb_shutdown(void) {
  xlog(XLOG_DEBUG2, "%s: enter\n", __func__);
  qeinfo_tc_shutdown();
  ldb_close(db);
  db = nullptr;
  std::lock_guard<std::mutex> g(count_lock);
  last_id.clear();
  count = 0;
}

int qeinfo_leveldb_find(const char *id, qeinfo_t *info) {
  if (!id || !*id || !info) return 0;
  xlog(XLOG_DEBUG2, "%s: enter for qe `%s'\n", __func__, id);
  std::string v;
  if (get(id, &v) == 0 && !v.empty()) {
    xlog(XLOG_DEBUG2, "%s: found qeinfo for `%s' with length %d\n", __func__, id, (int)v.size());
    storage_unpack_qeinfo(info, v.data(), (int)v.size());
    return 1;
  }
  return qeinfo_tc_find(id, info);
}

void qeinfo_leveldb_update(QE *qe, ozm_status_t status) {
  if (!qe) return;
  xlog(XLOG_DEBUG2, "%s: enter for qe `%s' with status %d\n", __func__, qe->id_s, (int)status);
  if (!db || !qe->id_s[0]) return;
  qeinfo_t info;
  qeinfo_init(&info);
  bool isnew = lookup(qe->id_s, &info) != 1;
  qeinfo_update(&info, status, qe);
  {
    std::lock_guard<std::mutex> g(count_lock);
    save_locked(qe->id_s, &info, isnew);
  }
  qeinfo_destroy(&info);
}

void qeinfo_leveldb_set_status(const char *id, ozm_status_t status) {
  if (!id) return;
  xlog(XLOG_DEBUG2, "%s: enter for qe `%s' with status %d\n", __func__, id, (int)status);
  if (!db || !*id) return;
  qeinfo_t info;
  qeinfo_init(&info);
  int where = lookup(id, &info);
  if (where) {
    info.status = status;
    // A record copied from the old file joins the chain, or no trim would ever reach it.
    std::lock_guard<std::mutex> g(count_lock);
    save_locked(id, &info, where == 2);
  }
  qeinfo_destroy(&info);
}

void qeinfo_leveldb_trim(int maxsize, time_t now) {
  if (maxsize < 0) maxsize = 0;
  std::lock_guard<std::mutex> g(count_lock);
  if (now <= last_trim) return;
  xlog(XLOG_DEBUG2, "%s: enter with maxsize %d and current count %d\n", __func__, maxsize, count);
  int removed = 0;
  if (db && count > maxsize) {
    removed = do_trim(count - maxsize);
    count -= removed;
  }
  if (qeinfo_tc_isopen() && maxsize - count >= 0) {
    qeinfo_tc_trim(maxsize - count, now);
    qeinfo_tc_remove_if_empty();
  }
  last_trim = now;
  if (profiling_enabled && removed > 0)
    xlog(XLOG_FAC_PROFILING | XLOG_INFO, "removing the %d oldest qeinfo records\n", removed);
}

int qeinfo_leveldb_count(void) {
  std::lock_guard<std::mutex> g(count_lock);
  return count;
}
