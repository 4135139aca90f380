// The delivery-report store's indexes and the use-count protocol: the id index (owner of every
// record), the keyword index, the three ordered lists, taking, releasing and removing records.
//
// Each indexed record has one entry in `ids` that remembers the keys under which it was put on
// the keyword index and the lists, so a record re-indexed after its taker changed its keyword or
// times leaves exactly the places it was put in. One record per id: an id held by another record
// is refused, and removal drops only the entries that point to the record removed.
#include "services/dlr_records.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log.h"
#include "services/dlr.h"
#include "services/dlr_db.h"
#include "services/dlr_files.h"

namespace {

// A place on an ordered list: the time as time_t, then the id (ids are unique).
struct ListKey {
  time_t when;
  std::string_view id;
  bool operator<(const ListKey &o) const {
    if (when != o.when) return when < o.when;
    return id < o.id;
  }
};

struct Entry {
  dlr_t *dlr = nullptr;
  time_t created = 0, expires = 0, expired = 0;  // the keys it is listed under
  bool on_expired = false;
  std::string keyword;  // the keyword index key it is listed under; empty = not listed
};

struct Store {
  std::mutex lock;  // guards everything below and every record's flags and busy
  std::unordered_map<std::string_view, Entry> ids;  // keys view into the records' ids
  std::unordered_map<std::string, std::vector<dlr_t *>> keywords;  // insertion order
  std::set<ListKey> trimlist, list_expires, list_expired;
};

// Never destroyed, so records still pending at exit stay reachable.
Store &store() {
  static Store *s = new Store;
  return *s;
}

std::string_view id_of(const dlr_t *dlr) {
  return std::string_view(vbuf_notnull(&dlr->id), vbuf_length(&dlr->id));
}

// REQUIRES: s.lock held.
void unlist_keyword(Store &s, Entry &e) {
  if (e.keyword.empty()) return;
  auto it = s.keywords.find(e.keyword);
  if (it != s.keywords.end()) {
    std::vector<dlr_t *> &v = it->second;
    v.erase(std::remove(v.begin(), v.end(), e.dlr), v.end());
    if (v.empty()) s.keywords.erase(it);
  }
  e.keyword.clear();
}

// REQUIRES: s.lock held.
int cache_locked(Store &s, dlr_t *dlr) {
  std::string_view id = id_of(dlr);
  if (id.empty()) {
    xlog(XLOG_FAC_DLR | XLOG_ERROR, "%s: record without id not indexed\n", "dlr_cache");
    return -1;
  }
  dlr_set_keyword_without_0(dlr);
  auto [it, added] = s.ids.try_emplace(id);
  Entry &e = it->second;
  if (!added && e.dlr != dlr) {
    xlog(XLOG_FAC_DLR | XLOG_ERROR, "%s: id %.*s already held by another record\n", "dlr_cache",
         static_cast<int>(id.size()), id.data());
    return -1;
  }
  if (added) {
    e.dlr = dlr;
  } else {
    s.trimlist.erase(ListKey{e.created, id});
    s.list_expires.erase(ListKey{e.expires, id});
  }
  std::string keyword(dlr->keyword_without_0.ptr != nullptr ? dlr->keyword_without_0.ptr : "",
                      dlr->keyword_without_0.len);
  if (keyword != e.keyword) {
    unlist_keyword(s, e);
    if (!keyword.empty()) s.keywords[keyword].push_back(dlr);
    e.keyword = std::move(keyword);
  }
  e.created = dlr->created;
  e.expires = dlr->expires;
  s.trimlist.insert(ListKey{e.created, id});
  s.list_expires.insert(ListKey{e.expires, id});
  return 0;
}

// The id map's entry of this very record: end() when its id is absent or belongs to another
// record. REQUIRES: s.lock held.
auto find_own(Store &s, const dlr_t *dlr) {
  auto it = s.ids.find(id_of(dlr));
  if (it != s.ids.end() && it->second.dlr != dlr) return s.ids.end();
  return it;
}

// Takes the record out of every index it is in. REQUIRES: s.lock held.
void unindex_locked(Store &s, dlr_t *dlr) {
  auto it = find_own(s, dlr);
  if (it == s.ids.end()) return;
  Entry &e = it->second;
  unlist_keyword(s, e);
  s.trimlist.erase(ListKey{e.created, it->first});
  s.list_expires.erase(ListKey{e.expires, it->first});
  if (e.on_expired) s.list_expired.erase(ListKey{e.expired, it->first});
  s.ids.erase(it);
}

// The removal path. An idle record is held (busy) while it leaves the indexes, then its file and
// stored copy go with the lock released. Returns with the lock held.
void remove_locked(Store &s, dlr_t *dlr, std::unique_lock<std::mutex> &lk) {
  if (vbuf_length(&dlr->id) == 0) {  // never indexed
    dlr_free(dlr);
    return;
  }
  if (dlr->busy > 0) {
    dlr->flags |= DLR_FLAG_FREEIT;
    return;
  }
  dlr->busy = 1;
  unindex_locked(s, dlr);
  int flags = dlr->flags;
  lk.unlock();
  dlr_unlink(dlr);  // its old spool file, counted out of the spool tree
  if ((flags & DLR_FLAG_KEEP) == 0 && (flags & DLR_FLAG_STORED) != 0) dlr_db_remove(dlr);
  dlr_free(dlr);
  lk.lock();
}

}  // namespace

dlr_t *dlr_extractbyid(const char *id, int len) {
  if (id == nullptr || len <= 0) return nullptr;
  Store &s = store();
  std::lock_guard<std::mutex> lk(s.lock);
  auto it = s.ids.find(std::string_view(id, static_cast<size_t>(len)));
  if (it == s.ids.end()) return nullptr;
  dlr_t *dlr = it->second.dlr;
  if (dlr->busy > 0 || (dlr->flags & DLR_FLAG_FREEIT) != 0) return nullptr;
  dlr->busy++;
  return dlr;
}

dlr_t *dlr_take_or_rerequest(slice_t id, int *held) {
  if (held != nullptr) *held = 0;
  if (id.len == 0) return nullptr;
  Store &s = store();
  std::lock_guard<std::mutex> lk(s.lock);
  auto it = s.ids.find(std::string_view(id.ptr, id.len));
  if (it == s.ids.end()) return nullptr;
  dlr_t *dlr = it->second.dlr;
  if (dlr->busy == 0) {
    dlr->busy = 1;
    dlr->flags &= ~DLR_FLAG_FREEIT;
    return dlr;
  }
  dlr->flags = (dlr->flags & ~DLR_FLAG_FREEIT) | DLR_FLAG_DIRTY;
  if (held != nullptr) *held = 1;
  return nullptr;
}

void dlr_release(dlr_t *dlr) {
  if (dlr == nullptr) return;
  Store &s = store();
  std::unique_lock<std::mutex> lk(s.lock);
  if (dlr->busy <= 0) return;
  // Save while still held; a change made meanwhile (DIRTY set again) is saved once more.
  while (dlr->busy == 1 && (dlr->flags & (DLR_FLAG_DIRTY | DLR_FLAG_FREEIT)) == DLR_FLAG_DIRTY) {
    dlr->flags &= ~DLR_FLAG_DIRTY;
    lk.unlock();
    int rc = dlr_db_save(dlr);
    lk.lock();
    if (rc != 0) {
      dlr->flags |= DLR_FLAG_DIRTY;  // the next last release tries again
      break;
    }
    dlr->flags |= DLR_FLAG_STORED;
  }
  if (--dlr->busy > 0) return;
  if ((dlr->flags & DLR_FLAG_FREEIT) != 0) remove_locked(s, dlr, lk);
}

int dlr_claim_save(dlr_t *dlr) {
  if (dlr == nullptr) return 0;
  Store &s = store();
  std::lock_guard<std::mutex> lk(s.lock);
  if (dlr->busy != 1 || (dlr->flags & (DLR_FLAG_DIRTY | DLR_FLAG_FREEIT)) != DLR_FLAG_DIRTY)
    return 0;
  dlr->flags &= ~DLR_FLAG_DIRTY;
  return 1;
}

int dlr_keepifneeded(dlr_t *dlr, int status) {
  if (dlr == nullptr) return 1;
  Store &s = store();
  std::unique_lock<std::mutex> lk(s.lock);
  if (dlr_permanentstatus(status)) dlr->flags |= DLR_FLAG_FINAL;
  if ((dlr->flags & DLR_FLAG_FINAL) != 0) {
    dlr->flags = (dlr->flags | DLR_FLAG_FREEIT) & ~(DLR_FLAG_KEEP | DLR_FLAG_DIRTY);
    lk.unlock();
    dlr_release(dlr);
    return 0;
  }
  int indexed = cache_locked(s, dlr);
  lk.unlock();
  // Kept: saved now when every change is persisted, else at its last release when dirty.
  if (indexed == 0 && dlr_get_settings().persist) {
    int rc = dlr_db_save(dlr);
    lk.lock();
    if (rc == 0)
      dlr->flags = (dlr->flags | DLR_FLAG_STORED) & ~DLR_FLAG_DIRTY;
    else
      dlr->flags |= DLR_FLAG_DIRTY;
    lk.unlock();
  }
  dlr_release(dlr);
  return 1;
}

int dlr_cache(dlr_t *dlr) {
  if (dlr == nullptr) return -1;
  Store &s = store();
  std::lock_guard<std::mutex> lk(s.lock);
  return cache_locked(s, dlr);
}

int dlr_cache_from_load(dlr_t *dlr) {
  if (dlr == nullptr) return -1;
  Store &s = store();
  std::lock_guard<std::mutex> lk(s.lock);
  if (vbuf_length(&dlr->id) == 0 || s.ids.count(id_of(dlr)) != 0) {
    xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: record %s %s, dropped\n", "dlr_cache_from_load",
         vbuf_notnull(&dlr->id), vbuf_length(&dlr->id) == 0 ? "without id" : "already in memory");
    dlr_free(dlr);
    return -1;
  }
  dlr->flags |= DLR_FLAG_STORED;
  dlr->busy = 0;
  if (cache_locked(s, dlr) != 0) {
    dlr_free(dlr);
    return -1;
  }
  return 0;
}

void dlr_remove(dlr_t *dlr) {
  if (dlr == nullptr) return;
  Store &s = store();
  std::unique_lock<std::mutex> lk(s.lock);
  remove_locked(s, dlr, lk);
}

void dlr_mark_expired(dlr_t *dlr) {
  if (dlr == nullptr) return;
  Store &s = store();
  std::lock_guard<std::mutex> lk(s.lock);
  auto it = find_own(s, dlr);
  if (it == s.ids.end()) return;
  Entry &e = it->second;
  if (e.on_expired) s.list_expired.erase(ListKey{e.expired, it->first});
  e.expired = dlr->expired;
  e.on_expired = true;
  s.list_expired.insert(ListKey{e.expired, it->first});
}

void dlr_change_flags(dlr_t *dlr, int set, int clear) {
  if (dlr == nullptr) return;
  std::lock_guard<std::mutex> lk(store().lock);
  dlr->flags = (dlr->flags & ~clear) | set;
}

int dlr_get_flags(const dlr_t *dlr) {
  if (dlr == nullptr) return 0;
  std::lock_guard<std::mutex> lk(store().lock);
  return dlr->flags;
}

dlr_t *dlr_extractbykeyword(slice_t keyword, dlr_accept_t accept, void *arg) {
  uint32_t skip = 0;
  while (skip < keyword.len && keyword.ptr[skip] == '0') skip++;
  if (skip == keyword.len) return nullptr;
  Store &s = store();
  std::lock_guard<std::mutex> lk(s.lock);
  auto it = s.keywords.find(std::string(keyword.ptr + skip, keyword.len - skip));
  if (it == s.keywords.end()) return nullptr;
  for (dlr_t *dlr : it->second) {
    if (dlr->busy > 0 || (dlr->flags & DLR_FLAG_FREEIT) != 0) continue;
    if (accept != nullptr && !accept(dlr, arg)) continue;
    dlr->busy++;
    return dlr;
  }
  return nullptr;
}

int dlr_list_foreach(dlr_list_t list, dlr_visit_t visit, void *arg) {
  if (visit == nullptr) return 0;
  Store &s = store();
  std::lock_guard<std::mutex> lk(s.lock);
  const std::set<ListKey> &l = list == DLR_LIST_TRIM      ? s.trimlist
                               : list == DLR_LIST_EXPIRED ? s.list_expired
                                                          : s.list_expires;
  for (const ListKey &k : l) {
    auto it = s.ids.find(k.id);
    if (it == s.ids.end()) continue;
    if (int rc = visit(it->second.dlr, arg)) return rc;
  }
  return 0;
}

int dlr_count(void) {
  Store &s = store();
  std::lock_guard<std::mutex> lk(s.lock);
  return static_cast<int>(s.list_expires.size());
}

void dlr_store_clear(void) { dlr_store_drain(nullptr, nullptr); }

// The connector threads have stopped: nothing holds a record any more. What is not stored yet
// is saved (dlr_flush), then the backend closes.
void dlr_shutdown(void) {
  dlr_add_async_stop();  // its records are held: settled before the flush frees them
  dlr_flush(0);
  dlr_db_shutdown();
  dlr_store_clear();
}

void dlr_store_drain(dlr_drain_t fn, void *arg) {
  Store &s = store();
  std::vector<dlr_t *> all;
  {
    std::lock_guard<std::mutex> lk(s.lock);
    all.reserve(s.ids.size());
    for (auto &kv : s.ids) all.push_back(kv.second.dlr);
    s.trimlist.clear();
    s.list_expires.clear();
    s.list_expired.clear();
    s.keywords.clear();
    s.ids.clear();
  }
  for (dlr_t *dlr : all) {
    if (fn != nullptr)
      fn(dlr, arg);
    else
      dlr_free(dlr);
  }
}

int dlr_list_take(dlr_list_t list, dlr_walk_step_t step, void (*taken)(dlr_t *dlr, void *arg),
                  void *arg) {
  if (step == nullptr) return 0;
  Store &s = store();
  std::vector<dlr_t *> out;
  {
    std::lock_guard<std::mutex> lk(s.lock);
    std::set<ListKey> &l = list == DLR_LIST_TRIM      ? s.trimlist
                           : list == DLR_LIST_EXPIRED ? s.list_expired
                                                      : s.list_expires;
    for (auto k = l.begin(); k != l.end();) {
      auto it = s.ids.find(k->id);
      if (it == s.ids.end()) {
        ++k;
        continue;
      }
      Entry &e = it->second;
      const bool counted = s.list_expires.count(ListKey{e.expires, it->first}) != 0;
      const dlr_walk_t what =
          step(e.dlr, counted, static_cast<int>(s.list_expires.size()), arg);
      if (what == DLR_WALK_END) break;
      if (what == DLR_WALK_SKIP) {
        ++k;
        continue;
      }
      e.dlr->busy++;
      out.push_back(e.dlr);
      if (what == DLR_WALK_TAKE_UNLIST && counted) {
        if (list == DLR_LIST_EXPIRES) {
          k = l.erase(k);
          continue;
        }
        s.list_expires.erase(ListKey{e.expires, it->first});
      }
      ++k;
    }
  }
  for (dlr_t *dlr : out) {
    if (taken != nullptr)
      taken(dlr, arg);
    else
      dlr_release(dlr);
  }
  return static_cast<int>(out.size());
}

void dlr_unlist(dlr_t *dlr, dlr_list_t list) {
  if (dlr == nullptr) return;
  Store &s = store();
  std::lock_guard<std::mutex> lk(s.lock);
  auto it = find_own(s, dlr);
  if (it == s.ids.end()) return;
  Entry &e = it->second;
  if (list == DLR_LIST_TRIM) {
    s.trimlist.erase(ListKey{e.created, it->first});
  } else if (list == DLR_LIST_EXPIRES) {
    s.list_expires.erase(ListKey{e.expires, it->first});
  } else if (e.on_expired) {
    s.list_expired.erase(ListKey{e.expired, it->first});
    e.on_expired = false;
  }
}

void dlr_retain(dlr_t *dlr) {
  if (dlr == nullptr) return;
  std::lock_guard<std::mutex> lk(store().lock);
  if (dlr->busy > 0) dlr->busy++;
}

int dlr_list_size(dlr_list_t list) {
  Store &s = store();
  std::lock_guard<std::mutex> lk(s.lock);
  const std::set<ListKey> &l = list == DLR_LIST_TRIM      ? s.trimlist
                               : list == DLR_LIST_EXPIRED ? s.list_expired
                                                          : s.list_expires;
  return static_cast<int>(l.size());
}

dlr_t *dlr_takebykeyword(slice_t keyword, dlr_kwsearch_t search, void *arg) {
  if (search == nullptr) return nullptr;
  uint32_t skip = 0;
  while (skip < keyword.len && keyword.ptr[skip] == '0') skip++;
  if (keyword.len > 0 && skip == keyword.len) return nullptr;
  Store &s = store();
  std::lock_guard<std::mutex> lk(s.lock);
  dlr_t *found = nullptr;
  if (keyword.len > 0) {
    auto it = s.keywords.find(std::string(keyword.ptr + skip, keyword.len - skip));
    if (it == s.keywords.end()) return nullptr;
    search(it->second.data(), it->second.size(), arg, &found);
  } else {
    for (auto &kv : s.keywords)
      if (search(kv.second.data(), kv.second.size(), arg, &found) == 1) break;
  }
  if (found == nullptr || found->busy > 0 || (found->flags & DLR_FLAG_FREEIT) != 0) return nullptr;
  found->busy++;
  return found;
}
