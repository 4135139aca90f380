// Delivery-report backend on Tokyo Cabinet: the hash file "dlr" keyed by the record id.
//
// Module state under `dblock`: the handle (the LevelDB backend closes and deletes a drained file
// while other threads may still remove records from it, so the handle is only read under the
// lock) and `everopened`. Saves are synced before they report success: saves in flight together
// are put and synced as one group (`commit`), so one sync serves every waiting saver; an unsynced
// save (a later update, or PERSISTDLRS off) is put at once and the next group's sync covers it.
// A failed put or sync is returned (the record stays dirty and the next release tries again). A
// load that rebuilds the file keeps the values it could not read in the side file
// "dlr-unreadable".
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/thread/deadline.h"
#include "base/log.h"
#include "base/log/progress.h"
#include "message/store/group_commit.h"
#include "message/storage.h"
#include "message/store/tcdriver.h"
#include "services/dlr_db.h"
#include "services/dlr_records.h"

namespace {

const char kName[] = "dlr";
const char kRebuild[] = "dlr-rebuild";
const char kUnreadable[] = "dlr-unreadable";
const char kLoadTitle[] = "loading DLRs from the database";
constexpr int kNoRecord = 22;  // TCENOREC

std::mutex dblock;
TCHDB *db = nullptr;
group_commit_t commit;

std::string id_text(const dlr_t *dlr) {
  return std::string(vbuf_notnull(&dlr->id), vbuf_length(&dlr->id));
}

struct Save {
  const std::string *id;
  const vbuf_t *value;
};

// Puts a group of saves and syncs the file once for them all.
void run_saves(void *, group_commit_item_t *const *items, int n) {
  std::lock_guard<std::mutex> g(dblock);
  if (db == nullptr) return;  // every rc stays -1
  bool any = false;
  for (int i = 0; i < n; i++) {
    Save *s = static_cast<Save *>(items[i]->write);
    if (tchdbput(db, s->id->data(), static_cast<int>(s->id->size()), s->value->ptr,
                 static_cast<int>(s->value->len))) {
      items[i]->rc = 0;
      any = true;
      continue;
    }
    int ecode = tchdbecode(db);
    xlog(XLOG_FAC_DLR | XLOG_ERROR, "%s: could not save dlr %s: error %d: %s\n", "dlr_tc_save",
         s->id->c_str(), ecode, tchdberrmsg(ecode));
  }
  if (!any || tchdbsync(db)) return;
  int ecode = tchdbecode(db);
  xlog(XLOG_FAC_DLR | XLOG_ERROR, "%s: could not sync %d dlrs: error %d: %s\n", "dlr_tc_save", n,
       ecode, tchdberrmsg(ecode));
  for (int i = 0; i < n; i++) items[i]->rc = -1;
}

// Values that did not unpack, copied byte for byte into kUnreadable before a rebuild drops them,
// so that nothing leaves the disk unread.
void keep_unreadable(const std::vector<std::pair<std::string, std::string>> &bad) {
  if (bad.empty()) return;
  TCHDB *side = nullptr;
  if (tc_init(kUnreadable, &side, 0) != 0 || side == nullptr) {
    xlog(XLOG_FAC_DLR | XLOG_ERROR, "%s: cannot open `%s' for %d unreadable dlrs\n",
         "dlr_tc_loadall", kUnreadable, static_cast<int>(bad.size()));
    return;
  }
  for (const auto &kv : bad)
    tchdbput(side, kv.first.data(), static_cast<int>(kv.first.size()), kv.second.data(),
             static_cast<int>(kv.second.size()));
  tchdbsync(side);
  tc_close(side);
  xlog(XLOG_FAC_DLR | XLOG_ERROR, "%s: %d unreadable dlrs kept in `%s'\n", "dlr_tc_loadall",
       static_cast<int>(bad.size()), kUnreadable);
}

// Walks the open file (REQUIRES: dblock held), loading each record; returns the walk's result.
int load_locked(TCHDB *rebuild) {
  std::vector<std::pair<std::string, std::string>> bad;
  int result = 0;
  int nloaded = 0, nskipped = 0;
  time_t now = 0;
  xgettime2(&now, nullptr);
  char suffix[64];
  tchdbiterinit(db);
  int klen = 0;
  while (char *key = static_cast<char *>(tchdbiternext(db, &klen))) {
    int vlen = 0;
    char *value = static_cast<char *>(tchdbget(db, key, klen, &vlen));
    dlr_t *dlr = dlr_create();
    vbuf_set_slice(&dlr->id, slice_t{static_cast<uint32_t>(klen), key});
    if (value == nullptr || storage_unpack_dlr(dlr, value, vlen) != 0) {
      xlog(XLOG_FAC_DLR | XLOG_ERROR, "%s: dlr %.*s does not unpack, dropped\n", "dlr_tc_loadall",
           klen, key);
      if (rebuild != nullptr)
        bad.emplace_back(std::string(key, static_cast<size_t>(klen)),
                         std::string(value != nullptr ? value : "", value != nullptr ? vlen : 0));
      dlr_free(dlr);
      result = 1;
    } else if (!dlr_allow_load(dlr, now)) {
      dlr_free(dlr);
      nskipped++;
    } else {
      dlr->flags =
          (dlr->flags & ~(DLR_FLAG_LEVELDB | DLR_FLAG_DIRTY | DLR_FLAG_FREEIT)) | DLR_FLAG_TC;
      // A record already in memory (its newer LevelDB copy, after a crash between the two
      // writes of a move) is dropped and left out of the rebuilt file.
      if (dlr_cache_from_load(dlr) == 0) {
        nloaded++;
        if (rebuild != nullptr) tchdbput(rebuild, key, klen, value, vlen);
      }
    }
    free(value);
    free(key);
    snprintf(suffix, sizeof suffix, ", %d loaded %d skipped", nloaded, nskipped);
    periodic_log(kLoadTitle, suffix);
  }
  periodic_log(nullptr, nullptr);
  keep_unreadable(bad);
  return result;
}

// Every record in memory into the (new) file. REQUIRES: dblock held.
int write_back(const dlr_t *dlr, void *) {
  vbuf_t value;
  vbuf_init0(&value);
  storage_pack_dlr(&value, dlr);
  if (!tchdbput(db, vbuf_notnull(&dlr->id), static_cast<int>(vbuf_length(&dlr->id)), value.ptr,
                static_cast<int>(value.len)))
    xlog(XLOG_FAC_DLR | XLOG_ERROR, "%s: could not save dlr %s\n", "dlr_tc_loadall",
         vbuf_notnull(&dlr->id));
  vbuf_freeptr(&value);
  return 0;
}

}  // namespace

int dlr_tc_init2(int flags) {
  std::lock_guard<std::mutex> g(dblock);
  if (db != nullptr) return 0;
  return tc_init2(kName, &db, 0, flags);
}

int dlr_tc_init(void) { return dlr_tc_init2(0); }

void dlr_tc_shutdown(void) {
  std::lock_guard<std::mutex> g(dblock);
  tc_close(db);
  db = nullptr;
}

int dlr_tc_isopen(void) {
  std::lock_guard<std::mutex> g(dblock);
  return db != nullptr;
}

long dlr_tc_count(void) {
  std::lock_guard<std::mutex> g(dblock);
  return db != nullptr ? static_cast<long>(tchdbrnum(db)) : 0;
}

int dlr_tc_save(dlr_t *dlr) {
  if (dlr == nullptr || vbuf_length(&dlr->id) == 0) return -1;
  vbuf_t value;
  vbuf_init0(&value);
  storage_pack_dlr(&value, dlr);
  std::string id = id_text(dlr);
  Save save{&id, &value};
  group_commit_item_t item;
  item.write = &save;
  int rc = group_commit_submit(&commit, &item, run_saves, nullptr);
  vbuf_freeptr(&value);
  if (rc == 0) dlr_change_flags(dlr, DLR_FLAG_TC, 0);
  return rc;
}

int dlr_tc_save_unsynced(dlr_t *dlr) {
  if (dlr == nullptr || vbuf_length(&dlr->id) == 0) return -1;
  vbuf_t value;
  vbuf_init0(&value);
  storage_pack_dlr(&value, dlr);
  std::string id = id_text(dlr);
  int rc = -1;
  {
    std::lock_guard<std::mutex> g(dblock);
    if (db != nullptr && tchdbput(db, id.data(), static_cast<int>(id.size()), value.ptr,
                                  static_cast<int>(value.len))) {
      rc = 0;
    } else if (db != nullptr) {
      int ecode = tchdbecode(db);
      xlog(XLOG_FAC_DLR | XLOG_ERROR, "%s: could not save dlr %s: error %d: %s\n", __func__,
           id.c_str(), ecode, tchdberrmsg(ecode));
    }
  }
  vbuf_freeptr(&value);
  if (rc == 0) dlr_change_flags(dlr, DLR_FLAG_TC, 0);
  return rc;
}

int dlr_tc_save_batch(const dlr_db_write_t *writes, int n) {
  std::lock_guard<std::mutex> g(dblock);
  if (db == nullptr) return -1;
  for (int i = 0; i < n; i++) {
    if (tchdbput(db, writes[i].id, writes[i].idlen, writes[i].value, writes[i].valuelen)) continue;
    int ecode = tchdbecode(db);
    xlog(XLOG_FAC_DLR | XLOG_ERROR, "%s: could not save dlr %.*s: error %d: %s\n", __func__,
         writes[i].idlen, writes[i].id, ecode, tchdberrmsg(ecode));
    return -1;
  }
  if (tchdbsync(db)) return 0;
  int ecode = tchdbecode(db);
  xlog(XLOG_FAC_DLR | XLOG_ERROR, "%s: could not sync %d dlrs: error %d: %s\n", __func__, n,
       ecode, tchdberrmsg(ecode));
  return -1;
}

void dlr_tc_remove(dlr_t *dlr) {
  if (dlr == nullptr || (dlr_get_flags(dlr) & DLR_FLAG_TC) == 0) return;
  std::string id = id_text(dlr);
  std::lock_guard<std::mutex> g(dblock);
  if (db == nullptr) return;
  if (tchdbout(db, id.data(), static_cast<int>(id.size()))) return;
  int ecode = tchdbecode(db);
  if (ecode == kNoRecord) return;
  xlog(XLOG_FAC_DLR | XLOG_ERROR, "%s: could not remove dlr %s: error %d: %s\n", "dlr_tc_remove",
       id.c_str(), ecode, tchdberrmsg(ecode));
}

void dlr_tc_remove_if_empty(void) {
  std::lock_guard<std::mutex> g(dblock);
  if (db == nullptr || tchdbrnum(db) > 0) return;
  xlog(XLOG_FAC_DLR | XLOG_INFO, "%s: the old dlr file is empty, deleting it\n",
       "dlr_tc_remove_if_empty");
  tc_close_and_remove_empty(&db, nullptr, kName);
}

int dlr_tc_loadall(int readonly) {
  static const char op[] = "dlr_tc_loadall";
  std::lock_guard<std::mutex> g(dblock);
  if (db == nullptr) return 0;
  xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: %lld records stored\n", op,
       static_cast<long long>(tchdbrnum(db)));
  TCHDB *rebuild = nullptr;
  if (!readonly) {
    tc_remove(kRebuild);
    if (tc_init(kRebuild, &rebuild, 0) != 0) {
      xlog(XLOG_FAC_DLR | XLOG_ERROR, "%s: cannot make `%s', loading without a rebuild\n", op,
           kRebuild);
      rebuild = nullptr;
    }
  }
  int result = load_locked(rebuild);
  if (rebuild != nullptr) {
    // The rebuilt file holds what was accepted, synced before it replaces the old one.
    tchdbsync(rebuild);
    tc_close(rebuild);
    tc_close(db);
    db = nullptr;
    vbuf_t from, to;
    vbuf_init0(&from);
    vbuf_init0(&to);
    tc_getdbpath(kRebuild, &from);
    tc_getdbpath(kName, &to);
    if (rename(from.ptr, to.ptr) != 0)
      xlog(XLOG_FAC_DLR | XLOG_ERROR, "%s: cannot move `%s' to `%s'\n", op, from.ptr, to.ptr);
    vbuf_freeptr(&from);
    vbuf_freeptr(&to);
    result = tc_init(kName, &db, 0);
  } else if (result == 1) {
    // Read-only with damaged records: the file is made anew from what is in memory.
    if (tc_recreate(kName, &db) == 0 && db != nullptr) {
      dlr_list_foreach(DLR_LIST_EXPIRES, write_back, nullptr);
      tchdbsync(db);
    }
    result = 0;
  }
  if (db != nullptr)
    xlog(XLOG_FAC_DLR | XLOG_INFO, "%s: loaded %lld entries\n", op,
         static_cast<long long>(tchdbrnum(db)));
  return result;
}
