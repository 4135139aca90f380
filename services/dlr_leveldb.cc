// Delivery-report backend on LevelDB: the database "dlr" keyed by the record id, draining an old
// Tokyo Cabinet "dlr" file.
//
// Module state: the handle (thread-safe; opened and closed on the main thread at start and
// shutdown), `commit` and the removals owed a sync. Saves are synced before they report success,
// as the message store's: a record whose message was acknowledged must survive a power loss.
// Every synced write goes through `commit` (group_commit.h): a record's save, a batch of the
// report committer (dlr_add_async) and the sync of removals, so writes in flight together share
// one sync and no two synced writes of this store run at once.
//
// Removals: a reported record must not come back after a crash, yet nobody waits for a removal.
// Its delete is written at once without a sync (the death of the process no longer loses it) and
// its key is owed a sync: the next synced write, within a moment, writes the delete again in its
// batch, before that batch's puts (a put of the same id in that batch is the newer record). When no
// save comes within kSyncDeadline, the flusher thread (started on the first removal, stopped by
// the backend's shutdown) writes the owed deletes in a synced batch of their own. It is woken only
// when something becomes owed: while anything is, it is already waiting out its moment. With
// PERSISTDLRS off a removal is written without a sync and owes none.
//
// Unsynced saves: a later update of a record (and every save with PERSISTDLRS off) is put at once
// without a sync and nobody waits for one. A record's first put into this store made that way (a
// record made on the send path) is owed a sync as a removal is: the next synced write, or the
// flusher within kSyncDeadline, makes it. An unsynced put of a key whose delete is still owed, or
// in the batch being written, goes through `commit` instead, so the delete rewritten there cannot
// overtake the newer record. `owed.mu` guards the owed keys, the count of deletes owed or being
// written per key, the owed sync, the flusher and its stopping flag; it is never held while
// writing.
//
// A record saved here leaves the old file at once (its first save or removal), so an id is in both
// stores for at most one save; should a crash leave one in both, the load keeps the LevelDB copy.
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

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
// How long an owed removal waits for a save's sync to take it along.
constexpr std::chrono::milliseconds kSyncDeadline{2};
// After a failed sync of removals alone, the next try (a failing disk is not tried every moment).
constexpr std::chrono::seconds kRetryAfter{1};

leveldb_t *db = nullptr;
group_commit_t commit;

struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view k) const { return std::hash<std::string_view>()(k); }
};

// The removals written without a sync, and the thread that syncs them when no save does.
struct Owed {
  std::mutex mu;
  std::condition_variable wake;  // a key is owed, or the flusher is to stop
  std::vector<std::string> keys;
  // How many deletes of each key are owed or being written: what an unsynced put checks.
  std::unordered_map<std::string, int, KeyHash, std::equal_to<>> pending;
  bool sync_owed = false;  // an unsynced first put waits for a synced write
  std::thread *flusher = nullptr;
  bool stopping = false;
};

// Never destroyed: a process leaving without the backend's shutdown must not end in the
// destructor of a joinable thread.
Owed &owed() {
  static Owed *o = new Owed;
  return *o;
}

// The owed deletes, taken for the synced write about to start (which also makes the owed sync).
std::vector<std::string> take_owed() {
  Owed &o = owed();
  std::vector<std::string> keys;
  std::lock_guard<std::mutex> lk(o.mu);
  keys.swap(o.keys);
  o.sync_owed = false;
  return keys;
}

// The synced write ended; when it failed its removals are owed again.
void written(std::vector<std::string> &keys, bool failed) {
  Owed &o = owed();
  std::lock_guard<std::mutex> lk(o.mu);
  if (!failed) {
    for (const std::string &key : keys) {
      auto it = o.pending.find(key);
      if (it != o.pending.end() && --it->second <= 0) o.pending.erase(it);
    }
    return;
  }
  if (keys.empty()) return;
  o.keys.insert(o.keys.end(), std::make_move_iterator(keys.begin()),
                std::make_move_iterator(keys.end()));
}

// True when a delete of the key is owed or being written. REQUIRES: o.mu held.
bool delete_pending(const Owed &o, const char *key, int keylen) {
  return o.pending.find(std::string_view(key, static_cast<size_t>(keylen))) != o.pending.end();
}

// Whether anything is owed: while it is, the flusher is on its way and needs no more wakes.
// REQUIRES: o.mu held.
bool owing(const Owed &o) { return !o.keys.empty() || o.sync_owed; }

// One synced write handed to the group commit: n packed records (none: a sync of removals).
struct Write {
  const dlr_db_write_t *writes;
  int n;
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

// One synced write batch for the group: the owed removals first, then every record's put.
void run_writes(void *, group_commit_item_t *const *items, int n) {
  if (db == nullptr) return;  // every rc stays -1
  std::vector<std::string> removals = take_owed();
  leveldb_writebatch_t *batch = leveldb_writebatch_create();
  for (const std::string &key : removals) leveldb_writebatch_delete(batch, key.data(), key.size());
  const dlr_db_write_t *first = nullptr;
  int records = 0;
  for (int i = 0; i < n; i++) {
    const Write *w = static_cast<const Write *>(items[i]->write);
    for (int k = 0; k < w->n; k++) {
      const dlr_db_write_t &r = w->writes[k];
      if (first == nullptr) first = &r;
      leveldb_writebatch_put(batch, r.id, r.idlen, r.value, r.valuelen);
      records++;
    }
  }
  char *err = write_synced(batch);
  if (err != nullptr) {
    if (first != nullptr)
      xlog(XLOG_FAC_DLR | XLOG_ERROR, "%s: could not save %d dlrs (first %.*s): %s\n",
           "dlr_leveldb_save", records, first->idlen, first->id, err);
    else
      xlog(XLOG_FAC_DLR | XLOG_ERROR, "%s: could not sync %d dlr removals: %s\n",
           "dlr_leveldb_remove", static_cast<int>(removals.size()), err);
    leveldb_free(err);
    written(removals, true);
    return;
  }
  written(removals, false);
  for (int i = 0; i < n; i++) items[i]->rc = 0;
}

int write_group(const dlr_db_write_t *writes, int n) {
  Write w{writes, n};
  group_commit_item_t item;
  item.write = &w;
  return group_commit_submit(&commit, &item, run_writes, nullptr);
}

// The flusher: owed removals (and an owed sync) that no save took along within kSyncDeadline get
// a synced write of their own; at the stop, what is still owed is written once more.
void run_flusher() {
  Owed &o = owed();
  std::unique_lock<std::mutex> lk(o.mu);
  for (;;) {
    o.wake.wait(lk, [&] { return o.stopping || owing(o); });
    if (!owing(o)) return;  // stopping, nothing owed
    o.wake.wait_for(lk, kSyncDeadline, [&] { return o.stopping || !owing(o); });
    if (!owing(o)) continue;  // a save took them along
    const bool last = o.stopping;
    lk.unlock();
    const int rc = write_group(nullptr, 0);
    lk.lock();
    if (last) return;
    if (rc != 0) o.wake.wait_for(lk, kRetryAfter, [&] { return o.stopping; });
  }
}

void stop_flusher() {
  Owed &o = owed();
  std::thread *t = nullptr;
  {
    std::lock_guard<std::mutex> lk(o.mu);
    o.stopping = true;
    std::swap(t, o.flusher);
    o.wake.notify_one();
  }
  if (t != nullptr) {
    t->join();
    delete t;
  }
  std::lock_guard<std::mutex> lk(o.mu);
  o.keys.clear();  // written, unsynced, when even the last sync failed
  o.pending.clear();
  o.sync_owed = false;
  o.stopping = false;
}

void delete_key(const char *key, int keylen, int sync) {
  if (ldb_update_record4(db, key, keylen, nullptr, 0, sync) != 0)
    xlog(XLOG_FAC_DLR | XLOG_ERROR, "%s: could not remove dlr %.*s\n", "dlr_leveldb_remove", keylen,
         key);
}

// Hands the flusher work that was_owing tells whether it already had. REQUIRES: o.mu held,
// o.stopping false.
void wake_flusher(Owed &o, bool was_owing) {
  if (o.flusher == nullptr)
    o.flusher = new std::thread(run_flusher);
  else if (!was_owing)
    o.wake.notify_one();
}

// A removal: written at once, and (PERSISTDLRS on) owed a sync that the next synced write (or
// the flusher) makes.
void remove_key(const char *key, int keylen) {
  delete_key(key, keylen, 0);
  if (!dlr_get_persist()) return;
  Owed &o = owed();
  {
    std::lock_guard<std::mutex> lk(o.mu);
    if (!o.stopping) {
      const bool was_owing = owing(o);
      o.keys.emplace_back(key, static_cast<size_t>(keylen));
      o.pending[o.keys.back()]++;
      wake_flusher(o, was_owing);
      return;
    }
  }
  delete_key(key, keylen, 1);  // the backend is shutting down: synced here
}

// The put of an unsynced save; a first put (owe_sync) is owed a sync. 0, or -1 (logged).
int put_unsynced(const dlr_db_write_t &w, bool owe_sync) {
  Owed &o = owed();
  bool pending = false;
  {
    std::lock_guard<std::mutex> lk(o.mu);
    pending = delete_pending(o, w.id, w.idlen);
  }
  if (pending) return write_group(&w, 1);  // after the owed delete, in the next synced batch
  if (ldb_update_record4(db, w.id, w.idlen, w.value, w.valuelen, 0) != 0) {
    xlog(XLOG_FAC_DLR | XLOG_ERROR, "%s: could not save dlr %.*s\n", "dlr_leveldb_save", w.idlen,
         w.id);
    return -1;
  }
  if (!owe_sync) return 0;
  {
    std::lock_guard<std::mutex> lk(o.mu);
    if (!o.stopping) {
      const bool was_owing = owing(o);
      o.sync_owed = true;
      wake_flusher(o, was_owing);
      return 0;
    }
  }
  return write_group(nullptr, 0);  // the backend is shutting down: synced here
}

bool load_one(const char *key, size_t keylen, const char *value, size_t valuelen, time_t now,
              void *arg) {
  dlr_leveldb_loadone(key, static_cast<int>(keylen), value, static_cast<int>(valuelen), now,
                      static_cast<dlr_loadall_t *>(arg));
  return true;
}

// A record that had DLR_FLAG_TC (in flags, read by its holder) leaves the old file, which is
// deleted once empty.
void leave_tc(dlr_t *dlr, int flags) {
  if ((flags & DLR_FLAG_TC) == 0) return;
  dlr_tc_remove(dlr);
  dlr_change_flags(dlr, 0, DLR_FLAG_TC);
  dlr_tc_remove_if_empty();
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
  stop_flusher();
  dlr_tc_shutdown();
  ldb_close(db);
  db = nullptr;
}

int dlr_leveldb_save(dlr_t *dlr) {
  if (dlr == nullptr || vbuf_length(&dlr->id) == 0) return -1;
  vbuf_t value;
  vbuf_init0(&value);
  storage_pack_dlr(&value, dlr);
  const dlr_db_write_t w = {vbuf_notnull(&dlr->id), static_cast<int>(vbuf_length(&dlr->id)),
                            value.ptr, static_cast<int>(value.len)};
  int rc = write_group(&w, 1);
  vbuf_freeptr(&value);
  if (rc != 0) return rc;
  leave_tc(dlr, dlr_change_flags(dlr, DLR_FLAG_LEVELDB, 0));
  return 0;
}

int dlr_leveldb_save_unsynced(dlr_t *dlr) {
  if (dlr == nullptr || vbuf_length(&dlr->id) == 0 || db == nullptr) return -1;
  // The storage flags change only by the record's holder: read once for the whole save.
  const int flags = dlr_get_flags(dlr);
  const bool first = (flags & DLR_FLAG_LEVELDB) == 0;
  vbuf_t value;
  vbuf_init0(&value);
  storage_pack_dlr(&value, dlr);
  const dlr_db_write_t w = {vbuf_notnull(&dlr->id), static_cast<int>(vbuf_length(&dlr->id)),
                            value.ptr, static_cast<int>(value.len)};
  int rc = put_unsynced(w, first && dlr_get_persist());
  vbuf_freeptr(&value);
  if (rc != 0) return rc;
  if (first) dlr_change_flags(dlr, DLR_FLAG_LEVELDB, 0);
  leave_tc(dlr, flags);
  return 0;
}

int dlr_leveldb_save_batch(const dlr_db_write_t *writes, int n) {
  if (db == nullptr || writes == nullptr || n <= 0) return -1;
  return write_group(writes, n);
}

void dlr_leveldb_tc_remove(dlr_t *dlr) {
  if (dlr != nullptr) leave_tc(dlr, dlr_get_flags(dlr));
}

int dlr_leveldb_remove(dlr_t *dlr) {
  if (dlr == nullptr) return -1;
  const int flags = dlr_get_flags(dlr);
  leave_tc(dlr, flags);
  if ((flags & DLR_FLAG_LEVELDB) == 0 || db == nullptr) return 0;
  remove_key(vbuf_notnull(&dlr->id), static_cast<int>(vbuf_length(&dlr->id)));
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
    if (!counters->readonly) delete_key(key, keylen, 0);  // refused again should it come back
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
