// list_t: the locked producer/consumer list over interchangeable back-ends.
//
// A list is a condition variable (whose own mutex is the list's lock for every operation), a
// wake-up-pending flag and a back-end record with its operation table. Back-ends: a doubly linked
// list (LISTTYPE_LL, unordered or ordered by the compare function) and an AVL tree
// (LISTTYPE_AVL_VELBRIN, ordered; equal items keep their insertion order). Both are in the
// registry of list types before main runs.
//
// Locks: every operation holds the condition's mutex for its whole duration; callbacks (compare,
// predicates, foreach and destroy functions) run under it and must not call operations of the
// same list. One exception: a back-end with an inbox of its own (func_post) takes list_insert's
// item under the inbox's lock alone, and merges what its inbox holds at the start of every other
// operation (under the list's lock), so every operation sees every item inserted before it.
// `permanentlock` is the callers' own lock for multi-step work (list_lock); the list never takes
// it.
//
// Wake-ups: producers wake every waiter after each insertion; consumers that find the list empty
// wait with a time-out and loop. list_insertx and list_wakeup set the dirty flag, which makes the
// next list_timedwait return at once; the extractions clear it. Timed waits use the monotonic
// clock.
//
// Compare functions are called as compare(item, arg) by the linked list and compare(arg, item) by
// the AVL tree: the argument of list_find and list_extract must be a key of the same kind as the
// items, and equality must not depend on the operand order.
//
// Every operation accepts a null list (nothing happens, 0 or null) except list_setdirty.
#ifndef KIV_BASE_LIST_H
#define KIV_BASE_LIST_H

#include "base/mutex.h"
#include "base/pbuf.h"

// LISTTYPE_INDEXED is a back-end with an index of its own (list_extractindexed), registered by
// the layer that owns the items (list_add_registrar).
typedef enum listtype_e {
  LISTTYPE_LL = 0,
  LISTTYPE_AVL_VELBRIN = 1,
  LISTTYPE_INDEXED = 2
} listtype_t;

typedef int (*list_compare_func_t)(void *item, const void *arg);
typedef void (*list_destroy_func_t)(void *item);
typedef void (*list_foreach_func_t)(void *item, void *arg);
typedef int (*list_extract_all_func_t)(void *item, void *arg);

typedef struct list_info_s {
  void *arg;      // the predicate's argument
  pbuf_t *dest;   // where list_extract_to_pbuf appends
} list_info_t;

typedef struct list_s {
  mutex_t permanentlock;  // the callers' lock (list_lock); never taken by the list
  zrtcond_t nonempty;     // its mutex is the list's lock
  int isdirty;            // wake-up pending: a waiter must not sleep
  void *list;             // the back-end's record
  list_destroy_func_t item_destroy_func;  // null: plain free
  // Back-end operations, filled by the registrar.
  void (*func_destroy)(void *backend, list_destroy_func_t item_destroy);
  int (*func_size)(void *backend);
  void (*func_insert)(void *backend, void *item);
  void (*func_insertx)(void *backend, void *item);
  void *(*func_extractfirst)(void *backend);
  void (*func_foreach)(void *backend, list_foreach_func_t func, void *arg);
  void *(*func_xsearch)(void *backend, list_compare_func_t pred, const void *arg);
  void *(*func_find)(void *backend, const void *arg);
  void *(*func_extract)(void *backend, const void *arg);
  void *(*func_extractbyfunc)(void *backend, list_compare_func_t pred, const void *arg);
  void (*func_extract_to_pbuf)(void *backend, list_extract_all_func_t func, list_info_t *info);
  // Optional (null for the built-in back-ends): the item the back-end's own index picks for arg.
  void *(*func_extractindexed)(void *backend, const void *arg);
  // Optional (null for the built-in back-ends): list_insert's item into the back-end's inbox,
  // called without the list's lock (see Locks above).
  void (*func_post)(void *backend, void *item);
} list_t;

// Creates the back-end record of a list and fills its operation slots. Returns 0, -1 on failure.
typedef int (*list_registrar_t)(list_t *list, list_compare_func_t compare);

typedef struct list_registrarentry_s {
  listtype_t type;
  list_registrar_t registrar;
} list_registrarentry_t;

// ---- registry of list types ----

// Add (or replace) the registrar of a type. The built-in types are registered at load time, so
// registering them again is harmless.
void list_add_registrar(listtype_t type, list_registrar_t registrar);
int ll_register(list_t *list, list_compare_func_t compare);
int avl_velbrin_register(list_t *list, list_compare_func_t compare);

// ---- lifetime ----

// Initialise an embedded record. compare may be null for an unordered linked list. Returns 1, or
// 0 when the type is not registered (logged).
int list_init(list_t *list, int type, list_compare_func_t compare, list_destroy_func_t item_destroy);
list_t *list_create(int type, list_compare_func_t compare, list_destroy_func_t item_destroy);
// Release an embedded list and every remaining item (through item_destroy). Takes no lock.
void list_destroy(list_t *list);
// list_destroy and free the record.
void kivlist_free(list_t *list);

// ---- producers ----

int list_size(list_t *list);
// Ordered insert: before equal items (linked list) / after them (AVL); without a compare function
// a push to the front. Wakes every waiter. A back-end with an inbox takes the item without the
// list's lock.
void list_insert(list_t *list, void *item);
// Linked list only: insert after equal items; without a compare function a FIFO append. Sets the
// dirty flag and wakes every waiter. On an AVL list it falls back to list_insert (logged).
void list_insertx(list_t *list, void *item);
// Set the dirty flag and wake every waiter (to make a consumer return at once).
void list_wakeup(list_t *list);
// REQUIRES: list is not null.
void list_setdirty(list_t *list, int flag);

// ---- consumers ----

// Clear the dirty flag; remove and return the first item (null when empty).
void *list_extractfirst(list_t *list);
// Remove and return the first item; when empty wait once (at most msecs, without limit for
// msecs <= 0) and, when woken, try once more. The dirty flag is neither tested nor changed.
void *list_timed_extractfirst(list_t *list, int msecs);
// Clear the dirty flag; remove and return the first item comparing equal to arg.
void *list_extract(list_t *list, const void *arg);
// Clear the dirty flag; remove and return the first item in list order with pred(item, arg) != 0.
void *list_extractbyfunc(list_t *list, list_compare_func_t pred, const void *arg);
// Clear the dirty flag; remove and return the item the back-end's index picks for arg, which is
// the first in list order with pred(item, arg) != 0, found without visiting the others. A back-end
// without an index walks as list_extractbyfunc.
void *list_extractindexed(list_t *list, list_compare_func_t pred, const void *arg);
// Clear the dirty flag; move every item with pred(item, arg) != 0 to dest, in list order.
void list_extract_to_pbuf(list_t *list, list_extract_all_func_t pred, void *arg, pbuf_t *dest);
// Unless the dirty flag is set, wait (as list_timed_extractfirst). Then 1 when the list holds
// items; else the flag is cleared and the result is the wait's (0 when woken or not waiting,
// ETIMEDOUT after a time-out).
int list_timedwait(list_t *list, int msecs);

// ---- lookups ----

// The first item comparing equal to arg, not removed (needs a compare function).
void *list_find(list_t *list, const void *arg);
// Linked list only: the first item with pred(item, arg) != 0, not removed. Null on an AVL list.
void *list_search(list_t *list, list_compare_func_t pred, const void *arg);
// func(item, arg) for every item in list order, under the list's lock.
void list_foreach(list_t *list, list_foreach_func_t func, void *arg);

// ---- the callers' lock ----

int list_lock(list_t *list);
int list_unlock(list_t *list);
// list_unlock(*listp) and set *listp to null.
int list_unlock_ptr(list_t **listp);

#endif
