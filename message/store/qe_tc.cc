// Message store, Tokyo Cabinet backend: the hash file "qe" keyed by the id text.
//
// Module state: the database handle and `lock`, which every use of the handle takes (the handle
// may be closed at any time when the LevelDB backend has drained the file, so it is read only
// under the lock). A save is reported done only once its record is synced to disk; saves in flight
// together are written and synced as one group (`commit`, see group_commit.h), under `lock`. A
// load collects the keys of unreadable records and, after the walk, moves them
// byte for byte into the side file "qe-unreadable" for inspection; the export walk only reads.
#include <string.h>

#include <string>
#include <vector>

#include "base/thread/deadline.h"
#include "base/log.h"
#include "message/store/group_commit.h"
#include "message/store/qe-db.h"
#include "message/store/tcdriver.h"

namespace {

const char kName[] = "qe";
// Where a load puts the records it could not read.
const char kUnreadable[] = "qe-unreadable";

TCHDB *db = nullptr;
mutex_t lock_ = MUTEX_INITIALIZER;
mutex_t *const lock = &lock_;
group_commit_t commit;
long syncs = 0;  // under `lock`

// One save waiting for its group.
struct Save {
  connector_t *connector;
  QE *qe;
  const vbuf_t *value;
};

void report_failure(connector_t *connector, QE *qe, const char *err) {
  const qe_db_hooks_t *h = qe_db_get_hooks();
  slice_t name = (connector && h->connector_name) ? h->connector_name(connector) : slice_t{};
  if (name.len)
    xlog(XLOG_ERROR, "%s: %.*s could not save qe %s, errmsg='%s'\n", "qe_tc_store_qe",
         (int)name.len, name.ptr, qe->id_s, err);
  else
    xlog(XLOG_ERROR, "%s: could not save qe %s, errmsg='%s'\n", "qe_tc_store_qe", qe->id_s, err);
}

// Writes a group of saves and syncs the file once for all of them. A record that was put is in the
// file whatever the sync gives, so its QE is flagged as stored either way.
void write_group(void *, group_commit_item_t *const *items, int n) {
  MutexGuard g(lock);
  bool any = false;
  for (int i = 0; i < n; i++) {
    Save *s = static_cast<Save *>(items[i]->write);
    items[i]->rc = -1;
    if (!db) continue;
    if (!tchdbput(db, s->qe->id_s, (int)strlen(s->qe->id_s), s->value->ptr,
                  (int)s->value->len)) {
      report_failure(s->connector, s->qe, tchdberrmsg(tchdbecode(db)));
      continue;
    }
    s->qe->flags |= QE_FLAG_STORED_TC;
    items[i]->rc = 0;
    any = true;
  }
  if (!any) return;
  syncs++;
  if (tchdbsync(db)) return;
  const char *err = tchdberrmsg(tchdbecode(db));
  for (int i = 0; i < n; i++) {
    if (items[i]->rc != 0) continue;
    Save *s = static_cast<Save *>(items[i]->write);
    report_failure(s->connector, s->qe, err);
    items[i]->rc = -1;
  }
}

int store_qe(connector_t *connector, QE *qe, vbuf_t *value) {
  Save save{connector, qe, value};
  group_commit_item_t item;
  item.write = &save;
  return group_commit_submit(&commit, &item, write_group, nullptr);
}

// Walks every record; readable ones go to loader. The keys are collected under the lock first and
// each record is then read and handed over without it, so a loader may save or remove messages.
// Keys of rejected records are collected in bad, keys that skip accepts in dropped.
// Returns 0, or -1 when the library stopped the walk with an error.
int walk(qe_db_loader_t loader, void *arg, std::vector<std::string> *bad,
         bool (*skip)(const char *key, int keylen, void *arg), void *skiparg,
         std::vector<std::string> *dropped) {
  time_t now = xgetsecs2("qe_tc_loadall_with");
  std::vector<std::string> keys;
  int ecode;
  {
    MutexGuard g(lock);
    if (!db) return 0;
    if (!tchdbiterinit(db)) return -1;
    int klen = 0;
    while (char *k = static_cast<char *>(tchdbiternext(db, &klen))) {
      keys.emplace_back(k, (size_t)klen);
      tcfree(k);
    }
    ecode = tchdbecode(db);
  }
  int rc = 0;
  if (ecode != TCESUCCESS && ecode != TCENOREC) {
    xlog(XLOG_ERROR, "%s: walk of `%s' stopped: %s\n", "qe_tc_loadall_with", kName,
         tchdberrmsg(ecode));
    rc = -1;
  }
  for (const std::string &k : keys) {
    if (skip && skip(k.data(), (int)k.size(), skiparg)) {
      if (dropped) dropped->push_back(k);
      continue;
    }
    int vlen = 0;
    char *v = nullptr;
    int getcode = TCENOREC;
    {
      MutexGuard g(lock);
      if (db) {
        v = static_cast<char *>(tchdbget(db, k.data(), (int)k.size(), &vlen));
        if (!v) getcode = tchdbecode(db);
      }
    }
    if (!v) {
      // Removed meanwhile, or a record the library cannot read: that one stays and is reported.
      if (getcode != TCENOREC) {
        xlog(XLOG_ERROR, "%s: record `%s' of `%s' cannot be read: %s\n", "qe_tc_loadall_with",
             k.c_str(), kName, tchdberrmsg(getcode));
      }
      continue;
    }
    if (qe_db_add_from_data(k.data(), (int)k.size(), v, vlen, now, loader, arg,
                            QE_FLAG_STORED_TC) != 0 &&
        bad)
      bad->push_back(k);
    tcfree(v);
  }
  return rc;
}

void remove_keys(const std::vector<std::string> &keys, const char *why) {
  MutexGuard g(lock);
  if (!db) return;
  for (const std::string &k : keys) {
    if (tchdbout(db, k.data(), (int)k.size()))
      xlog(XLOG_WARNING, "%s: removed %s record `%s' from `%s'\n", "qe_tc_loadall_with", why,
           k.c_str(), kName);
    else
      xlog(XLOG_ERROR, "%s: could not remove qe `%s'\n", "qe_tc_loadall_with", k.c_str());
  }
}

// Moves records that cannot be read into the side file kUnreadable, byte for byte, so the store
// holds only the messages that were loaded and nothing is lost: a record leaves the store only
// after its copy was written. When the side file cannot be opened the records stay where they are.
void move_unreadable(const std::vector<std::string> &keys) {
  static const char op[] = "qe_tc_loadall_with";
  MutexGuard g(lock);
  if (!db) return;
  TCHDB *side = nullptr;
  if (tc_init2(kUnreadable, &side, 0, TC_INIT_KEEP_BROKEN) != 0 || !side) {
    xlog(XLOG_ERROR, "%s: %d unreadable records stay in `%s'\n", op, (int)keys.size(), kName);
    return;
  }
  for (const std::string &k : keys) {
    int vlen = 0;
    void *v = tchdbget(db, k.data(), (int)k.size(), &vlen);
    if (!v) continue;
    bool copied = tchdbput(side, k.data(), (int)k.size(), v, vlen) && tchdbsync(side);
    tcfree(v);
    if (copied && tchdbout(db, k.data(), (int)k.size()))
      xlog(XLOG_WARNING, "%s: moved unreadable record `%s' from `%s' to `%s'\n", op, k.c_str(),
           kName, kUnreadable);
    else
      xlog(XLOG_ERROR, "%s: unreadable record `%s' stays in `%s'\n", op, k.c_str(), kName);
  }
  tc_close(side);
}

}  // namespace

int qe_tc_init2(int flags) {
  MutexGuard g(lock);
  if (db) return 0;
  if (tc_init2(kName, &db, 0, flags) != 0) return (flags & TC_INIT_EXISTING) ? 0 : -1;
  return 0;
}

int qe_tc_init(void) { return qe_tc_init2(0); }

void qe_tc_shutdown(void) {
  MutexGuard g(lock);
  tc_close(db);
  db = nullptr;
}

int qe_tc_isopen(void) {
  MutexGuard g(lock);
  return db != nullptr;
}

long qe_tc_count(void) {
  MutexGuard g(lock);
  return db ? (long)tchdbrnum(db) : 0;
}

int qe_tc_store(connector_t *connector, QE *qe, vbuf_t *scratch) {
  return qe_db_pack_and_store(connector, qe, scratch, store_qe);
}

int qe_tc_save(connector_t *connector, QE *qe, vbuf_t *scratch) {
  return qe_tc_store(connector, qe, scratch);
}

int qe_tc_remove(QE *qe) {
  if (!qe) return 0;
  MutexGuard g(lock);
  if (!db) return 0;
  xlog(XLOG_DEBUG2, "%s: enter id %s\n", __func__, qe->id_s);
  if (!tchdbout(db, qe->id_s, (int)strlen(qe->id_s))) {
    xlog(XLOG_ERROR, "%s: could not remove qe `%s'\n", __func__, qe->id_s);
    return -1;
  }
  return 0;
}

void qe_tc_remove_if_empty(void) {
  MutexGuard g(lock);
  if (db) tc_close_and_remove_empty(&db, nullptr, kName);
}

int qe_tc_loadall(void) {
  const qe_db_hooks_t *h = qe_db_get_hooks();
  return qe_tc_loadall_with(h->load_one, h->load_one_arg);
}

int qe_tc_loadall_with(qe_db_loader_t loader, void *arg) {
  std::vector<std::string> bad;
  int rc = walk(loader, arg, &bad, nullptr, nullptr, nullptr);
  if (!bad.empty()) move_unreadable(bad);
  return rc;
}

int qe_tc_loadall_skipping(qe_db_loader_t loader, void *arg,
                           bool (*skip)(const char *key, int keylen, void *arg), void *skiparg) {
  std::vector<std::string> bad, dropped;
  int rc = walk(loader, arg, &bad, skip, skiparg, &dropped);
  if (!bad.empty()) move_unreadable(bad);
  if (!dropped.empty()) remove_keys(dropped, "superseded");
  return rc;
}

void qe_tc_export(FILE *file) { qe_tc_export_skipping(file, nullptr, nullptr); }

void qe_tc_export_skipping(FILE *file, bool (*skip)(const char *key, int keylen, void *arg),
                           void *skiparg) {
  walk(
      [](QE *qe, const char *, void *f) {
        queue_printxml(static_cast<FILE *>(f), qe);
        qe_free0(qe);
        return 0;
      },
      file, nullptr, skip, skiparg, nullptr);
  // The orphan queue lives above this layer and installs its walk as a hook.
  const qe_db_hooks_t *h = qe_db_get_hooks();
  auto print = [](QE *qe, void *f) { queue_printxml(static_cast<FILE *>(f), qe); };
  if (h->orphans_foreach) h->orphans_foreach(print, file, 1);
}

int qe_tc_save_batch(qe_db_batch_item_t *items, int n) {
  if (!items || n <= 0) return 0;
  std::vector<Save> saves((size_t)n);
  std::vector<group_commit_item_t> group((size_t)n);
  std::vector<group_commit_item_t *> ptrs;
  for (int i = 0; i < n; i++) {
    if (!items[i].qe) continue;  // removals are made at once by qe_tc_remove
    saves[i] = Save{items[i].connector, items[i].qe, items[i].value};
    group[i].write = &saves[i];
    ptrs.push_back(&group[i]);
  }
  if (!ptrs.empty()) write_group(nullptr, ptrs.data(), (int)ptrs.size());
  int rc = 0;
  for (int i = 0; i < n; i++) {
    items[i].rc = items[i].qe ? group[i].rc : 0;
    if (items[i].rc != 0) rc = -1;
  }
  return rc;
}

long qe_tc_sync_count(void) {
  MutexGuard g(lock);
  return syncs;
}
