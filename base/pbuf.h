// pbuf_t: growable array of pointers that owns its items through a free function.
//
// Slots may be null (holes); the slots from `used` up to `allocated` are always null. Up to 7 items
// live in the record itself, so a pbuf is never copied as a record. Capacity grows by a chunk size
// that doubles at every growth.
//
// Free function convention (also used by tree_t): null frees items with the plain free; PBUF_NOFREE
// means the container never frees its items; any other function is called with the item.
//
// With func_sort set (directly in the record after pbuf_init), the items are kept in ascending order
// and no two compare equal; an item equal to one already present is refused and stays the caller's.
//
// No lock inside: a shared pbuf is guarded by the lock of its owner. A null pbuf gives 0 or null.
#ifndef KIV_BASE_PBUF_H
#define KIV_BASE_PBUF_H

#include <stdint.h>

typedef void (*pbuf_func_free_t)(void *item);
typedef int (*pbuf_func_find_t)(void *item, const void *arg);
typedef int (*pbuf_func_find_rw_t)(void *item, void *arg);
typedef int (*pbuf_func_find_ro_t)(const void *item, const void *arg);
typedef void (*pbuf_func_foreach_t)(void *item, void *arg);
typedef void (*pbuf_func_foreach_ro_t)(void *item, const void *arg);
typedef int (*pbuf_func_sort_t)(const void *a, const void *b);
typedef int (*pbuf_func_qsort_t)(const void *slot_a, const void *slot_b);

// The marker free function: items are never freed by the container.
#define PBUF_NOFREE ((pbuf_func_free_t)(intptr_t)-1)

#define PBUF_INLINE_SLOTS 8

typedef struct pbuf_s {
  int32_t used;       // slots in use (items and holes)
  int32_t allocated;  // slots in the store
  int32_t chunksize;  // growth unit, doubles after every growth
  void **ptr;         // local_array or a heap array
  pbuf_func_free_t func_free;
  pbuf_func_sort_t func_sort;
  void *local_array[PBUF_INLINE_SLOTS];
} pbuf_t;

// ---- lifetime ----

// size < 8 becomes 8; chunksize <= 0 becomes size / 2, then at least 8. Size 8 uses the inline store.
void pbuf_init(pbuf_t *pbuf, int size, int chunksize, pbuf_func_free_t func_free);
pbuf_t *pbuf_create(int size, int chunksize, pbuf_func_free_t func_free);
// Release every item and set used to 0; the store is kept.
void pbuf_clear(pbuf_t *pbuf);
// pbuf_clear and free the heap slot array (embedded records; initialise again before reuse).
void pbuf_destroy(pbuf_t *pbuf);
// pbuf_destroy and free the heap record.
void pbuf_free(pbuf_t *pbuf);
// pbuf_free(*pbufp) and set *pbufp to null.
void pbuf_free_ptr(pbuf_t **pbufp);

// ---- adding and reading ----

// Unsorted: item (null too) into a new last slot. Sorted: sorted insert.
// Returns 0 when the pbuf took the item, -1 when it did not (an equal item is present, or no pbuf):
// the caller then still owns the item.
int pbuf_append(pbuf_t *pbuf, void *item);
// Unsorted: item into a new first slot. Sorted: sorted insert. Results as pbuf_append.
int pbuf_insert(pbuf_t *pbuf, void *item);
// Append all slots of other (holes too; the items are then shared). A sorted pbuf is re-sorted.
// Returns the number appended (unsorted), 0 for a sorted pbuf or an empty other, 1 for a null other.
int pbuf_appendall(pbuf_t *pbuf, const pbuf_t *other);
// Store item at ix (releasing what was there), growing with holes; trailing holes are trimmed.
// Returns 0, or -1 for a negative index.
int pbuf_putat(pbuf_t *pbuf, int ix, void *item);
// The item at ix; null for a hole or an index outside 0 .. used - 1.
static inline void *pbuf_getat(const pbuf_t *pbuf, int ix) {
  if (!pbuf || ix < 0 || ix >= pbuf->used) return nullptr;
  return pbuf->ptr[ix];
}
// used (holes included).
static inline int pbuf_size(const pbuf_t *pbuf) { return pbuf ? pbuf->used : 0; }
// First non-null item for which func(item, arg) is true; null when none or func is null.
void *pbuf_find(const pbuf_t *pbuf, pbuf_func_find_t func, const void *arg);
void *pbuf_find_rw(const pbuf_t *pbuf, pbuf_func_find_rw_t func, void *arg);
// func(item, arg) for every non-null item in index order; items appended meanwhile are visited.
void pbuf_foreach(const pbuf_t *pbuf, pbuf_func_foreach_t func, void *arg);
void pbuf_foreach_ro(const pbuf_t *pbuf, pbuf_func_foreach_ro_t func, const void *arg);

// ---- removing ----

// Remove every item for which func(item, arg) is true, releasing it with freefunc (free function
// convention, not the pbuf's own). dopack: close the gaps; otherwise removed items leave holes and
// only trailing holes are cut. Returns the number removed.
int pbuf_removebyfunc2(pbuf_t *pbuf, pbuf_func_find_t func, const void *arg,
                       pbuf_func_free_t freefunc, int dopack);
// The same with the pbuf's own free function, packing.
int pbuf_removebyfunc(pbuf_t *pbuf, pbuf_func_find_t func, const void *arg);
int pbuf_removebyfunc_ro(pbuf_t *pbuf, pbuf_func_find_ro_t func, const void *arg);
// Remove all holes. Returns 0.
int pbuf_compress(pbuf_t *pbuf);
// Remove every slot holding this very pointer, releasing it with freefunc; packing.
int pbuf_remove2(pbuf_t *pbuf, const void *item, pbuf_func_free_t freefunc);
// NOTE the two modes differ in ownership:
//   unsorted: every slot holding item is removed and item IS RELEASED with the pbuf's free function;
//   sorted:   the one slot is found by binary search on pointer values (the sort function must order
//             by pointer value, like pbuf_diff_pointer) and taken out; item is NOT released, the
//             caller owns it again.
// Returns the number removed (0 or 1 when sorted).
int pbuf_remove(pbuf_t *pbuf, const void *item);
// Release the item at ix and leave a hole (trailing holes trimmed). 1 when an item was released.
int pbuf_clearat(pbuf_t *pbuf, int ix);
// Slot 0's item, with every slot holding it removed (not released); null when slot 0 is a hole.
void *pbuf_extractfirst(pbuf_t *pbuf);
// The last slot's content (not released; null for a hole); the slot is removed.
void *pbuf_extractlast(pbuf_t *pbuf);
// n > 0: slots move up by n, the first n become holes. n < 0: the first -n items are released and
// the rest move down.
void pbuf_move(pbuf_t *pbuf, int n);

// ---- ordering ----

// qsort of the slots: cmp receives pointers to two slots.
void pbuf_sort(pbuf_t *pbuf, pbuf_func_qsort_t cmp);
// On an array sorted with cmp: holes removed, of each run of equal items the first kept and the
// others released.
void pbuf_unique(pbuf_t *pbuf, pbuf_func_qsort_t cmp);
// A random cyclic permutation (every item moves). Returns n - 1 (n when n < 2).
int pbuf_randomize(pbuf_t *pbuf);

// ---- comparison helpers ----

// True when item is arg (the usual pbuf_find function).
int pbuf_cmp_pointer(void *item, const void *arg);
// 1, -1 or 0 by pointer value, on items (sort function form).
int pbuf_diff_pointer(const void *a, const void *b);
// The same on two slots (qsort form).
int pbuf_diff_pointer2(const void *pa, const void *pb);

#endif
