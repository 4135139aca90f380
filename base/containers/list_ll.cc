// Linked-list back-end of list_t: a doubly linked list of nodes, unordered or kept in ascending
// order by the compare function. Guarded by the owning list's lock.
#include <stdlib.h>

#include "base/list.h"

// Keeps items in a doubly linked chain and offers it to list_t as a table of operations, which
// ll_register installs. The chain changes only through link_before, link_after and unlink_node,
// which keep head, tail and size in step. With a compare function the two inserts search for a
// place from opposite ends; without one they add at opposite ends. Lookups are linear scans from
// the head.
typedef struct llnode_s {
  struct llnode_s *prev;
  struct llnode_s *next;
  void *data;
} llnode_t;

typedef struct ll_s {
  llnode_t *head;
  llnode_t *tail;
  int size;
  list_compare_func_t func;  // null: unordered
} ll_t;

namespace {

ll_t *as_ll(void *backend) { return static_cast<ll_t *>(backend); }

llnode_t *new_node(void *item) {
  llnode_t *node = static_cast<llnode_t *>(malloc(sizeof(llnode_t)));
  node->prev = node->next = nullptr;
  node->data = item;
  return node;
}

// Link node in before `at` (at the tail when at is null).
void link_before(ll_t *ll, llnode_t *node, llnode_t *at) {
  node->next = at;
  // The old tail must be read before the last step replaces it. Adding at the tail of A, B gives
  // prev = B, then B's next and tail both become the node; on an empty chain head and tail both
  // become the node.
  node->prev = at ? at->prev : ll->tail;
  if (node->prev) node->prev->next = node; else ll->head = node;
  if (at) at->prev = node; else ll->tail = node;
  ll->size++;
}

// Link node in after `at` (at the head when at is null).
void link_after(ll_t *ll, llnode_t *node, llnode_t *at) {
  node->prev = at;
  node->next = at ? at->next : ll->head;
  if (node->next) node->next->prev = node; else ll->tail = node;
  if (at) at->next = node; else ll->head = node;
  ll->size++;
}

// Unlink and free the node; returns its item.
void *unlink_node(ll_t *ll, llnode_t *node) {
  // A missing neighbour means the node is at an end, so head or tail moves instead. Removing the
  // only node leaves both null.
  if (node->prev) node->prev->next = node->next; else ll->head = node->next;
  if (node->next) node->next->prev = node->prev; else ll->tail = node->prev;
  ll->size--;
  void *item = node->data;
  free(node);
  return item;
}

llnode_t *first_equal(ll_t *ll, const void *arg) {
  // Without a compare function there is no notion of equality, so list_find and list_extract yield
  // null on an unordered list.
  if (!ll->func) return nullptr;
  for (llnode_t *n = ll->head; n; n = n->next)
    if (ll->func(n->data, arg) == 0) return n;
  return nullptr;
}

// Here nonzero means a match, while first_equal looks for a compare result of 0.
llnode_t *first_match(ll_t *ll, list_compare_func_t pred, const void *arg) {
  for (llnode_t *n = ll->head; n; n = n->next)
    if (pred(n->data, arg)) return n;
  return nullptr;
}

void ll_destroy(void *backend, list_destroy_func_t item_destroy) {
  ll_t *ll = as_ll(backend);
  while (ll->head) {
    void *item = unlink_node(ll, ll->head);
    // A null destroy function means the items came from malloc.
    if (item_destroy) item_destroy(item); else free(item);
  }
  free(ll);
}

int ll_size(void *backend) { return as_ll(backend)->size; }

void ll_insert(void *backend, void *item) {
  ll_t *ll = as_ll(backend);
  if (!ll->func) {
    // New items go to the head, where ll_extractfirst takes them, so plain inserts come out last
    // in, first out.
    link_after(ll, new_node(item), nullptr);
    return;
  }
  // Passes only strictly smaller items, so the new one lands before its equals: in 1, 3, 5 a new 3
  // goes in front of the old 3.
  llnode_t *at = ll->head;
  while (at && ll->func(item, at->data) > 0) at = at->next;
  link_before(ll, new_node(item), at);
}

void ll_insertx(void *backend, void *item) {
  ll_t *ll = as_ll(backend);
  if (!ll->func) {
    // Adding at the tail makes items come out in order of arrival: inserting A and B, then C with
    // insertx, gives B, A, C.
    link_before(ll, new_node(item), nullptr);
    return;
  }
  // Walks back over strictly greater items, so the new one lands after its equals: in 1, 3, 5 a
  // new 3 goes behind the old 3.
  llnode_t *at = ll->tail;
  while (at && ll->func(item, at->data) < 0) at = at->prev;
  link_after(ll, new_node(item), at);
}

void *ll_extractfirst(void *backend) {
  ll_t *ll = as_ll(backend);
  return ll->head ? unlink_node(ll, ll->head) : nullptr;
}

void ll_foreach(void *backend, list_foreach_func_t func, void *arg) {
  for (llnode_t *n = as_ll(backend)->head; n; n = n->next) func(n->data, arg);
}

void *ll_xsearch(void *backend, list_compare_func_t pred, const void *arg) {
  llnode_t *n = first_match(as_ll(backend), pred, arg);
  return n ? n->data : nullptr;
}

void *ll_find(void *backend, const void *arg) {
  llnode_t *n = first_equal(as_ll(backend), arg);
  return n ? n->data : nullptr;
}

void *ll_extract(void *backend, const void *arg) {
  ll_t *ll = as_ll(backend);
  llnode_t *n = first_equal(ll, arg);
  return n ? unlink_node(ll, n) : nullptr;
}

void *ll_extractbyfunc(void *backend, list_compare_func_t pred, const void *arg) {
  ll_t *ll = as_ll(backend);
  llnode_t *n = first_match(ll, pred, arg);
  return n ? unlink_node(ll, n) : nullptr;
}

void ll_extract_to_pbuf(void *backend, list_extract_all_func_t func, list_info_t *info) {
  ll_t *ll = as_ll(backend);
  llnode_t *n = ll->head;
  while (n) {
    // unlink_node frees n, so its successor is read first.
    llnode_t *next = n->next;
    if (func(n->data, info->arg)) pbuf_append(info->dest, unlink_node(ll, n));
    n = next;
  }
}

}  // namespace

// compare may be null, which makes the list unordered. func_post and func_extractindexed stay
// null, so inserts take the list's lock and indexed extraction falls back to a scan.
int ll_register(list_t *list, list_compare_func_t compare) {
  ll_t *ll = static_cast<ll_t *>(calloc(1, sizeof(ll_t)));
  if (!ll) return -1;
  ll->func = compare;
  list->list = ll;
  list->func_destroy = ll_destroy;
  list->func_size = ll_size;
  list->func_insert = ll_insert;
  list->func_insertx = ll_insertx;
  list->func_extractfirst = ll_extractfirst;
  list->func_foreach = ll_foreach;
  list->func_xsearch = ll_xsearch;
  list->func_find = ll_find;
  list->func_extract = ll_extract;
  list->func_extractbyfunc = ll_extractbyfunc;
  list->func_extract_to_pbuf = ll_extract_to_pbuf;
  return 0;
}
