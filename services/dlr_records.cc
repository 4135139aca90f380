// The delivery-report store's indexes and the use-count protocol: the id index (owner of every
// record), the keyword index, the three ordered lists, taking, releasing and removing records.
//
// A record nobody holds is kept compact (services/dlr_node.h): one node, indexed and listed by
// services/dlr_index.h. Taking a record expands its node into a dlr_t (node->taken, from a small
// pool of expanded records); its last release encodes it again, leaves the node as it is when
// nothing changed, else rewrites it (in place when it fits, else as a new node put where the old
// one was), and gives the dlr_t back to the pool. A pointer to a record is therefore valid only
// while it is taken. A record that can no longer be encoded stays expanded, idle (busy 0).
//
// A node remembers the keys under which it was put on the keyword index and the lists, so a
// record re-indexed after its taker changed its keyword or times leaves exactly the places it was
// put in. One record per id: an id held by another record is refused, and removal drops only the
// entries of the record removed. Visitors and searches see idle records through expanded copies
// made for them under the store lock.
#include "services/dlr_records.h"

#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "services/dlr.h"
#include "services/dlr_db.h"
#include "services/dlr_files.h"
#include "services/dlr_index.h"
#include "services/dlr_node.h"

namespace {

constexpr size_t kPoolSize = 64;  // expanded records kept for reuse

struct Store {
  std::mutex lock;  // guards everything below, every node, and every record's flags and busy
  DlrNodeTable ids{dlr_node_id};
  DlrNodeTable keywords{dlr_node_keyword};  // the first node under each index keyword
  DlrNodeList trimlist, list_expires, list_expired;
  // The node of every expanded record (node->taken), so a release finds its node without the
  // id index.
  DlrTakenMap taken;
  std::vector<dlr_t *> pool;
};

// Never destroyed, so records still pending at exit stay reachable.
Store &store() {
  static Store *s = new Store;
  return *s;
}

std::string_view id_of(const dlr_t *dlr) {
  return std::string_view(vbuf_notnull(&dlr->id), vbuf_length(&dlr->id));
}

// ---- expanded records (REQUIRES: s.lock held) ----

dlr_t *expand(Store &s, const dlr_node_t *n) {
  dlr_t *d = nullptr;
  if (!s.pool.empty()) {
    d = s.pool.back();
    s.pool.pop_back();
  } else {
    d = dlr_create();
  }
  dlr_node_decode(n, d);
  return d;
}

void recycle(Store &s, dlr_t *d) {
  if (s.pool.size() < kPoolSize) {
    d->busy = 0;
    s.pool.push_back(d);
  } else {
    dlr_free(d);
  }
}

// What visitors see of a node: its expanded record, else a copy made for them (*made set).
dlr_t *view(Store &s, dlr_node_t *n, bool *made) {
  *made = n->taken == nullptr;
  return *made ? expand(s, n) : n->taken;
}

bool busy_or_going(const dlr_node_t *n) {
  if (n->taken != nullptr)
    return n->taken->busy > 0 || (n->taken->flags & DLR_FLAG_FREEIT) != 0;
  return (n->flags & DLR_FLAG_FREEIT) != 0;
}

// Take a node: its expanded record's use raised, or the node expanded into `made` (a view made
// for it) or a fresh one.
dlr_t *take(Store &s, dlr_node_t *n, dlr_t *made = nullptr) {
  if (n->taken == nullptr) {
    n->taken = made != nullptr ? made : expand(s, n);
    s.taken.set(n->taken, n);
  }
  n->taken->busy++;
  return n->taken;
}

// ---- indexes (REQUIRES: s.lock held) ----

// The node of this very record: null when it is not in the store.
dlr_node_t *own_node(Store &s, const dlr_t *dlr) {
  return s.taken.find(dlr);
}

DlrNodeList &list_of(Store &s, dlr_list_t list) {
  return list == DLR_LIST_TRIM ? s.trimlist : list == DLR_LIST_EXPIRED ? s.list_expired
                                                                        : s.list_expires;
}

void link_keyword(Store &s, dlr_node_t *n) {
  n->kw_next = nullptr;
  if (n->kw_len == 0) return;
  dlr_node_t *head = s.keywords.find(dlr_node_keyword(n));
  if (head == nullptr) {
    s.keywords.insert(n);
    return;
  }
  while (head->kw_next != nullptr) head = head->kw_next;
  head->kw_next = n;
}

void unlink_keyword(Store &s, dlr_node_t *n) {
  if (n->kw_len == 0) return;
  dlr_node_t *head = s.keywords.find(dlr_node_keyword(n));
  if (head == n) {
    if (n->kw_next != nullptr)
      s.keywords.replace(n, n->kw_next);
    else
      s.keywords.erase(n);
  } else {
    while (head != nullptr && head->kw_next != n) head = head->kw_next;
    if (head != nullptr) head->kw_next = n->kw_next;
  }
  n->kw_next = nullptr;
}

void list_node(Store &s, dlr_node_t *n) {
  if (n->lists & DLR_NODE_ON_TRIM) s.trimlist.insert(n->created, n);
  if (n->lists & DLR_NODE_ON_EXPIRES) s.list_expires.insert(n->expires, n);
  if (n->lists & DLR_NODE_ON_EXPIRED) s.list_expired.insert(n->expired, n);
}

void unlist_node(Store &s, dlr_node_t *n) {
  if (n->lists & DLR_NODE_ON_TRIM) s.trimlist.erase(n->created, n);
  if (n->lists & DLR_NODE_ON_EXPIRES) s.list_expires.erase(n->expires, n);
  if (n->lists & DLR_NODE_ON_EXPIRED) s.list_expired.erase(n->expired, n);
}

// A new node in every index its header names.
void index_node(Store &s, dlr_node_t *n) {
  s.ids.insert(n);
  link_keyword(s, n);
  list_node(s, n);
}

void unindex_node(Store &s, dlr_node_t *n) {
  s.ids.erase(n);
  unlink_keyword(s, n);
  unlist_node(s, n);
}

// fresh (same id, keyword, keys and lists) takes old's place everywhere; old is freed.
void relink(Store &s, dlr_node_t *old, dlr_node_t *fresh) {
  s.ids.replace(old, fresh);
  fresh->taken = old->taken;
  if (fresh->taken != nullptr) s.taken.set(fresh->taken, fresh);
  fresh->kw_next = old->kw_next;
  if (old->kw_len > 0) {
    dlr_node_t *head = s.keywords.find(dlr_node_keyword(old));
    if (head == old) {
      s.keywords.replace(old, fresh);
    } else {
      while (head != nullptr && head->kw_next != old) head = head->kw_next;
      if (head != nullptr) head->kw_next = fresh;
    }
  }
  if (old->lists & DLR_NODE_ON_TRIM) s.trimlist.replace(old->created, old, fresh);
  if (old->lists & DLR_NODE_ON_EXPIRES) s.list_expires.replace(old->expires, old, fresh);
  if (old->lists & DLR_NODE_ON_EXPIRED) s.list_expired.replace(old->expired, old, fresh);
  free(old);
}

// The encoding of an image failed: the record is logged and not kept compact.
void log_unencodable(const dlr_t *dlr, const char *op) {
  xlog(XLOG_FAC_DLR | XLOG_ERROR, "%s: record %.*s too large to keep compact\n", op,
       static_cast<int>(vbuf_length(&dlr->id)), vbuf_notnull(&dlr->id));
}

int cache_locked(Store &s, dlr_t *dlr) {
  std::string_view id = id_of(dlr);
  if (id.empty()) {
    xlog(XLOG_FAC_DLR | XLOG_ERROR, "%s: record without id not indexed\n", "dlr_cache");
    return -1;
  }
  dlr_set_keyword_without_0(dlr);
  dlr_node_t *n = s.ids.find(id);
  if (n != nullptr && n->taken != dlr) {
    xlog(XLOG_FAC_DLR | XLOG_ERROR, "%s: id %.*s already held by another record\n", "dlr_cache",
         static_cast<int>(id.size()), id.data());
    return -1;
  }
  const std::string_view kw = dlr_node_index_keyword(dlr);
  if (n == nullptr || kw != dlr_node_keyword(n)) {
    // A new node, or one under another keyword: the node is made again from the record.
    thread_local std::string image;
    if (!dlr_node_encode(dlr, n, kw, &image)) {
      log_unencodable(dlr, "dlr_cache");
      return -1;
    }
    dlr_node_t *fresh = dlr_node_from_image(image);
    if (fresh == nullptr) return -1;
    fresh->taken = dlr;
    s.taken.set(dlr, fresh);
    if (n == nullptr) {
      // Listed under the record's times (the trimming and expiry lists; the expired list is the
      // taker's, through dlr_mark_expired).
      fresh->created = dlr->created;
      fresh->expires = dlr->expires;
      fresh->lists = DLR_NODE_ON_TRIM | DLR_NODE_ON_EXPIRES;
      index_node(s, fresh);
      return 0;
    }
    // The same id under another keyword: fresh (with n's list keys and lists, from the image)
    // takes n's place in the id table and on its lists, and moves to its new keyword.
    unlink_keyword(s, n);
    s.ids.replace(n, fresh);
    if (n->lists & DLR_NODE_ON_TRIM) s.trimlist.replace(n->created, n, fresh);
    if (n->lists & DLR_NODE_ON_EXPIRES) s.list_expires.replace(n->expires, n, fresh);
    if (n->lists & DLR_NODE_ON_EXPIRED) s.list_expired.replace(n->expired, n, fresh);
    free(n);
    n = fresh;
    link_keyword(s, n);
  }
  // Listed again under the record's times, only where they moved.
  const unsigned on = DLR_NODE_ON_TRIM | DLR_NODE_ON_EXPIRES;
  if ((n->lists & on) == on && n->created == dlr->created && n->expires == dlr->expires) return 0;
  if (n->lists & DLR_NODE_ON_TRIM) s.trimlist.erase(n->created, n);
  if (n->lists & DLR_NODE_ON_EXPIRES) s.list_expires.erase(n->expires, n);
  n->created = dlr->created;
  n->expires = dlr->expires;
  n->lists |= on;
  s.trimlist.insert(n->created, n);
  s.list_expires.insert(n->expires, n);
  return 0;
}

// The last release of a record that stays: it goes back to its compact form.
void compact_locked(Store &s, dlr_t *dlr) {
  dlr_node_t *n = own_node(s, dlr);
  if (n == nullptr) return;  // never indexed: its owner's
  thread_local std::string image;
  if (dlr_node_matches(n, dlr)) {
    // Unchanged: the node stands.
  } else if (!dlr_node_encode(dlr, n, dlr_node_keyword(n), &image)) {
    log_unencodable(dlr, "dlr_release");
    return;  // kept expanded, idle
  } else if (!dlr_node_same(n, image) && !dlr_node_rewrite(n, image)) {
    dlr_node_t *fresh = dlr_node_from_image(image);
    if (fresh == nullptr) return;  // kept expanded, idle
    fresh->created = n->created;
    fresh->expires = n->expires;
    fresh->expired = n->expired;
    fresh->lists = n->lists;
    relink(s, n, fresh);
    n = fresh;
  }
  n->flags = dlr->flags;
  n->taken = nullptr;
  s.taken.erase(dlr);
  recycle(s, dlr);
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
  dlr_node_t *n = own_node(s, dlr);
  if (n != nullptr) {
    unindex_node(s, n);
    s.taken.erase(dlr);
    free(n);
  }
  int flags = dlr->flags;
  lk.unlock();
  dlr_unlink(dlr);  // its old spool file, counted out of the spool tree
  if ((flags & DLR_FLAG_KEEP) == 0 && (flags & DLR_FLAG_STORED) != 0) dlr_db_remove(dlr);
  lk.lock();
  if (n != nullptr)
    recycle(s, dlr);  // expanded by the store
  else
    dlr_free(dlr);  // the caller's record, never indexed
}

}  // namespace

dlr_t *dlr_extractbyid(const char *id, int len) {
  if (id == nullptr || len <= 0) return nullptr;
  Store &s = store();
  std::lock_guard<std::mutex> lk(s.lock);
  dlr_node_t *n = s.ids.find(std::string_view(id, static_cast<size_t>(len)));
  if (n == nullptr || busy_or_going(n)) return nullptr;
  return take(s, n);
}

dlr_t *dlr_take_or_rerequest(slice_t id, int *held) {
  if (held != nullptr) *held = 0;
  if (id.len == 0) return nullptr;
  Store &s = store();
  std::lock_guard<std::mutex> lk(s.lock);
  dlr_node_t *n = s.ids.find(std::string_view(id.ptr, id.len));
  if (n == nullptr) return nullptr;
  if (n->taken == nullptr || n->taken->busy == 0) {
    dlr_t *dlr = take(s, n);
    dlr->flags &= ~DLR_FLAG_FREEIT;
    return dlr;
  }
  dlr_t *dlr = n->taken;
  dlr->flags = (dlr->flags & ~DLR_FLAG_FREEIT) | DLR_FLAG_DIRTY;
  if (held != nullptr) *held = 1;
  return nullptr;
}

namespace {

// The last release's save: synced only for a record not stored yet, when the caller may wait
// and PERSISTDLRS is on; every other save is written without a sync. Entered and left with the
// lock held (dropped around the save and the removal's I/O).
void release_locked(Store &s, dlr_t *dlr, bool may_sync, std::unique_lock<std::mutex> &lk) {
  if (dlr->busy <= 0) return;
  // Save while still held; a change made meanwhile (DIRTY set again) is saved once more.
  while (dlr->busy == 1 && (dlr->flags & (DLR_FLAG_DIRTY | DLR_FLAG_FREEIT)) == DLR_FLAG_DIRTY) {
    dlr->flags &= ~DLR_FLAG_DIRTY;
    const bool synced = may_sync && (dlr->flags & DLR_FLAG_STORED) == 0 && dlr_get_persist();
    lk.unlock();
    int rc = synced ? dlr_db_save(dlr) : dlr_db_save_unsynced(dlr);
    lk.lock();
    if (rc != 0) {
      dlr->flags |= DLR_FLAG_DIRTY;  // the next last release tries again
      break;
    }
    dlr->flags |= DLR_FLAG_STORED;
  }
  if (--dlr->busy > 0) return;
  if ((dlr->flags & DLR_FLAG_FREEIT) != 0)
    remove_locked(s, dlr, lk);
  else
    compact_locked(s, dlr);
}

void release(dlr_t *dlr, bool may_sync) {
  if (dlr == nullptr) return;
  Store &s = store();
  std::unique_lock<std::mutex> lk(s.lock);
  release_locked(s, dlr, may_sync, lk);
}

}  // namespace

void dlr_release(dlr_t *dlr) { release(dlr, true); }

void dlr_release_unsynced(dlr_t *dlr) { release(dlr, false); }

void dlr_release_all(dlr_t *const *dlrs, int n, int set) {
  if (dlrs == nullptr || n <= 0) return;
  Store &s = store();
  std::unique_lock<std::mutex> lk(s.lock);
  for (int i = 0; i < n; i++) {
    if (dlrs[i] == nullptr) continue;
    dlrs[i]->flags |= set;
    release_locked(s, dlrs[i], true, lk);
  }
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
    release_locked(s, dlr, true, lk);
    return 0;
  }
  int indexed = cache_locked(s, dlr);
  // Kept: written now (unsynced: a later update) when every change is persisted, else at its
  // last release when dirty.
  if (indexed == 0 && dlr_get_persist()) {
    lk.unlock();
    int rc = dlr_db_save_unsynced(dlr);
    lk.lock();
    if (rc == 0)
      dlr->flags = (dlr->flags | DLR_FLAG_STORED) & ~DLR_FLAG_DIRTY;
    else
      dlr->flags |= DLR_FLAG_DIRTY;
  }
  release_locked(s, dlr, true, lk);
  return 1;
}

int dlr_cache(dlr_t *dlr) {
  if (dlr == nullptr) return -1;
  Store &s = store();
  std::lock_guard<std::mutex> lk(s.lock);
  return cache_locked(s, dlr);
}

int dlr_cache_and_flag(dlr_t *dlr, int set) {
  if (dlr == nullptr) return -1;
  Store &s = store();
  std::lock_guard<std::mutex> lk(s.lock);
  const int rc = cache_locked(s, dlr);
  if (rc == 0) dlr->flags |= set;
  return rc;
}

int dlr_cache_from_load(dlr_t *dlr) {
  if (dlr == nullptr) return -1;
  Store &s = store();
  std::lock_guard<std::mutex> lk(s.lock);
  if (vbuf_length(&dlr->id) == 0 || s.ids.find(id_of(dlr)) != nullptr) {
    xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: record %s %s, dropped\n", "dlr_cache_from_load",
         vbuf_notnull(&dlr->id), vbuf_length(&dlr->id) == 0 ? "without id" : "already in memory");
    dlr_free(dlr);
    return -1;
  }
  dlr->flags |= DLR_FLAG_STORED;
  dlr->busy = 0;
  // Indexed compact at once: nobody holds it.
  thread_local std::string image;
  dlr_set_keyword_without_0(dlr);
  dlr_node_t *n = nullptr;
  if (dlr_node_encode(dlr, nullptr, dlr_node_index_keyword(dlr), &image))
    n = dlr_node_from_image(image);
  else
    log_unencodable(dlr, "dlr_cache_from_load");
  dlr_free(dlr);
  if (n == nullptr) return -1;
  n->lists = DLR_NODE_ON_TRIM | DLR_NODE_ON_EXPIRES;
  index_node(s, n);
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
  dlr_node_t *n = own_node(s, dlr);
  if (n == nullptr) return;
  if (n->lists & DLR_NODE_ON_EXPIRED) s.list_expired.erase(n->expired, n);
  n->expired = dlr->expired;
  n->lists |= DLR_NODE_ON_EXPIRED;
  s.list_expired.insert(n->expired, n);
}

int dlr_change_flags(dlr_t *dlr, int set, int clear) {
  if (dlr == nullptr) return 0;
  std::lock_guard<std::mutex> lk(store().lock);
  const int before = dlr->flags;
  dlr->flags = (before & ~clear) | set;
  return before;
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
  for (dlr_node_t *n = s.keywords.find(std::string_view(keyword.ptr + skip, keyword.len - skip));
       n != nullptr; n = n->kw_next) {
    if (busy_or_going(n)) continue;
    if (accept == nullptr) return take(s, n);
    bool made = false;
    dlr_t *v = view(s, n, &made);
    if (accept(v, arg)) return take(s, n, made ? v : nullptr);
    if (made) recycle(s, v);
  }
  return nullptr;
}

int dlr_list_foreach(dlr_list_t list, dlr_visit_t visit, void *arg) {
  if (visit == nullptr) return 0;
  Store &s = store();
  std::lock_guard<std::mutex> lk(s.lock);
  DlrNodeList &l = list_of(s, list);
  for (DlrNodeList::Cursor c = l.begin(); !l.at_end(c); c = l.advance(c)) {
    bool made = false;
    dlr_t *v = view(s, l.at(c), &made);
    const int rc = visit(v, arg);
    if (made) recycle(s, v);
    if (rc != 0) return rc;
  }
  return 0;
}

// Read without the lock: a size read under it is as old once the lock is dropped.
int dlr_count(void) { return static_cast<int>(store().list_expires.size()); }

void dlr_store_clear(void) { dlr_store_drain(nullptr, nullptr); }

dlr_store_bytes_t dlr_store_bytes(void) {
  Store &s = store();
  std::lock_guard<std::mutex> lk(s.lock);
  dlr_store_bytes_t b = {0, 0, s.ids.bytes() + s.keywords.bytes()};
  s.ids.for_each([&](const dlr_node_t *n) {
    b.nodes += dlr_node_bytes(n);
    if (n->taken != nullptr) b.expanded += sizeof(dlr_t);
  });
  return b;
}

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
    s.ids.for_each([&](dlr_node_t *n) {
      dlr_t *d = n->taken;
      if (d == nullptr) {
        d = dlr_create();  // the drainer's own
        dlr_node_decode(n, d);
      }
      all.push_back(d);
      free(n);
    });
    s.trimlist.clear();
    s.list_expires.clear();
    s.list_expired.clear();
    s.keywords.clear();
    s.ids.clear();
    s.taken.clear();
    for (dlr_t *d : s.pool) dlr_free(d);
    s.pool.clear();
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
    DlrNodeList &l = list_of(s, list);
    for (DlrNodeList::Cursor c = l.begin(); !l.at_end(c);) {
      dlr_node_t *n = l.at(c);
      const bool counted = (n->lists & DLR_NODE_ON_EXPIRES) != 0;
      bool made = false;
      dlr_t *v = view(s, n, &made);
      const dlr_walk_t what = step(v, counted, static_cast<int>(s.list_expires.size()), arg);
      if (what == DLR_WALK_END || what == DLR_WALK_SKIP) {
        if (made) recycle(s, v);
        if (what == DLR_WALK_END) break;
        c = l.advance(c);
        continue;
      }
      out.push_back(take(s, n, made ? v : nullptr));
      if (what == DLR_WALK_TAKE_UNLIST && counted) {
        n->lists &= ~DLR_NODE_ON_EXPIRES;
        if (list == DLR_LIST_EXPIRES) {
          c = l.erase_at(c);
          continue;
        }
        s.list_expires.erase(n->expires, n);
      }
      c = l.advance(c);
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
  dlr_node_t *n = own_node(s, dlr);
  if (n == nullptr) return;
  if (list == DLR_LIST_TRIM && (n->lists & DLR_NODE_ON_TRIM)) {
    s.trimlist.erase(n->created, n);
    n->lists &= ~DLR_NODE_ON_TRIM;
  } else if (list == DLR_LIST_EXPIRES && (n->lists & DLR_NODE_ON_EXPIRES)) {
    s.list_expires.erase(n->expires, n);
    n->lists &= ~DLR_NODE_ON_EXPIRES;
  } else if (list == DLR_LIST_EXPIRED && (n->lists & DLR_NODE_ON_EXPIRED)) {
    s.list_expired.erase(n->expired, n);
    n->lists &= ~DLR_NODE_ON_EXPIRED;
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
  return static_cast<int>(list_of(s, list).size());
}

namespace {

// One keyword's records for a search: each node beside what the search sees of it. The copies
// made for it go back to the pool, except `keep`.
struct Chain {
  std::vector<dlr_node_t *> nodes;
  std::vector<dlr_t *> views;
  std::vector<bool> made;
  void fill(Store &s, dlr_node_t *head) {
    nodes.clear();
    views.clear();
    made.clear();
    for (dlr_node_t *n = head; n != nullptr; n = n->kw_next) {
      bool m = false;
      nodes.push_back(n);
      views.push_back(view(s, n, &m));
      made.push_back(m);
    }
  }
  // The index of a view, or -1.
  int index_of(const dlr_t *v) const {
    for (size_t i = 0; i < views.size(); i++)
      if (views[i] == v) return static_cast<int>(i);
    return -1;
  }
  void recycle_except(Store &s, int keep) {
    for (size_t i = 0; i < views.size(); i++)
      if (made[i] && static_cast<int>(i) != keep) recycle(s, views[i]);
  }
};

}  // namespace

dlr_t *dlr_takebykeyword(slice_t keyword, dlr_kwsearch_t search, void *arg) {
  if (search == nullptr) return nullptr;
  uint32_t skip = 0;
  while (skip < keyword.len && keyword.ptr[skip] == '0') skip++;
  if (keyword.len > 0 && skip == keyword.len) return nullptr;
  Store &s = store();
  std::lock_guard<std::mutex> lk(s.lock);
  dlr_t *found = nullptr;
  // The record found so far: its node and, when it was a copy made for the search, that copy
  // (kept out of the pool while it may still be the answer).
  dlr_node_t *found_node = nullptr;
  dlr_t *found_copy = nullptr;
  thread_local Chain chain;  // its vectors keep their room from search to search
  auto walk = [&](dlr_node_t *head) {
    chain.fill(s, head);
    const int done = search(chain.views.data(), chain.views.size(), arg, &found);
    const int at = chain.index_of(found);
    if (at >= 0) {
      if (found_copy != nullptr) recycle(s, found_copy);
      found_node = chain.nodes[at];
      found_copy = chain.made[at] ? chain.views[at] : nullptr;
    }
    chain.recycle_except(s, at);
    return done;
  };
  if (keyword.len > 0) {
    dlr_node_t *head = s.keywords.find(std::string_view(keyword.ptr + skip, keyword.len - skip));
    if (head == nullptr) return nullptr;
    walk(head);
  } else {
    std::vector<dlr_node_t *> heads;
    heads.reserve(s.keywords.size());
    s.keywords.for_each([&](dlr_node_t *n) { heads.push_back(n); });
    for (dlr_node_t *head : heads)
      if (walk(head) == 1) break;
  }
  if (found == nullptr || found_node == nullptr || busy_or_going(found_node)) {
    if (found_copy != nullptr) recycle(s, found_copy);
    return nullptr;
  }
  return take(s, found_node, found_copy);
}
