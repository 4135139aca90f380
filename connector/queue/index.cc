// The indexed back-end of a connector's lists (see queue/index.h): the places of an entry, the
// selection over them (the result of qe_oktosend over the whole list, without the walk) and the
// merged walk in queue order that serves every other list operation.
//
// Invariants, under the list's lock: every entry is in exactly one place; `held` holds the
// entries whose hold time was ahead when they were put or last looked at, `aside` those being
// reassembled, and each ready bucket the entries of its key; each place is in queue order
// (queuecompare; equal entries in insertion order); `size` counts them all. A bucket emptied by a
// selection is kept for its next entry while there are few buckets; a walk that takes entries
// drops the empty ones. An entry's key (INSTANCE, XCLIENT, REMOTEIP_OUT, delivery time) and its
// order (priority, hold time, retry offset, id) do not change while it is in a list.
//
// The inbox: list_insert posts an entry to the inbox under the inbox's own lock, without the
// list's, so that inserters never wait for a selection and a selection never waits for a batch of
// inserts. Every other operation, under the list's lock, first merges the inbox into the places in
// posting order (each entry placed by the clock of the merge, as an insert at that moment would
// place it) and then runs on the places alone: the inbox is empty whenever an operation looks at
// the entries, so nothing the list holds is missed and the order is that of the inserts. `posted`
// is set under the inbox's lock with every post and cleared with the merge that empties it; an
// operation that reads it clear after the poster's wake-up finds the entry already merged.
// Lock order: the list's lock, then the inbox's (innermost; nothing is taken under it).
#include "connector/queue/index.h"

#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/log.h"
#include "base/thread/deadline.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/queue/queue.h"
#include "message/queuetype.h"

namespace {

bool before(const struct timeval &a, const struct timeval &b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

int64_t qprio(const QE *qe) { return qe_option_getint(qe, OZM_KEY_QPRIORITY, 3); }

// Sits before every entry of its priority and after those of smaller numbers.
struct PrioProbe {
  int64_t prio;
};

struct QueueOrder {
  using is_transparent = void;
  bool operator()(const QE *a, const QE *b) const { return queuecompare(a, b) < 0; }
  bool operator()(const QE *a, PrioProbe p) const { return qprio(a) < p.prio; }
  bool operator()(PrioProbe p, const QE *a) const { return p.prio <= qprio(a); }
};
using Place = std::multiset<QE *, QueueOrder>;

// The key of a ready bucket: what decides which instances may send an entry.
struct BucketKey {
  int instance;  // -1: not pinned
  bool timed;    // has a delivery time
  std::string client, dlrip;
};
struct KeyView {
  int instance;
  bool timed;
  std::string_view client, dlrip;
};
std::tuple<int, bool, std::string_view, std::string_view> tie_of(const BucketKey &k) {
  return {k.instance, k.timed, k.client, k.dlrip};
}
std::tuple<int, bool, std::string_view, std::string_view> tie_of(const KeyView &k) {
  return {k.instance, k.timed, k.client, k.dlrip};
}
struct KeyLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A &a, const B &b) const {
    return tie_of(a) < tie_of(b);
  }
};
using Buckets = std::map<BucketKey, Place, KeyLess>;

std::string_view view(slice_t s) {
  return s.len > 0 ? std::string_view(s.ptr, s.len) : std::string_view();
}
std::string_view view(const vbuf_t *v) {
  const uint32_t n = vbuf_length(v);
  return n > 0 ? std::string_view(v->ptr, n) : std::string_view();
}

KeyView key_of(const QE *qe) {
  return {qe->instance < 0 ? -1 : qe->instance, qe->deltime > 0,
          view(qe_option_get_slice(qe, OZM_KEY_XCLIENT)),
          view(qe_option_get_slice(qe, OZM_KEY_REMOTEIP_OUT))};
}

// Empty buckets kept for their next entry.
constexpr size_t kKeptBuckets = 8;

struct Index {
  Place held, aside;
  Buckets ready;
  int size = 0;  // the entries in the places (not those in the inbox)
  list_destroy_func_t destroy = nullptr;
  std::mutex inbox_lock;
  std::vector<QE *> inbox;          // guarded by inbox_lock: posted entries in posting order
  std::atomic<bool> posted{false};  // the inbox may hold entries
  std::vector<QE *> merging;        // under the list's lock: the inbox being merged (kept for its
                                    // capacity)
};

// Entries an inbox keeps room for between merges.
constexpr size_t kKeptInboxRoom = 4096;

Index *as_index(void *backend) { return static_cast<Index *>(backend); }

struct timeval wall_now() {
  time_t secs = 0;
  int usecs = 0;
  xgettime2(&secs, &usecs);
  struct timeval tv;
  tv.tv_sec = secs;
  tv.tv_usec = usecs;
  return tv;
}

Place &bucket_for(Index *ix, const QE *qe) {
  const KeyView k = key_of(qe);
  auto it = ix->ready.find(k);
  if (it == ix->ready.end())
    it = ix->ready
             .emplace(BucketKey{k.instance, k.timed, std::string(k.client), std::string(k.dlrip)},
                      Place())
             .first;
  return it->second;
}

// Put an entry into its place by the clock now: aside, held, or its bucket.
void place(Index *ix, QE *qe, const struct timeval &now) {
  if (qe_ismerging(qe))
    ix->aside.insert(qe);
  else if (before(now, qe->holduntil))
    ix->held.insert(qe);
  else
    bucket_for(ix, qe).insert(qe);
  ix->size++;
}

// REQUIRES: the list's lock. The posted entries into their places, in posting order.
void merge_inbox(Index *ix) {
  if (!ix->posted.load(std::memory_order_acquire)) return;
  {
    std::lock_guard<std::mutex> guard(ix->inbox_lock);
    ix->merging.swap(ix->inbox);
    ix->posted.store(false, std::memory_order_relaxed);
  }
  if (ix->merging.empty()) return;
  const struct timeval now = wall_now();
  for (QE *qe : ix->merging) place(ix, qe, now);
  ix->merging.clear();
  // The road's batches are small; the room of a large one (a load at start-up) is given back.
  if (ix->merging.capacity() > kKeptInboxRoom) std::vector<QE *>().swap(ix->merging);
}

void prune(Index *ix) {
  for (auto it = ix->ready.begin(); it != ix->ready.end();)
    it = it->second.empty() ? ix->ready.erase(it) : std::next(it);
}

// The first entry after those of priority prio (end when the last entry has it: no descent).
Place::iterator next_priority(Place &place, int64_t prio) {
  if (place.empty() || qprio(*place.rbegin()) <= prio) return place.end();
  return place.lower_bound(PrioProbe{prio + 1});
}

// Move the held entries whose time has come at now into their buckets. Within a priority the
// held entries are in hold-time order, so each priority costs one look unless entries move.
void promote(Index *ix, const struct timeval &now) {
  for (auto it = ix->held.begin(); it != ix->held.end();) {
    QE *qe = *it;
    if (!before(now, qe->holduntil)) {
      bucket_for(ix, qe).insert(qe);
      it = ix->held.erase(it);
    } else {
      it = next_priority(ix->held, qprio(qe));
    }
  }
}

// ---- the merged walk in queue order ----

enum Step { kKeep, kTake, kTakeStop, kStop };

struct Cursor {
  Place *place;
  Place::iterator it;
};
// Heap order: the cursor at the earliest entry on top.
bool later(const Cursor &a, const Cursor &b) { return queuecompare(*a.it, *b.it) > 0; }

// visit(qe) for the entries of every place in queue order until it answers a stop; a taken entry
// is removed (the caller owns it).
template <class Visit>
void walk(Index *ix, Visit visit) {
  merge_inbox(ix);
  std::vector<Cursor> heap;
  heap.reserve(ix->ready.size() + 2);
  auto add = [&heap](Place &p) {
    if (!p.empty()) heap.push_back({&p, p.begin()});
  };
  add(ix->held);
  add(ix->aside);
  for (auto &bucket : ix->ready) add(bucket.second);
  std::make_heap(heap.begin(), heap.end(), later);
  bool took = false;
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    Cursor &c = heap.back();
    const Step step = visit(*c.it);
    if (step == kTake || step == kTakeStop) {
      c.it = c.place->erase(c.it);
      ix->size--;
      took = true;
    } else if (step == kKeep) {
      ++c.it;
    }
    if (step == kStop || step == kTakeStop) break;
    if (c.it == c.place->end()) {
      heap.pop_back();
    } else {
      std::push_heap(heap.begin(), heap.end(), later);
    }
  }
  if (took) prune(ix);
}

// ---- the back-end operations ----

void ix_destroy(void *backend, list_destroy_func_t) {
  Index *ix = as_index(backend);
  merge_inbox(ix);
  auto destroy_all = [ix](Place &p) {
    if (ix->destroy != nullptr)
      for (QE *qe : p) ix->destroy(qe);
  };
  destroy_all(ix->held);
  destroy_all(ix->aside);
  for (auto &bucket : ix->ready) destroy_all(bucket.second);
  delete ix;
}

int ix_size(void *backend) {
  Index *ix = as_index(backend);
  merge_inbox(ix);
  return ix->size;
}

// Under the list's lock: behind what was posted before.
void ix_insert(void *backend, void *item) {
  Index *ix = as_index(backend);
  QE *qe = static_cast<QE *>(item);
  if (qe == nullptr) return;
  merge_inbox(ix);
  place(ix, qe, wall_now());
}

// Without the list's lock: into the inbox.
void ix_post(void *backend, void *item) {
  Index *ix = as_index(backend);
  QE *qe = static_cast<QE *>(item);
  if (qe == nullptr) return;
  std::lock_guard<std::mutex> guard(ix->inbox_lock);
  ix->inbox.push_back(qe);
  ix->posted.store(true, std::memory_order_release);
}

void *ix_extractfirst(void *backend) {
  QE *found = nullptr;
  walk(as_index(backend), [&found](QE *qe) {
    found = qe;
    return kTakeStop;
  });
  return found;
}

void ix_foreach(void *backend, list_foreach_func_t func, void *arg) {
  walk(as_index(backend), [func, arg](QE *qe) {
    func(qe, arg);
    return kKeep;
  });
}

void *ix_find(void *backend, const void *arg) {
  QE *found = nullptr;
  walk(as_index(backend), [&found, arg](QE *qe) {
    if (queuecompare(qe, arg) != 0) return kKeep;
    found = qe;
    return kStop;
  });
  return found;
}

void *ix_extract(void *backend, const void *arg) {
  QE *found = nullptr;
  walk(as_index(backend), [&found, arg](QE *qe) {
    if (queuecompare(qe, arg) != 0) return kKeep;
    found = qe;
    return kTakeStop;
  });
  return found;
}

void *ix_extractbyfunc(void *backend, list_compare_func_t pred, const void *arg) {
  QE *found = nullptr;
  walk(as_index(backend), [&found, pred, arg](QE *qe) {
    if (pred(qe, arg) == 0) return kKeep;
    found = qe;
    return kTakeStop;
  });
  return found;
}

void ix_extract_to_pbuf(void *backend, list_extract_all_func_t func, list_info_t *info) {
  walk(as_index(backend), [func, info](QE *qe) {
    if (func(qe, info->arg) == 0) return kKeep;
    pbuf_append(info->dest, qe);
    return kTake;
  });
}

// ---- the selection ----

const char kOkFunc[] = "qe_oktosend";

const char *cc_name(const qe_match_t *m) {
  return m->cc != nullptr && m->cc->nameno != nullptr ? m->cc->nameno : "";
}

// Whether the instance of m may send the entries of the bucket (qe_oktosend's instance, proxy,
// client and delivery-report address rules). first is the bucket's first entry, for the log.
bool eligible(const BucketKey &key, const qe_match_t *m, const QE *first) {
  if (key.instance >= 0) {
    if (m->cc == nullptr || key.instance != m->cc->instance) return false;
  } else if (m->flags & QE_MATCH_PROXY) {
    return false;
  }
  if (std::string_view(key.client) != view(&m->client)) return false;
  const std::string_view mine = view(&m->my_ip);
  if (mine.empty() || key.dlrip.empty() || key.dlrip == mine) return true;
  for (int i = 0; i < pbuf_size(&m->other_ips); i++) {
    const char *ip = static_cast<const char *>(pbuf_getat(&m->other_ips, i));
    if (ip != nullptr && key.dlrip == ip) {
      cc_log(m->cc, XLOG_DEBUG2, "%s: %s no, qe `%s' is for another connection\n", kOkFunc,
             cc_name(m), qe_id_s(first));
      return false;
    }
  }
  return true;
}

// The earliest hold time among the entries ahead of best in queue order (all of them when best
// is null) into *m->next: the held ones of a smaller priority number (within best's priority
// every held entry comes after it), and the entries met in a bucket whose time had not come at
// m->now (put there by a selection with a later clock).
void report_next(Index *ix, const qe_match_t *m, const QE *best, const std::vector<QE *> &early) {
  const int64_t limit = best != nullptr ? qprio(best) : INT64_MAX;
  for (auto it = ix->held.begin(); it != ix->held.end();) {
    const QE *qe = *it;
    const int64_t prio = qprio(qe);
    if (prio >= limit) break;
    if (before(qe->holduntil, *m->next)) *m->next = qe->holduntil;
    it = next_priority(ix->held, prio);
  }
  for (const QE *qe : early)
    if ((best == nullptr || queuecompare(qe, best) < 0) && before(qe->holduntil, *m->next))
      *m->next = qe->holduntil;
}

void *ix_pick(void *backend, const void *arg) {
  Index *ix = as_index(backend);
  const qe_match_t *m = static_cast<const qe_match_t *>(arg);
  if (m == nullptr) return nullptr;
  // Emptying a queue regardless of hold times is rare: the walk answers it.
  if (m->flags & QE_MATCH_IGNORE_HOLD) return ix_extractbyfunc(backend, qe_oktosend, arg);
  merge_inbox(ix);
  promote(ix, m->now);
  QE *best = nullptr;
  Buckets::iterator best_bucket;
  Place::iterator best_it;
  std::vector<QE *> early;
  for (auto b = ix->ready.begin(); b != ix->ready.end(); ++b) {
    Place &place = b->second;
    if (place.empty() || !eligible(b->first, m, *place.begin())) continue;
    for (auto it = place.begin(); it != place.end(); ++it) {
      QE *qe = *it;
      if (best != nullptr && queuecompare(qe, best) >= 0) break;
      if (before(m->now, qe->holduntil)) {
        early.push_back(qe);
        continue;
      }
      if ((m->flags & QE_MATCH_DELTIME) && qe->deltime > m->deltime) continue;
      best = qe;
      best_bucket = b;
      best_it = it;
      break;
    }
  }
  if (m->next != nullptr) report_next(ix, m, best, early);
  if (best == nullptr) return nullptr;
  const std::string_view mine = view(&m->my_ip);
  if (!mine.empty() && std::string_view(best_bucket->first.dlrip) == mine)
    cc_log(m->cc, XLOG_DEBUG2, "%s: %s yes, qe `%s' is my dlr!\n", kOkFunc, cc_name(m),
           qe_id_s(best));
  best_bucket->second.erase(best_it);
  // A bucket emptied by the selection stays for the next entry of its key (no allocation per
  // message when the queue runs dry after each one), unless many buckets are kept.
  if (best_bucket->second.empty() && ix->ready.size() > kKeptBuckets) ix->ready.erase(best_bucket);
  ix->size--;
  return best;
}

int ix_register(list_t *list, list_compare_func_t) {
  Index *ix = new (std::nothrow) Index;
  if (ix == nullptr) return -1;
  ix->destroy = list->item_destroy_func != nullptr ? list->item_destroy_func : free;
  list->list = ix;
  list->func_destroy = ix_destroy;
  list->func_size = ix_size;
  list->func_insert = ix_insert;
  list->func_insertx = nullptr;
  list->func_extractfirst = ix_extractfirst;
  list->func_foreach = ix_foreach;
  list->func_xsearch = nullptr;
  list->func_find = ix_find;
  list->func_extract = ix_extract;
  list->func_extractbyfunc = ix_extractbyfunc;
  list->func_extract_to_pbuf = ix_extract_to_pbuf;
  list->func_extractindexed = ix_pick;
  list->func_post = ix_post;
  return 0;
}

__attribute__((constructor(102))) void register_index() {
  list_add_registrar(LISTTYPE_INDEXED, ix_register);
}

}  // namespace

list_t *connector_queue_list_create(void) {
  return list_create(LISTTYPE_INDEXED, connector_queue_compare, nullptr);
}

int connector_queue_index_check(list_t *list, connector_queue_index_stats_t *stats) {
  connector_queue_index_stats_t s = {0, 0, 0, 0};
  if (list == nullptr || list->func_extractindexed != ix_pick) {
    if (stats != nullptr) *stats = s;
    return -1;
  }
  bool ok = true;
  zrtcond_lock(&list->nonempty);
  Index *ix = as_index(list->list);
  merge_inbox(ix);
  s.held = static_cast<int>(ix->held.size());
  s.aside = static_cast<int>(ix->aside.size());
  s.buckets = static_cast<int>(ix->ready.size());
  for (const QE *qe : ix->held) ok = ok && !qe_ismerging(qe);
  for (const QE *qe : ix->aside) ok = ok && qe_ismerging(qe);
  for (const auto &bucket : ix->ready) {
    s.ready += static_cast<int>(bucket.second.size());
    for (const QE *qe : bucket.second) {
      const KeyView k = key_of(qe);
      ok = ok && !qe_ismerging(qe) && tie_of(k) == tie_of(bucket.first);
    }
  }
  ok = ok && s.ready + s.held + s.aside == ix->size;
  zrtcond_unlock(&list->nonempty);
  if (stats != nullptr) *stats = s;
  return ok ? 0 : -1;
}
