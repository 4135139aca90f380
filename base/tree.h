// tree_t: the map for byte-string keys, a trie with one level per key byte.
//
// A key of n bytes k1 .. kn lives at root -> child k1 -> ... -> child k(n-1), value slot kn. Both
// arrays of a node are indexed by key byte minus the node's floor_ix, a multiple of 16 that is
// never raised (-1 while nothing was ever stored there). Absent keys are holes, so a value is never
// null and an empty key is never stored.
//
// The tree owns its values through func_free (pbuf convention: null = plain free, PBUF_NOFREE =
// never). Removals count down a per-node counter; at 0 the node drops child subtrees that hold no
// value and the counter restarts at 100 (a fresh node compacts at its first removal).
//
// No lock inside: the owner guards the tree. A null tree is accepted everywhere.
#ifndef KIV_BASE_TREE_H
#define KIV_BASE_TREE_H

#include "base/pbuf.h"
#include "base/vbuftype.h"

typedef pbuf_func_free_t tree_func_free_t;

typedef struct tree_s {
  int floor_ix;       // key byte of slot 0, -1 while empty
  int trimcounter;    // removals left until the next compaction
  pbuf_t children;    // child nodes, released with tree_free
  pbuf_t values;      // values of keys that end here, released with func_free
  tree_func_free_t func_free;
} tree_t;

tree_t *tree_create(tree_func_free_t func_free);
// Release every value, every node and the tree.
void tree_free(tree_t *tree);
void tree_free_ptr(tree_t **treep);
// Release every value and child of the root; the root stays usable.
void tree_clear(tree_t *tree);

// Store value under key (only vbuf_length bytes count), releasing a value stored there before. A
// null value removes the key (a removal for compaction). An empty key does nothing. Returns 0.
int tree_setvalue(tree_t *tree, const vbuf_t *key, void *value);
// The value stored under exactly this key; null when absent or when the key is empty.
void *tree_getvalue(const tree_t *tree, const vbuf_t *key);
// Release and remove the value under key; *count (when count is not null) receives 1 when one was
// removed, else 0. Returns 0.
int tree_remove(tree_t *tree, const vbuf_t *key, int *count);

// Release and remove every value for which func(value, arg) is true; values of a node in slot
// order, then its children. Returns the number removed.
int tree_removebyfunc(tree_t *tree, pbuf_func_find_t func, const void *arg);
// Remove every value for which func(value, arg) is true, in walk order, releasing each with the
// tree's free function; returns a new PBUF_NOFREE array listing them, null when nothing matched.
// NOTE: only with a PBUF_NOFREE tree are the listed values alive (and the caller's); otherwise
// they are already released and the array only counts them.
pbuf_t *tree_extractbyfunc(tree_t *tree, pbuf_func_find_t func, const void *arg);
// func(value, arg) for every value: depth first, at each node the children (ascending byte) before
// the node's own values, so longer keys come before the key that ends at their node.
void tree_foreach(const tree_t *tree, pbuf_func_foreach_t func, void *arg);
int tree_count(const tree_t *tree);
// Compact now. Returns 1 when the whole tree is empty, else 0.
int tree_trim(tree_t *tree);

#endif
