// Locked lists: the registry of list types and the operations over the back-end table.
//
// The registry is filled by a constructor that runs before the ordinary static constructors, so
// that lists created by static objects find their back-ends. It is only written at load time and
// by list_add_registrar during start-up; it has no lock.
#include "base/list.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "base/log.h"

namespace {

// Puts one locked interface over interchangeable list back-ends. list_init looks up the registrar
// for the requested type, and the registrar fills the list's table of function pointers; the
// public operations then call through that table. Except for the posting path of list_insert, they
// do so while holding the mutex of the list's condition, and inserts and successful extractions
// broadcast on that condition for list_timedwait and list_timed_extractfirst. The isdirty flag
// remembers a wake-up for a waiter that has yet to arrive.
pbuf_t *registrars = nullptr;

list_registrarentry_t *find_registrar(int type) {
  for (int i = 0; i < pbuf_size(registrars); i++) {
    auto *entry = static_cast<list_registrarentry_t *>(pbuf_getat(registrars, i));
    if (entry && entry->type == type) return entry;
  }
  return nullptr;
}

// Holds the condition's mutex for a scope.
class ListLock {
 public:
  explicit ListLock(list_t *list) : list_(list) { zrtcond_lock(&list_->nonempty); }
  ~ListLock() { zrtcond_unlock(&list_->nonempty); }
  ListLock(const ListLock &) = delete;
  ListLock &operator=(const ListLock &) = delete;

 private:
  list_t *list_;
};

// The callers hold a ListLock, as the locked form of the broadcast expects.
void wake_all(list_t *list) { zrtcond_broadcast_locked(&list->nonempty); }

}  // namespace

__attribute__((constructor(101))) static void list_init_registrars() {
  registrars = pbuf_create(4, 0, nullptr);
  list_add_registrar(LISTTYPE_LL, ll_register);
  list_add_registrar(LISTTYPE_AVL_VELBRIN, avl_velbrin_register);
}

// Destructors run in the reverse order of priority, so the registry goes after ordinary static
// destructors, which may still use lists.
__attribute__((destructor(101))) static void list_clear_registrars() {
  pbuf_free_ptr(&registrars);
}

void list_add_registrar(listtype_t type, list_registrar_t registrar) {
  if (!registrars) registrars = pbuf_create(4, 0, nullptr);
  // One entry per type: registering a type again swaps the function in place. Lists already
  // initialised keep the function pointers they were given.
  if (list_registrarentry_t *entry = find_registrar(type)) {
    entry->registrar = registrar;
    return;
  }
  auto *entry = static_cast<list_registrarentry_t *>(malloc(sizeof(list_registrarentry_t)));
  entry->type = type;
  entry->registrar = registrar;
  pbuf_append(registrars, entry);
}

int list_init(list_t *list, int type, list_compare_func_t compare, list_destroy_func_t item_destroy) {
  if (!list) return 0;
  list_registrarentry_t *entry = find_registrar(type);
  if (!entry || !entry->registrar) {
    xlog(XLOG_ERROR, "%s: Internal error: Can't find list type %d\n", "list_init", type);
    return 0;
  }
  // Zeroing leaves each operation the registrar doesn't supply as null. The wrappers test
  // func_post, func_insertx, func_extractindexed and func_xsearch for null to pick another way.
  memset(list, 0, sizeof(*list));
  // Must be set before the registrar runs: the AVL back-end reads it while creating its tree.
  list->item_destroy_func = item_destroy;
  zrtcond_init(&list->nonempty);
  mutex_init(&list->permanentlock);
  // Registrars return 0 for success, the reverse of this function, which returns 1.
  if (entry->registrar(list, compare) != 0) {
    zrtcond_destroy(&list->nonempty);
    mutex_destroy(&list->permanentlock);
    return 0;
  }
  return 1;
}

list_t *list_create(int type, list_compare_func_t compare, list_destroy_func_t item_destroy) {
  list_t *list = static_cast<list_t *>(malloc(sizeof(list_t)));
  if (!list) return nullptr;
  if (!list_init(list, type, compare, item_destroy)) {
    free(list);
    return nullptr;
  }
  return list;
}

// Takes no lock and destroys both mutexes before the items, so no other thread may still be using
// the list, and an item's destroy function must not call back into it.
void list_destroy(list_t *list) {
  if (!list) return;
  mutex_destroy(&list->permanentlock);
  zrtcond_destroy(&list->nonempty);
  if (list->func_destroy) list->func_destroy(list->list, list->item_destroy_func);
  list->list = nullptr;
}

// For lists from list_create. A list set up in place by list_init is ended with list_destroy,
// since its memory is not from malloc here.
void kivlist_free(list_t *list) {
  if (!list) return;
  list_destroy(list);
  free(list);
}

int list_size(list_t *list) {
  if (!list) return 0;
  ListLock lock(list);
  return list->func_size(list->list);
}

void list_insert(list_t *list, void *item) {
  if (!list) return;
  if (list->func_post) {
    // The back-end's inbox has a lock of its own; a wait that began before the item was posted
    // ends all the same (the wake-up is a count).
    list->func_post(list->list, item);
    zrtcond_wake_all(&list->nonempty);
    return;
  }
  ListLock lock(list);
  list->func_insert(list->list, item);
  wake_all(list);
}

// Inserts from the opposite side to list_insert where the back-end knows two sides. The AVL
// back-end has just one place for an item, leaves func_insertx null and gets a plain insert.
void list_insertx(list_t *list, void *item) {
  if (!list) return;
  ListLock lock(list);
  if (list->func_insertx) {
    list->func_insertx(list->list, item);
  } else {
    xlog(XLOG_ERROR, "%s: Internal error: insertx on an ordered list, inserting in order\n",
         "list_insertx");
    list->func_insert(list->list, item);
  }
  list->isdirty = 1;
  wake_all(list);
}

void list_wakeup(list_t *list) {
  if (!list) return;
  ListLock lock(list);
  // The broadcast reaches only threads already asleep. The flag makes a list_timedwait that starts
  // later skip its sleep too, so the wake-up is not lost.
  list->isdirty = 1;
  wake_all(list);
}

void list_setdirty(list_t *list, int flag) {
  ListLock lock(list);
  list->isdirty = flag;
}

void *list_extractfirst(list_t *list) {
  if (!list) return nullptr;
  ListLock lock(list);
  // An extraction attempt uses up a pending wake-up, even when it finds nothing.
  list->isdirty = 0;
  void *item = list->func_extractfirst(list->list);
  if (item) wake_all(list);
  return item;
}

void *list_timed_extractfirst(list_t *list, int msecs) {
  if (!list) return nullptr;
  ListLock lock(list);
  void *item = list->func_extractfirst(list->list);
  // Waits at most once. If another thread takes the new item first, the result is null although
  // msecs may not have run out.
  if (!item && zrtcond_wait(&list->nonempty, msecs) == 0) item = list->func_extractfirst(list->list);
  return item;
}

void *list_extract(list_t *list, const void *arg) {
  if (!list) return nullptr;
  ListLock lock(list);
  list->isdirty = 0;
  void *item = list->func_extract(list->list, arg);
  if (item) wake_all(list);
  return item;
}

void *list_extractbyfunc(list_t *list, list_compare_func_t pred, const void *arg) {
  if (!list || !pred) return nullptr;
  ListLock lock(list);
  list->isdirty = 0;
  void *item = list->func_extractbyfunc(list->list, pred, arg);
  if (item) wake_all(list);
  return item;
}

void *list_extractindexed(list_t *list, list_compare_func_t pred, const void *arg) {
  if (!list || !pred) return nullptr;
  ListLock lock(list);
  list->isdirty = 0;
  // A back-end with an index gets only arg, otherwise pred scans the items. pred is required in
  // both cases, so callers need not know which back-end they have.
  void *item = list->func_extractindexed ? list->func_extractindexed(list->list, arg)
                                         : list->func_extractbyfunc(list->list, pred, arg);
  if (item) wake_all(list);
  return item;
}

void list_extract_to_pbuf(list_t *list, list_extract_all_func_t pred, void *arg, pbuf_t *dest) {
  if (!list || !pred || !dest) return;
  ListLock lock(list);
  list->isdirty = 0;
  int before = pbuf_size(dest);
  list_info_t info{arg, dest};
  list->func_extract_to_pbuf(list->list, pred, &info);
  // The back-end reports no count, so growth of dest shows whether something was moved.
  if (pbuf_size(dest) > before) wake_all(list);
}

int list_timedwait(list_t *list, int msecs) {
  if (!list) return 0;
  ListLock lock(list);
  int rc = 0;
  if (!list->isdirty) rc = zrtcond_wait(&list->nonempty, msecs);
  // An item in the list gives 1 whatever the wait returned. On an empty list the flag is cleared
  // and the wait's own result is returned, or 0 when the flag made it skip the wait.
  if (list->func_size(list->list) > 0) return 1;
  list->isdirty = 0;
  return rc;
}

// The item stays in the list and the lock is dropped on return, so the pointer is good only as
// long as no other thread extracts and frees the item.
void *list_find(list_t *list, const void *arg) {
  if (!list) return nullptr;
  ListLock lock(list);
  return list->func_find(list->list, arg);
}

void *list_search(list_t *list, list_compare_func_t pred, const void *arg) {
  if (!list || !pred) return nullptr;
  ListLock lock(list);
  if (!list->func_xsearch) {
    xlog(XLOG_ERROR, "%s: Internal error: search on an ordered list\n", "list_search");
    return nullptr;
  }
  return list->func_xsearch(list->list, pred, arg);
}

// func runs with the lock held and in the middle of the back-end's walk, so it must not add or
// remove items.
void list_foreach(list_t *list, list_foreach_func_t func, void *arg) {
  if (!list || !func) return;
  ListLock lock(list);
  list->func_foreach(list->list, func, arg);
}

int list_lock(list_t *list) {
  if (!list) return 0;
  // This is a different mutex from the one the operations take. It shuts out only other callers of
  // list_lock, and lets its holder go on using the list's operations.
  mutex_lock(&list->permanentlock);
  return 1;
}

int list_unlock(list_t *list) {
  if (!list) return 0;
  return mutex_unlock(&list->permanentlock);
}

// Clears the caller's pointer whatever the unlock returns, so a second call with the same variable
// does nothing and returns 0.
int list_unlock_ptr(list_t **listp) {
  if (!listp || !*listp) return 0;
  int rc = list_unlock(*listp);
  *listp = nullptr;
  return rc;
}
