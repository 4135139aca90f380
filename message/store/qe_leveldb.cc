// Message store, LevelDB backend: the database "qe" keyed by the id text, draining an older Tokyo
// Cabinet file "qe".
//
// Module state: the database handle (thread-safe, used without a lock here). Writes are synced to
// disk: a message answered as accepted must survive a power loss. A failed batch is reported
// through the repeat suppression. A QE that still carries
// QE_FLAG_STORED_TC when it is saved here leaves the old file at once, so no id is in both stores
// for longer than one save; should a crash leave one in both, the load keeps the LevelDB copy.
#include <string.h>
#include <unistd.h>

#include <string>
#include <unordered_set>

#include "base/log.h"
#include "base/log/repeat.h"
#include "message/store/ldb.h"
#include "message/store/qe-db.h"
#include "message/store/qe_commit.h"
#include "message/store/tcdriver.h"

namespace {

const char kName[] = "qe";

leveldb_t *db = nullptr;

// A QE now in LevelDB leaves the old file.
void leave_tc(QE *qe) {
  if (!(qe->flags & QE_FLAG_STORED_TC)) return;
  if (qe_tc_remove(qe) == 0) qe->flags &= ~QE_FLAG_STORED_TC;
}

int store_qe(connector_t *connector, QE *qe, vbuf_t *value) {
  (void)connector;
  int rc = ldb_update_record4(db, qe->id_s, (int)strlen(qe->id_s), value->ptr, (int)value->len, 1);
  if (rc != 0 || !db) return db ? rc : -1;
  qe->flags |= QE_FLAG_STORED_LEVELDB;
  if (qe->flags & QE_FLAG_STORED_TC) {
    leave_tc(qe);
    qe_tc_remove_if_empty();
  }
  return 0;
}

bool in_leveldb(const char *key, int keylen, void *) {
  size_t vlen = 0;
  char *err = nullptr;
  leveldb_readoptions_t *ro = leveldb_readoptions_create();
  char *v = leveldb_get(db, ro, key, (size_t)keylen, &vlen, &err);
  leveldb_readoptions_destroy(ro);
  bool found = v != nullptr && !err;
  leveldb_free(v);
  leveldb_free(err);
  return found;
}

struct LoadCtx {
  qe_db_loader_t loader;
  void *arg;
  const std::unordered_set<std::string> *skip = nullptr;  // ids loaded already
};

// The loader of the walk over the old file: notes every id it hands on.
struct TcLoadCtx {
  qe_db_loader_t loader;
  void *arg;
  std::unordered_set<std::string> ids;
};

int tc_load_one(QE *qe, const char *connectorname, void *arg) {
  TcLoadCtx *c = static_cast<TcLoadCtx *>(arg);
  c->ids.insert(qe->id_s);
  if (c->loader) return c->loader(qe, connectorname, c->arg);
  qe_free0(qe);
  return 0;
}

bool load_one(const char *key, size_t keylen, const char *value, size_t valuelen, time_t now,
              void *arg) {
  LoadCtx *c = static_cast<LoadCtx *>(arg);
  if (c->skip && c->skip->count(std::string(key, keylen))) return true;
  // Rejected records are reported by the unpacking and stay in the database.
  qe_db_add_from_data(key, (int)keylen, value, (int)valuelen, now, c->loader, c->arg,
                      QE_FLAG_STORED_LEVELDB);
  return true;
}

// A batch that could not be written. A full disk fails every batch the same way: the line goes
// through the repeat suppression, without the batch's count and first id (which would make each
// line new); those go to DEBUG.
void report_batch_failure(const qe_db_batch_item_t *items, int n, const char *why) {
  static const char fn[] = "qe_leveldb_save_batch";
  vbuf_t text;
  vbuf_init0(&text);
  vbuf_append(&text, fn);
  vbuf_append(&text, ": messages could not be written: ");
  vbuf_append(&text, why);
  periodic_entry(nullptr, XLOG_ERROR, &text);
  vbuf_freeptr(&text);
  xlog(XLOG_DEBUG, "%s: could not write %d messages (first qe %s): %s\n", fn, n,
       items[0].qe ? items[0].qe->id_s : items[0].key ? items[0].key : "", why);
}

}  // namespace

int qe_leveldb_init(void) {
  xlog(XLOG_DEBUG, "%s: enter\n", __func__);
  qe_tc_init2(TC_INIT_EXISTING);
  if (!qe_tc_isopen()) {
    // Still there after a failed open: not damaged (that is moved aside) but locked, unreadable or
    // the like. Starting without it would leave its messages unsent, so the start fails.
    vbuf_t path;
    vbuf_init0(&path);
    tc_getdbpath(kName, &path);
    bool there = access(path.ptr, F_OK) == 0;
    if (there)
      xlog(XLOG_ERROR, "%s: the old message store `%s' could not be opened\n", __func__, path.ptr);
    vbuf_freeptr(&path);
    if (there) return -1;
  }
  db = ldb_open(kName);
  if (!db) {
    qe_tc_shutdown();
    return -1;
  }
  qe_tc_remove_if_empty();
  return 0;
}

void qe_leveldb_shutdown(void) {
  qe_tc_shutdown();
  xlog(XLOG_DEBUG, "%s: enter with db at %p\n", __func__, (void *)db);
  ldb_close(db);
  db = nullptr;
}

int qe_leveldb_save(connector_t *connector, QE *qe, vbuf_t *scratch) {
  return qe_db_pack_and_store(connector, qe, scratch, store_qe);
}

int qe_leveldb_save_batch(qe_db_batch_item_t *items, int n) {
  if (!items || n <= 0) return 0;
  for (int i = 0; i < n; i++) items[i].rc = -1;
  if (!db) {
    report_batch_failure(items, n, "no database");
    return -1;
  }
  leveldb_writebatch_t *batch = leveldb_writebatch_create();
  for (int i = 0; i < n; i++) {
    const QE *qe = items[i].qe;
    if (qe)
      leveldb_writebatch_put(batch, qe->id_s, strlen(qe->id_s), items[i].value->ptr,
                             items[i].value->len);
    else if (items[i].key && items[i].value)
      leveldb_writebatch_put(batch, items[i].key, strlen(items[i].key), items[i].value->ptr,
                             items[i].value->len);
    else if (items[i].key)
      leveldb_writebatch_delete(batch, items[i].key, strlen(items[i].key));
  }
  // A batch of removals alone is written without a sync: nobody waits for it, and the next
  // synced write takes it to disk (a removal lost to a power cut only sends a message again).
  bool saves = false;
  for (int i = 0; i < n && !saves; i++) saves = items[i].qe || items[i].value;
  leveldb_writeoptions_t *wo = leveldb_writeoptions_create();
  leveldb_writeoptions_set_sync(wo, saves ? 1 : 0);
  char *err = nullptr;
  leveldb_write(db, wo, batch, &err);
  leveldb_writeoptions_destroy(wo);
  leveldb_writebatch_destroy(batch);
  if (err) {
    report_batch_failure(items, n, err);
    leveldb_free(err);
    return -1;
  }
  bool left_tc = false;
  for (int i = 0; i < n; i++) {
    QE *qe = items[i].qe;
    items[i].rc = 0;
    if (!qe) continue;
    qe->flags |= QE_FLAG_STORED_LEVELDB;
    if (qe->flags & QE_FLAG_STORED_TC) {
      leave_tc(qe);
      left_tc = true;
    }
  }
  if (left_tc) qe_tc_remove_if_empty();
  return 0;
}

int qe_leveldb_isopen(void) { return db != nullptr; }

int qe_leveldb_remove(QE *qe) {
  if (!db || !qe || !qe->id_s[0]) return -1;
  xlog(XLOG_DEBUG, "%s: enter for qe `%s'\n", __func__, qe->id_s);
  int rc = 0;
  if (qe->flags & QE_FLAG_STORED_TC) {
    rc = qe_tc_remove(qe);
    qe_tc_remove_if_empty();
  }
  // A copy left in the old file would come back at the next start: that is reported. The LevelDB
  // record goes with the next group write: a sender does not wait a sync for each message it
  // ends, and a removal lost to a power cut only sends a message again.
  qe_db_remove_committed(qe->id_s);
  return rc;
}

int qe_leveldb_loadall(void) {
  const qe_db_hooks_t *h = qe_db_get_hooks();
  return qe_leveldb_loadall_with(h->load_one, h->load_one_arg);
}

int qe_leveldb_loadall_with(qe_db_loader_t loader, void *arg) {
  xlog(XLOG_DEBUG, "%s: enter\n", __func__);
  qe_db_commit_flush();
  TcLoadCtx tc{loader, arg, {}};
  if (db)
    qe_tc_loadall_skipping(tc_load_one, &tc, in_leveldb, nullptr);
  else
    qe_tc_loadall_with(tc_load_one, &tc);
  qe_tc_remove_if_empty();
  LoadCtx ctx{loader, arg, &tc.ids};
  ldb_foreach(db, load_one, &ctx);
  return 0;
}

void qe_leveldb_export(FILE *file) {
  qe_db_commit_flush();
  LoadCtx ctx{[](QE *qe, const char *, void *f) {
                queue_printxml(static_cast<FILE *>(f), qe);
                qe_free0(qe);
                return 0;
              },
              file, nullptr};
  ldb_foreach(db, load_one, &ctx);
  // An id in both stores (a crash between the two writes of a move) is written once.
  if (db)
    qe_tc_export_skipping(file, in_leveldb, nullptr);
  else
    qe_tc_export(file);
}

long qe_leveldb_count(void) {
  qe_db_commit_flush();
  return ldb_foreach(db, nullptr, nullptr);
}
