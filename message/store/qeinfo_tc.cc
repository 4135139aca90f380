// Message status store, Tokyo Cabinet backend: the B+ tree "qeinfo" with its order keys.
//
// Module state under `lock`: the database, the next insertion number, the number of order keys and
// the time of the last successful trim. A record and its order key are written in one transaction,
// and every trim is one, so a crash leaves no record without its order key and no order key
// without its record. Every access takes the lock, the handle too (the LevelDB
// backend closes a drained file while finds may run).
#include <string.h>
#include <unistd.h>

#include <string>

#include "base/log.h"
#include "message/store/qeinfo_db.h"
#include "message/storage.h"
#include "message/store/tcdriver.h"

namespace {

const char kName[] = "qeinfo";
constexpr int kOrderKeyLen = 9;

TCBDB *db = nullptr;
mutex_t lock_ = MUTEX_INITIALIZER;
mutex_t *const lock = &lock_;
uint64_t next_seq = 1;
long norder = 0;
time_t last_trim = 0;

bool is_order_key(const char *k, int len) { return len == kOrderKeyLen && k[0] == 0; }

std::string order_key(uint64_t seq) {
  std::string k(kOrderKeyLen, '\0');
  for (int i = 0; i < 8; i++) k[8 - i] = (char)((seq >> (8 * i)) & 0xFF);
  return k;
}

uint64_t order_seq(const char *k) {
  uint64_t seq = 0;
  for (int i = 1; i < kOrderKeyLen; i++) seq = (seq << 8) | (unsigned char)k[i];
  return seq;
}

// Counts the order keys and finds the next insertion number. REQUIRES: lock held.
void scan_order_keys() {
  norder = 0;
  next_seq = 1;
  BDBCUR *cur = tcbdbcurnew(db);
  for (bool ok = tcbdbcurfirst(cur); ok; ok = tcbdbcurnext(cur)) {
    int klen = 0;
    const char *k = static_cast<const char *>(tcbdbcurkey3(cur, &klen));
    if (!k || !is_order_key(k, klen)) break;
    norder++;
    next_seq = order_seq(k) + 1;
  }
  tcbdbcurdel(cur);
}

// Reads the record of id into info; true when it was there and decoded. REQUIRES: lock held.
bool read_locked(const char *id, qeinfo_t *info) {
  int vlen = 0;
  const char *v = static_cast<const char *>(tcbdbget3(db, id, (int)strlen(id), &vlen));
  if (!v) return false;
  return storage_unpack_qeinfo(info, v, vlen) == 0;
}

// Writes the record and, for a new one, its order key in one transaction, so that a crash never
// leaves a record that no trim reaches. REQUIRES: lock held.
void write_locked(const char *id, const qeinfo_t *info, bool isnew) {
  vbuf_t packed;
  vbuf_init0(&packed);
  storage_pack_qeinfo(&packed, info);
  std::string k = order_key(next_seq);
  bool ok = tcbdbtranbegin(db);
  int ecode = ok ? TCESUCCESS : tcbdbecode(db);
  if (ok) {
    ok = tcbdbput(db, id, (int)strlen(id), packed.ptr, (int)packed.len) &&
         (!isnew || tcbdbput(db, k.data(), (int)k.size(), id, (int)strlen(id)));
    if (ok) {
      ok = tcbdbtrancommit(db);
      if (!ok) ecode = tcbdbecode(db);
    } else {
      ecode = tcbdbecode(db);
      tcbdbtranabort(db);
    }
  }
  if (ok && isnew) {
    next_seq++;
    norder++;
  }
  if (!ok) {
    xlog(XLOG_ERROR, "%s: could not save qeinfo for %s: error %d: %s\n", "qeinfo_tc_update", id,
         ecode, tcbdberrmsg(ecode));
  }
  vbuf_freeptr(&packed);
}

long count_locked() { return (long)tcbdbrnum(db) - norder; }

// Removes up to excess records, oldest first. Returns false when a removal failed.
bool remove_oldest(long excess, long *removed) {
  BDBCUR *cur = tcbdbcurnew(db);
  bool ok = true;
  tcbdbcurfirst(cur);
  while (*removed < excess) {
    int klen = 0;
    const char *k = static_cast<const char *>(tcbdbcurkey3(cur, &klen));
    if (!k) break;
    std::string key(k, (size_t)klen);
    if (is_order_key(k, klen)) {
      int vlen = 0;
      const char *v = static_cast<const char *>(tcbdbcurval3(cur, &vlen));
      std::string id(v ? v : "", v ? (size_t)vlen : 0);
      if (!tcbdbcurout(cur)) {
        ok = false;
        break;
      }
      norder--;
      if (!id.empty() && tcbdbout(db, id.data(), (int)id.size())) (*removed)++;
      tcbdbcurfirst(cur);
      continue;
    }
    // No order key left: an older file's records go in key order.
    if (!tcbdbcurout(cur)) {
      int ecode = tcbdbecode(db);
      xlog(XLOG_ERROR, "%s: could not remove qeinfo for `%s': error %d: %s\n", "qeinfo_tc_trim",
           key.c_str(), ecode, tcbdberrmsg(ecode));
      ok = false;
      break;
    }
    (*removed)++;
  }
  tcbdbcurdel(cur);
  return ok;
}

}  // namespace

int qeinfo_tc_compare(const char *a, int alen, const char *b, int blen, void *) {
  bool ao = is_order_key(a, alen), bo = is_order_key(b, blen);
  if (ao != bo) return ao ? -1 : 1;
  if (ao) return memcmp(a, b, kOrderKeyLen);
  return qeinfo_compare(a, alen, b, blen);
}

int qeinfo_tc_init2(int flags) {
  MutexGuard g(lock);
  if (db) return 0;
  if (tc_init_b(kName, &db, 0, qeinfo_tc_compare, flags) != 0) {
    db = nullptr;
    return (flags & TC_INIT_EXISTING) ? 0 : -1;
  }
  if (!db) return 0;
  scan_order_keys();
  last_trim = 0;
  return 0;
}

int qeinfo_tc_init(void) { return qeinfo_tc_init2(0); }

void qeinfo_tc_shutdown(void) {
  MutexGuard g(lock);
  tc_close_b(db);
  db = nullptr;
}

int qeinfo_tc_isopen(void) {
  MutexGuard g(lock);
  return db != nullptr;
}

long qeinfo_tc_count(void) {
  MutexGuard g(lock);
  return db ? count_locked() : 0;
}

int qeinfo_tc_find(const char *id, qeinfo_t *info) {
  if (!id || !info) return 0;
  MutexGuard g(lock);
  if (!db) return 0;
  xlog(XLOG_DEBUG, "%s: enter qeid `%s'\n", __func__, id);
  return read_locked(id, info) ? 1 : 0;
}

void qeinfo_tc_update(QE *qe, ozm_status_t status) {
  if (!qe) return;
  xlog(XLOG_DEBUG, "%s: enter qe `%s' status %d\n", __func__, qe->id_s, (int)status);
  if (!qe->id_s[0]) return;
  qeinfo_t info;
  qeinfo_init(&info);
  MutexGuard g(lock);
  if (!db) return;
  bool existed = read_locked(qe->id_s, &info);
  qeinfo_update(&info, status, qe);
  write_locked(qe->id_s, &info, !existed);
  qeinfo_destroy(&info);
}

void qeinfo_tc_set_status(const char *id, ozm_status_t status) {
  if (!id) return;
  xlog(XLOG_DEBUG, "%s: enter qe `%s' status %d\n", __func__, id, (int)status);
  if (!*id) return;
  qeinfo_t info;
  qeinfo_init(&info);
  MutexGuard g(lock);
  if (db && read_locked(id, &info)) {
    info.status = status;
    write_locked(id, &info, false);
  }
  qeinfo_destroy(&info);
}

void qeinfo_tc_trim(int maxsize, time_t now) {
  static const char op[] = "qeinfo_tc_trim";
  if (maxsize < 0) maxsize = 0;
  MutexGuard g(lock);
  if (!db) return;
  if (now <= last_trim) {
    xlog(XLOG_DEBUG2, "%s: already trimmed this second\n", op);
    return;
  }
  long count = count_locked();
  if (count <= maxsize) {
    xlog(XLOG_DEBUG2, "%s: have %lld records, max limit is %d\n", op, (long long)count, maxsize);
    return;
  }
  if (!tcbdbtranbegin(db)) {
    int ecode = tcbdbecode(db);
    xlog(XLOG_ERROR, "%s: could not start transaction: error %d: %s\n", op, ecode,
         tcbdberrmsg(ecode));
    return;
  }
  long excess = count - maxsize;
  xlog(XLOG_DEBUG, "%s: removing %lld records\n", op, (long long)excess);
  long norder_before = norder;
  long removed = 0;
  remove_oldest(excess, &removed);
  if (tcbdbtrancommit(db)) {
    last_trim = now;
    xlog(XLOG_DEBUG, "%s: new record count is %lld\n", op, (long long)count_locked());
  } else {
    int ecode = tcbdbecode(db);
    xlog(XLOG_ERROR, "%s: could not commit transaction: error %d: %s\n", op, ecode,
         tcbdberrmsg(ecode));
    norder = norder_before;
    scan_order_keys();
  }
}

void qeinfo_tc_remove_if_empty(void) {
  MutexGuard g(lock);
  if (!db || count_locked() > 0) return;
  // Order keys without records are left-overs: the file holds no message any more.
  tc_close_b(db);
  db = nullptr;
  norder = 0;
  vbuf_t path;
  vbuf_init0(&path);
  tc_getdbpath_b(kName, &path);
  xlog(XLOG_DEBUG, "%s: removing `%s'\n", "tc_remove", path.ptr);
  unlink(path.ptr);
  vbuf_freeptr(&path);
}
