// AVL back-end of list_t: an ordered list over avltree with a cached size. Guarded by the owning
// list's lock. The tree calls the list's compare function as compare(arg, item).
//
// The tree's compare type (const void *, const void *) is not the list's (void *, const void *),
// and a call through a pointer of the wrong type is undefined. The tree holds compare_through,
// which has the tree's type and calls the list's function as its own type; the function of the
// tree operation in progress on this thread is named by a scoped thread-local (a compare function
// may itself use another AVL list, so the previous one is restored on the way out).
#include <stdlib.h>

#include "base/containers/avl_bf.h"
#include "base/list.h"

typedef struct avl_velbrin_s {
  avltree *tree;
  int size;
  list_compare_func_t compare;
} avl_velbrin_t;

namespace {

thread_local list_compare_func_t current_compare = nullptr;

int compare_through(const void *a, const void *b) {
  return current_compare ? current_compare(const_cast<void *>(a), b) : 0;
}

// Names the list's compare function for the tree operations made while it lives.
class CompareScope {
 public:
  explicit CompareScope(const avl_velbrin_t *avl) : saved_(current_compare) {
    current_compare = avl->compare;
  }
  ~CompareScope() { current_compare = saved_; }
  CompareScope(const CompareScope &) = delete;
  CompareScope &operator=(const CompareScope &) = delete;

 private:
  list_compare_func_t saved_;
};

avl_velbrin_t *as_avl(void *backend) { return static_cast<avl_velbrin_t *>(backend); }

// In-order walk from min: foreach, or move matches into dest (stopping after the first when
// only_first), deleting during the walk.
int walk(avl_velbrin_t *avl, list_compare_func_t pred, list_extract_all_func_t func, const void *arg,
         pbuf_t *dest, bool only_first) {
  int count = 0;
  avlnode *node = avl->tree->min;
  while (node) {
    bool match = pred ? pred(node->data, arg) != 0 : func(node->data, const_cast<void *>(arg)) != 0;
    if (!match) {
      node = avl_successor(avl->tree, node);
      continue;
    }
    avlnode *next = nullptr;
    pbuf_append(dest, avl_delete_and_continue(avl->tree, node, 1, &next));
    count++;
    if (only_first) break;
    node = next;
  }
  avl->size -= count;
  return count;
}

void avl_list_destroy(void *backend, list_destroy_func_t) {
  avl_velbrin_t *avl = as_avl(backend);
  avl_destroy(avl->tree);
  free(avl);
}

int avl_list_size(void *backend) { return as_avl(backend)->size; }

void avl_list_insert(void *backend, void *item) {
  avl_velbrin_t *avl = as_avl(backend);
  CompareScope scope(avl);
  if (avl_insert(avl->tree, item)) avl->size++;
}

void *avl_list_extractfirst(void *backend) {
  avl_velbrin_t *avl = as_avl(backend);
  if (!avl->tree->min) return nullptr;
  avl->size--;
  return avl_delete(avl->tree, avl->tree->min, 1);
}

void avl_list_foreach(void *backend, list_foreach_func_t func, void *arg) {
  avltree *tree = as_avl(backend)->tree;
  for (avlnode *n = tree->min; n; n = avl_successor(tree, n)) func(n->data, arg);
}

void *avl_list_find(void *backend, const void *arg) {
  avl_velbrin_t *avl = as_avl(backend);
  CompareScope scope(avl);
  avlnode *n = avl_find(avl->tree, arg);
  return n ? n->data : nullptr;
}

void *avl_list_extract(void *backend, const void *arg) {
  avl_velbrin_t *avl = as_avl(backend);
  CompareScope scope(avl);
  avlnode *n = avl_find(avl->tree, arg);
  if (!n) return nullptr;
  avl->size--;
  return avl_delete(avl->tree, n, 1);
}

void *avl_list_extractbyfunc(void *backend, list_compare_func_t pred, const void *arg) {
  pbuf_t found;
  pbuf_init(&found, 0, 0, PBUF_NOFREE);
  walk(as_avl(backend), pred, nullptr, arg, &found, true);
  void *item = pbuf_getat(&found, 0);
  pbuf_destroy(&found);
  return item;
}

void avl_list_extract_to_pbuf(void *backend, list_extract_all_func_t func, list_info_t *info) {
  walk(as_avl(backend), nullptr, func, info->arg, info->dest, false);
}

}  // namespace

int avl_velbrin_register(list_t *list, list_compare_func_t compare) {
  if (!compare) return -1;  // an AVL list is always ordered
  avl_velbrin_t *avl = static_cast<avl_velbrin_t *>(calloc(1, sizeof(avl_velbrin_t)));
  if (!avl) return -1;
  list_destroy_func_t destroy = list->item_destroy_func ? list->item_destroy_func : free;
  avl->compare = compare;
  avl->tree = avl_create(compare_through, destroy);
  if (!avl->tree) {
    free(avl);
    return -1;
  }
  list->list = avl;
  list->func_destroy = avl_list_destroy;
  list->func_size = avl_list_size;
  list->func_insert = avl_list_insert;
  list->func_insertx = nullptr;
  list->func_extractfirst = avl_list_extractfirst;
  list->func_foreach = avl_list_foreach;
  list->func_xsearch = nullptr;
  list->func_find = avl_list_find;
  list->func_extract = avl_list_extract;
  list->func_extractbyfunc = avl_list_extractbyfunc;
  list->func_extract_to_pbuf = avl_list_extract_to_pbuf;
  return 0;
}
