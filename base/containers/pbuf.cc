// pbuf_t: growable pointer array with holes, an optional sort order and a free function.
//
// Invariant kept by every operation: slots from `used` to `allocated` are null. Growth happens
// only in ensure(); the chunk size doubles after each growth. No lock: the owner guards the array.
#include "base/pbuf.h"

#include <stdlib.h>
#include <string.h>

#include "base/text/vbuf_mem.h"
#include "base/net/xssl.h"

namespace {

// Stores item pointers in a small array inside the struct and moves them to the heap once they
// outgrow it. Additions make room through ensure, while removals clear slots and either pack the
// array or trim its end. The array's free function decides what becomes of dropped items, and
// extraction hands them to the caller instead. When func_sort is set, pbuf_append and pbuf_insert
// place items by binary search and refuse duplicates.
inline bool is_nofree(pbuf_func_free_t f) { return f == PBUF_NOFREE; }

// Three cases: PBUF_NOFREE leaves the item alone, a null function means vbuf_mem_free, and any
// other function is called with the item. Holes are skipped.
inline void release(pbuf_func_free_t f, void *item) {
  if (!item || is_nofree(f)) return;
  if (f) {
    f(item);
  } else {
    vbuf_mem_free(item, "pbuf");
  }
}

// Room for n more slots: the store always keeps one free slot beyond `used`.
void ensure(pbuf_t *pbuf, int n) {
  int need = pbuf->used + n;
  if (need < pbuf->allocated) return;
  // Rounds up to a multiple of the chunk size that is strictly greater than need, in 64 bits so
  // that the product can't wrap. With chunksize 8, used 15 and allocated 16, one more slot gives
  // need 16 and 8 * (2 + 1) = 24 slots; the next chunk is 16.
  int64_t alloc = static_cast<int64_t>(pbuf->chunksize) * (need / pbuf->chunksize + 1);
  if (alloc > INT32_MAX) vbuf_mem_fatal("pbuf_ensure", static_cast<uint64_t>(alloc));
  void **store;
  // The inline array is part of the struct and can't be reallocated, so its slots are copied out.
  // A null ptr is a destroyed array, which starts afresh here.
  if (pbuf->ptr == pbuf->local_array || pbuf->ptr == nullptr) {
    store = static_cast<void **>(vbuf_mem_alloc(sizeof(void *) * alloc, "pbuf_ensure"));
    if (pbuf->ptr) memcpy(store, pbuf->ptr, sizeof(void *) * pbuf->allocated);
  } else {
    store = static_cast<void **>(vbuf_mem_realloc(pbuf->ptr, sizeof(void *) * alloc, "pbuf_ensure"));
  }
  int old = pbuf->ptr ? pbuf->allocated : 0;
  // The added memory is uninitialised, and slots beyond used have to be null.
  memset(store + old, 0, sizeof(void *) * (alloc - old));
  pbuf->ptr = store;
  pbuf->allocated = static_cast<int32_t>(alloc);
  if (pbuf->chunksize <= INT32_MAX / 2) pbuf->chunksize *= 2;
}

void trim_trailing_holes(pbuf_t *pbuf) {
  while (pbuf->used > 0 && pbuf->ptr[pbuf->used - 1] == nullptr) pbuf->used--;
}

// First index whose item is not smaller than item (func_sort(existing, item) >= 0).
int lower_bound(const pbuf_t *pbuf, const void *item) {
  // Slots go to func_sort unchecked, holes included. For 10, 20, 30 and a new 20: mid 1 is not
  // smaller, so hi = 1; mid 0 is smaller, so lo = 1, the index of the equal item.
  int lo = 0, hi = pbuf->used;
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    if (pbuf->func_sort(pbuf->ptr[mid], item) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

int sorted_insert(pbuf_t *pbuf, void *item) {
  int ix = lower_bound(pbuf, item);
  if (ix < pbuf->used && pbuf->func_sort(pbuf->ptr[ix], item) == 0) return -1;  // caller keeps it
  ensure(pbuf, 1);
  // Shifts the tail by one slot, which ensure has made available: with used 3 and ix 1, two
  // pointers move.
  memmove(pbuf->ptr + ix + 1, pbuf->ptr + ix, sizeof(void *) * (pbuf->used - ix));
  pbuf->ptr[ix] = item;
  pbuf->used++;
  return 0;
}

// Remove slots for which match(slot item) holds, releasing with freefunc.
template <typename Match>
int remove_if(pbuf_t *pbuf, Match match, pbuf_func_free_t freefunc, bool dopack) {
  int removed = 0;
  for (int i = 0; i < pbuf->used; i++) {
    void *item = pbuf->ptr[i];
    if (item && match(item)) {
      // The slot is emptied before the free function runs, so that function never finds the dying
      // item in this slot.
      pbuf->ptr[i] = nullptr;
      release(freefunc, item);
      removed++;
    }
  }
  // Packing closes every hole, old ones too, and so changes indexes: A, null, B becomes A, B with
  // used 2. Without it the remaining items keep their indexes and only holes at the end are cut
  // off.
  if (dopack) {
    int out = 0;
    for (int i = 0; i < pbuf->used; i++)
      if (pbuf->ptr[i]) pbuf->ptr[out++] = pbuf->ptr[i];
    for (int i = out; i < pbuf->used; i++) pbuf->ptr[i] = nullptr;
    pbuf->used = out;
  } else {
    trim_trailing_holes(pbuf);
  }
  return removed;
}

// A uniform index in [lo, hi] from the system's random source.
int random_between(int lo, int hi) {
  // Needs lo <= hi. For a span of 10 the limit is 4294967290, a multiple of 10, so each remainder
  // is equally likely; the few values above it are drawn again.
  uint32_t span = static_cast<uint32_t>(hi - lo) + 1;
  uint32_t limit = UINT32_MAX - UINT32_MAX % span;  // reject the biased tail
  uint32_t r;
  do {
    r = static_cast<uint32_t>(ssl_random());
  } while (r >= limit);
  return lo + static_cast<int>(r % span);
}

}  // namespace

// ---- lifetime ----

void pbuf_init(pbuf_t *pbuf, int size, int chunksize, pbuf_func_free_t func_free) {
  if (!pbuf) return;
  if (size < PBUF_INLINE_SLOTS) size = PBUF_INLINE_SLOTS;
  // The default chunk is half the size but at least 8: a size of 100, if above PBUF_INLINE_SLOTS,
  // gives 50.
  if (chunksize <= 0) chunksize = size / 2;
  if (chunksize < 8) chunksize = 8;
  pbuf->used = 0;
  pbuf->allocated = size;
  pbuf->chunksize = chunksize;
  pbuf->func_free = func_free;
  pbuf->func_sort = nullptr;
  memset(pbuf->local_array, 0, sizeof pbuf->local_array);
  if (size == PBUF_INLINE_SLOTS) {
    // ptr now points into the struct itself, so a pbuf_t must not be copied or moved byte by byte
    // while it uses the inline slots.
    pbuf->ptr = pbuf->local_array;
  } else {
    pbuf->ptr = static_cast<void **>(vbuf_mem_calloc(size, sizeof(void *), "pbuf_init"));
  }
}

pbuf_t *pbuf_create(int size, int chunksize, pbuf_func_free_t func_free) {
  pbuf_t *pbuf = static_cast<pbuf_t *>(vbuf_mem_alloc(sizeof(pbuf_t), "pbuf_create"));
  pbuf_init(pbuf, size, chunksize, func_free);
  return pbuf;
}

// Releases the items but keeps the store and its size for further use.
void pbuf_clear(pbuf_t *pbuf) {
  if (!pbuf) return;
  for (int i = 0; i < pbuf->used; i++) {
    void *item = pbuf->ptr[i];
    pbuf->ptr[i] = nullptr;
    release(pbuf->func_free, item);
  }
  pbuf->used = 0;
}

void pbuf_destroy(pbuf_t *pbuf) {
  if (!pbuf) return;
  pbuf_clear(pbuf);
  if (pbuf->ptr && pbuf->ptr != pbuf->local_array) vbuf_mem_free(pbuf->ptr, "pbuf_destroy");
  // With ptr null and nothing allocated, a second destroy does nothing and a later append
  // allocates a new store.
  pbuf->ptr = nullptr;
  pbuf->allocated = 0;
}

void pbuf_free(pbuf_t *pbuf) {
  if (!pbuf) return;
  pbuf_destroy(pbuf);
  vbuf_mem_free(pbuf, "pbuf_free");
}

void pbuf_free_ptr(pbuf_t **pbufp) {
  if (!pbufp) return;
  pbuf_free(*pbufp);
  *pbufp = nullptr;
}

// ---- adding and reading ----

int pbuf_append(pbuf_t *pbuf, void *item) {
  if (!pbuf) return -1;
  // A sorted array returns -1 for an item equal to one it holds, and the item stays with the
  // caller.
  if (pbuf->func_sort) return sorted_insert(pbuf, item);
  ensure(pbuf, 1);
  pbuf->ptr[pbuf->used++] = item;
  return 0;
}

int pbuf_insert(pbuf_t *pbuf, void *item) {
  if (!pbuf) return -1;
  if (pbuf->func_sort) return sorted_insert(pbuf, item);
  ensure(pbuf, 1);
  // Every existing item moves up one index; on a sorted array the item goes to its sorted place
  // instead.
  memmove(pbuf->ptr + 1, pbuf->ptr, sizeof(void *) * pbuf->used);
  pbuf->ptr[0] = item;
  pbuf->used++;
  return 0;
}

static int sort_items_trampoline(const void *a, const void *b);
// qsort passes no context to its compare function, so the array's func_sort travels in this
// thread-local. pbuf_appendall saves and restores it in case a sort function itself sorts another
// array.
static thread_local pbuf_func_sort_t tl_sort;

static int sort_items_trampoline(const void *a, const void *b) {
  // qsort passes the addresses of slots, while func_sort expects the items in them.
  void *ia = *static_cast<void *const *>(a);
  void *ib = *static_cast<void *const *>(b);
  return tl_sort(ia, ib);
}

int pbuf_appendall(pbuf_t *pbuf, const pbuf_t *other) {
  if (!pbuf) return 0;
  if (!other) return 1;
  int n = other->used;  // read first: other may be this very pbuf
  if (n == 0) return 0;
  ensure(pbuf, n);
  // other->ptr is read after ensure, which may have moved the store when both are the same array.
  // The copied range ends where the new one begins, so memcpy is allowed even then.
  memcpy(pbuf->ptr + pbuf->used, other->ptr, sizeof(void *) * n);
  pbuf->used += n;
  if (pbuf->func_sort) {
    pbuf_func_sort_t saved = tl_sort;
    tl_sort = pbuf->func_sort;
    qsort(pbuf->ptr, pbuf->used, sizeof(void *), sort_items_trampoline);
    tl_sort = saved;
    return 0;
  }
  return n;
}

int pbuf_putat(pbuf_t *pbuf, int ix, void *item) {
  if (!pbuf || ix < 0) return -1;
  if (ix >= pbuf->used) {
    // ix + 1 would overflow.
    if (ix == INT32_MAX) return -1;
    // With used 3 and ix 6 this asks for 4 slots; used becomes 7 and slots 3 to 5 are holes.
    ensure(pbuf, ix + 1 - pbuf->used);
    pbuf->used = ix + 1;  // the slots in between are already null
  }
  void *old = pbuf->ptr[ix];
  pbuf->ptr[ix] = item;
  // Storing the same pointer again must not free it.
  if (old != item) release(pbuf->func_free, old);
  // Putting null in the last slot therefore shortens the array, along with any holes just before
  // it.
  trim_trailing_holes(pbuf);
  return 0;
}

void *pbuf_find(const pbuf_t *pbuf, pbuf_func_find_t func, const void *arg) {
  if (!pbuf || !func) return nullptr;
  for (int i = 0; i < pbuf->used; i++)
    if (pbuf->ptr[i] && func(pbuf->ptr[i], arg)) return pbuf->ptr[i];
  return nullptr;
}

void *pbuf_find_rw(const pbuf_t *pbuf, pbuf_func_find_rw_t func, void *arg) {
  if (!pbuf || !func) return nullptr;
  for (int i = 0; i < pbuf->used; i++)
    if (pbuf->ptr[i] && func(pbuf->ptr[i], arg)) return pbuf->ptr[i];
  return nullptr;
}

void pbuf_foreach(const pbuf_t *pbuf, pbuf_func_foreach_t func, void *arg) {
  if (!pbuf || !func) return;
  for (int i = 0; i < pbuf->used; i++)  // used is read again: items appended meanwhile are seen
    if (pbuf->ptr[i]) func(pbuf->ptr[i], arg);
}

void pbuf_foreach_ro(const pbuf_t *pbuf, pbuf_func_foreach_ro_t func, const void *arg) {
  if (!pbuf || !func) return;
  for (int i = 0; i < pbuf->used; i++)
    if (pbuf->ptr[i]) func(pbuf->ptr[i], arg);
}

// ---- removing ----

int pbuf_removebyfunc2(pbuf_t *pbuf, pbuf_func_find_t func, const void *arg,
                       pbuf_func_free_t freefunc, int dopack) {
  if (!pbuf) return 0;
  auto match = [&](void *item) { return func && func(item, arg); };
  return remove_if(pbuf, match, freefunc, dopack != 0);
}

int pbuf_removebyfunc(pbuf_t *pbuf, pbuf_func_find_t func, const void *arg) {
  if (!pbuf) return 0;
  return pbuf_removebyfunc2(pbuf, func, arg, pbuf->func_free, 1);
}

int pbuf_removebyfunc_ro(pbuf_t *pbuf, pbuf_func_find_ro_t func, const void *arg) {
  if (!pbuf) return 0;
  auto match = [&](void *item) { return func && func(item, arg); };
  return remove_if(pbuf, match, pbuf->func_free, true);
}

int pbuf_compress(pbuf_t *pbuf) {
  // A null function matches nothing, so the call only packs the array.
  pbuf_removebyfunc(pbuf, nullptr, nullptr);
  return 0;
}

int pbuf_remove2(pbuf_t *pbuf, const void *item, pbuf_func_free_t freefunc) {
  if (!pbuf || !item) return 0;
  int n = remove_if(pbuf, [&](void *p) { return p == item; }, PBUF_NOFREE, true);
  if (n) release(freefunc, const_cast<void *>(item));  // released once, however many slots held it
  return n;
}

int pbuf_remove(pbuf_t *pbuf, const void *item) {
  if (!pbuf || !item) return 0;
  if (!pbuf->func_sort) return pbuf_remove2(pbuf, item, pbuf->func_free);
  // Sorted by pointer value: find the one slot, take it out, do not release the item.
  int lo = 0, hi = pbuf->used;
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    if (pbuf_diff_pointer(pbuf->ptr[mid], item) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo >= pbuf->used || pbuf->ptr[lo] != item) return 0;
  // With used 5 and lo 1, three pointers move down; the freed last slot is then set to null to
  // keep the invariant.
  memmove(pbuf->ptr + lo, pbuf->ptr + lo + 1, sizeof(void *) * (pbuf->used - lo - 1));
  pbuf->ptr[--pbuf->used] = nullptr;
  return 1;
}

// Leaves a hole, so other items keep their indexes. Returns 0 for a hole or an index out of range.
int pbuf_clearat(pbuf_t *pbuf, int ix) {
  if (!pbuf || ix < 0 || ix >= pbuf->used || !pbuf->ptr[ix]) return 0;
  void *item = pbuf->ptr[ix];
  pbuf->ptr[ix] = nullptr;
  release(pbuf->func_free, item);
  trim_trailing_holes(pbuf);
  return 1;
}

void *pbuf_extractfirst(pbuf_t *pbuf) {
  if (!pbuf || pbuf->used == 0 || !pbuf->ptr[0]) return nullptr;
  void *item = pbuf->ptr[0];
  // Takes out every slot holding this pointer and closes the holes: A, B, A returns A and leaves
  // B.
  remove_if(pbuf, [&](void *p) { return p == item; }, PBUF_NOFREE, true);
  return item;
}

void *pbuf_extractlast(pbuf_t *pbuf) {
  if (!pbuf || pbuf->used == 0) return nullptr;
  void *item = pbuf->ptr[--pbuf->used];
  pbuf->ptr[pbuf->used] = nullptr;
  return item;
}

void pbuf_move(pbuf_t *pbuf, int n) {
  if (!pbuf || n == 0) return;
  if (n > 0) {
    // A positive n opens n holes at the front, so each item's index grows by n.
    ensure(pbuf, n);
    memmove(pbuf->ptr + n, pbuf->ptr, sizeof(void *) * pbuf->used);
    memset(pbuf->ptr, 0, sizeof(void *) * n);
    pbuf->used += n;
    return;
  }
  int k = -n;
  // A negative n drops items from the front, at most all of them. With used 5 and n = -2, items 2
  // to 4 move to 0 to 2, slots 3 and 4 are cleared, and used is 3.
  if (k > pbuf->used) k = pbuf->used;
  for (int i = 0; i < k; i++) {
    void *item = pbuf->ptr[i];
    pbuf->ptr[i] = nullptr;
    release(pbuf->func_free, item);
  }
  memmove(pbuf->ptr, pbuf->ptr + k, sizeof(void *) * (pbuf->used - k));
  memset(pbuf->ptr + pbuf->used - k, 0, sizeof(void *) * k);
  pbuf->used -= k;
}

// ---- ordering ----

void pbuf_sort(pbuf_t *pbuf, pbuf_func_qsort_t cmp) {
  if (!pbuf || !cmp || pbuf->used < 2) return;
  qsort(pbuf->ptr, pbuf->used, sizeof(void *), cmp);
}

void pbuf_unique(pbuf_t *pbuf, pbuf_func_qsort_t cmp) {
  if (!pbuf || !cmp || pbuf->used < 2) return;
  // Only neighbours are compared, so equal items must already be adjacent. Closing the holes first
  // means cmp never sees a null item.
  pbuf_compress(pbuf);
  int out = 0;
  for (int i = 0; i < pbuf->used; i++) {
    void *item = pbuf->ptr[i];
    pbuf->ptr[i] = nullptr;
    // cmp wants slot addresses, so the local variable stands for the slot just emptied.
    if (out > 0 && cmp(&pbuf->ptr[out - 1], &item) == 0) {
      // The same pointer twice is one object, which the kept slot still needs.
      if (item != pbuf->ptr[out - 1]) release(pbuf->func_free, item);
      continue;
    }
    pbuf->ptr[out++] = item;
  }
  pbuf->used = out;
}

int pbuf_randomize(pbuf_t *pbuf) {
  if (!pbuf) return 0;
  int n = pbuf->used;
  if (n < 2) return n;
  for (int i = 0; i < n - 1; i++) {  // Sattolo: a single cycle, every item moves
    // With 3 slots, j is 1 or 2 in the first round and 2 in the second. Allowing j == i would let
    // an item stay in place.
    int j = random_between(i + 1, n - 1);
    void *t = pbuf->ptr[i];
    pbuf->ptr[i] = pbuf->ptr[j];
    pbuf->ptr[j] = t;
  }
  return n - 1;
}

// ---- comparison helpers ----

int pbuf_cmp_pointer(void *item, const void *arg) { return item == arg; }

// Compares rather than subtracts, since the difference of two addresses may not fit an int.
int pbuf_diff_pointer(const void *a, const void *b) {
  uintptr_t x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
  return x > y ? 1 : (x < y ? -1 : 0);
}

// The form for pbuf_sort and pbuf_unique, whose compare functions get slot addresses.
int pbuf_diff_pointer2(const void *pa, const void *pb) {
  return pbuf_diff_pointer(*static_cast<void *const *>(pa), *static_cast<void *const *>(pb));
}
