// Delivery-report backend on LevelDB: the database "dlr" keyed by the record id, draining an old
// Tokyo Cabinet "dlr" file.
//
// Module state: the handle (thread-safe; opened and closed on the main thread at start and
// shutdown) and `commit`. Saves are synced before they report success, as the message store's:
// a record whose message was acknowledged must survive a power loss. Saves in flight together
// are written as one synced write batch (group_commit.h), so concurrent savers share one sync.
// Removals are written without a sync: nobody waits for them, the next synced write takes them to
// disk, and a removal lost to a power cut only brings back a record that expires later.
//
// A record saved here leaves the old file at once (its first save or removal), so an id is in both
// stores for at most one save; should a crash leave one in both, the load keeps the LevelDB copy.
#include <string.h>

#include <string>

#include "base/thread/deadline.h"
#include "base/log.h"
#include "base/log/progress.h"
#include "message/store/group_commit.h"
#include "message/store/ldb.h"
#include "message/storage.h"
#include "message/store/tcdriver.h"
#include "services/dlr_db.h"
#include "services/dlr_records.h"

namespace {

const char kName[] = "dlr";
const char kLoadTitle[] = "loading DLRs from the database";

leveldb_t *db = nullptr;
group_commit_t commit;

struct Save {
  const dlr_t *dlr;
  const vbuf_t *value;
};

// Writes the batch with one synced write and frees it: null, or the error text (leveldb_free).
char *write_synced(leveldb_writebatch_t *batch) {
  leveldb_writeoptions_t *wo = leveldb_writeoptions_create();
  leveldb_writeoptions_set_sync(wo, 1);
  char *err = nullptr;
  leveldb_write(db, wo, batch, &err);
  leveldb_writeoptions_destroy(wo);
  leveldb_writebatch_destroy(batch);
  return err;
}

// One synced write batch for the group.
void run_saves(void *, group_commit_item_t *const *items, int n) {
  if (db == nullptr) return;  // every rc stays -1
  leveldb_writebatch_t *batch = leveldb_writebatch_create();
  for (int i = 0; i < n; i++) {
    const Save *s = static_cast<const Save *>(items[i]->write);
    leveldb_writebatch_put(batch, vbuf_notnull(&s->dlr->id), vbuf_length(&s->dlr->id),
                           s->value->ptr, s->value->len);
  }
  char *err = write_synced(batch);
  if (err != nullptr) {
    const Save *first = static_cast<const Save *>(items[0]->write);
    xlog(XLOG_FAC_DLR | XLOG_ERROR, "%s: could not save %d dlrs (first %s): %s\n",
         "dlr_leveldb_save", n, vbuf_notnull(&first->dlr->id), err);
    leveldb_free(err);
    return;
  }
  for (int i = 0; i < n; i++) items[i]->rc = 0;
}

void delete_key(const char *key, int keylen) {
  if (ldb_update_record4(db, key, keylen, nullptr, 0, 0) != 0)
    xlog(XLOG_FAC_DLR | XLOG_ERROR, "%s: could not remove dlr %.*s\n", "dlr_leveldb_remove", keylen,
         key);
}

bool load_one(const char *key, size_t keylen, const char *value, size_t valuelen, time_t now,
              void *arg) {
  dlr_leveldb_loadone(key, static_cast<int>(keylen), value, static_cast<int>(valuelen), now,
                      static_cast<dlr_loadall_t *>(arg));
  return true;
}

}  // namespace

int dlr_leveldb_init(void) {
  dlr_tc_init2(TC_INIT_EXISTING);
  db = ldb_open(kName);
  if (db == nullptr) {
    xlog(XLOG_FAC_DLR | XLOG_ERROR, "%s: cannot open the LevelDB database `%s'\n", __func__, kName);
    return -1;
  }
  return 0;
}

void dlr_leveldb_shutdown(void) {
  dlr_tc_shutdown();
  ldb_close(db);
  db = nullptr;
}

int dlr_leveldb_save(dlr_t *dlr) {
  if (dlr == nullptr || vbuf_length(&dlr->id) == 0) return -1;
  vbuf_t value;
  vbuf_init0(&value);
  storage_pack_dlr(&value, dlr);
  Save save{dlr, &value};
  group_commit_item_t item;
  item.write = &save;
  int rc = group_commit_submit(&commit, &item, run_saves, nullptr);
  vbuf_freeptr(&value);
  if (rc != 0) return rc;
  dlr_change_flags(dlr, DLR_FLAG_LEVELDB, 0);
  dlr_leveldb_tc_remove(dlr);
  return 0;
}

int dlr_leveldb_save_batch(const dlr_db_write_t *writes, int n) {
  if (db == nullptr) return -1;
  leveldb_writebatch_t *batch = leveldb_writebatch_create();
  for (int i = 0; i < n; i++)
    leveldb_writebatch_put(batch, writes[i].id, writes[i].idlen, writes[i].value,
                           writes[i].valuelen);
  char *err = write_synced(batch);
  if (err == nullptr) return 0;
  xlog(XLOG_FAC_DLR | XLOG_ERROR, "%s: could not save %d dlrs (first %.*s): %s\n", __func__, n,
       writes[0].idlen, writes[0].id, err);
  leveldb_free(err);
  return -1;
}

void dlr_leveldb_tc_remove(dlr_t *dlr) {
  if (dlr == nullptr || (dlr_get_flags(dlr) & DLR_FLAG_TC) == 0) return;
  dlr_tc_remove(dlr);
  dlr_change_flags(dlr, 0, DLR_FLAG_TC);
  dlr_tc_remove_if_empty();
}

int dlr_leveldb_remove(dlr_t *dlr) {
  if (dlr == nullptr) return -1;
  dlr_leveldb_tc_remove(dlr);
  if ((dlr_get_flags(dlr) & DLR_FLAG_LEVELDB) == 0 || db == nullptr) return 0;
  delete_key(vbuf_notnull(&dlr->id), static_cast<int>(vbuf_length(&dlr->id)));
  return 0;
}

void dlr_leveldb_loadone(const char *key, int keylen, const char *value, int valuelen, time_t now,
                         dlr_loadall_t *counters) {
  static const char op[] = "dlr_leveldb_loadone";
  if (key == nullptr || keylen <= 0 || counters == nullptr) return;
  dlr_t *dlr = dlr_create();
  vbuf_set_slice(&dlr->id, slice_t{static_cast<uint32_t>(keylen), key});
  char suffix[64];
  if (storage_unpack_dlr(dlr, value, valuelen) != 0) {
    // Left in the store for inspection: a newer program may read what this one cannot.
    xlog(XLOG_FAC_DLR | XLOG_ERROR, "%s: dlr %.*s does not unpack, skipped\n", op, keylen, key);
    dlr_free(dlr);
    counters->nskipped++;
  } else if (!dlr_allow_load(dlr, now)) {
    dlr_free(dlr);
    counters->nskipped++;
    if (!counters->readonly) delete_key(key, keylen);
  } else {
    dlr->flags =
        (dlr->flags & ~(DLR_FLAG_TC | DLR_FLAG_DIRTY | DLR_FLAG_FREEIT)) | DLR_FLAG_LEVELDB;
    if (dlr_cache_from_load(dlr) == 0) counters->nloaded++;
  }
  snprintf(suffix, sizeof suffix, ", %d loaded %d skipped", counters->nloaded, counters->nskipped);
  periodic_log(kLoadTitle, suffix);
}

int dlr_leveldb_loadall(int readonly) {
  // LevelDB first: a record a crash left in both stores keeps its newer LevelDB copy, and the
  // old file's copy is dropped (and left out of its rebuild).
  dlr_loadall_t counters = {readonly, 0, 0};
  ldb_foreach(db, load_one, &counters);
  periodic_log(nullptr, nullptr);
  xlog(XLOG_FAC_DLR | XLOG_INFO, "%s: %d loaded %d skipped\n", __func__, counters.nloaded,
       counters.nskipped);
  dlr_tc_loadall(readonly);
  dlr_tc_remove_if_empty();
  return 0;
}
