// avltree: balanced binary search tree with balance factors; the ordered back-end of list_t.
//
// Items are untyped pointers ordered by a compare function. Invariants:
//   - every empty child points to the tree's sentinel leaf `nil`; `root.left` is the real root
//     (`nil` when the tree is empty) and the real root's parent is &root;
//   - every node's balance factor is height(right) - height(left) and lies within -1..+1;
//   - `min` is the leftmost node, null when the tree is empty;
//   - an in-order walk returns the items in ascending order, and items that compare equal in the
//     order they were inserted (equal items go to the right on insert; rotations and deletions
//     keep the in-order sequence).
// A node may be deleted during an in-order walk: the delete hands back the node to continue from.
//
// No lock inside: the owner (a list_t) guards the tree.
#ifndef KIV_BASE_AVL_BF_H
#define KIV_BASE_AVL_BF_H

#include <stdint.h>

typedef int (*avltree_compare_func_t)(const void *a, const void *b);
typedef void (*avltree_destroy_func_t)(void *item);
typedef void (*avltree_print_func_t)(const void *item);
typedef int (*avltree_apply_func_t)(void *item, void *cookie);

typedef enum avltraversal { PREORDER = 0, INORDER = 1, POSTORDER = 2 } avltraversal;

typedef struct avlnode {
  struct avlnode *left;
  struct avlnode *right;
  struct avlnode *parent;
  int8_t bf;  // height(right) - height(left)
  void *data;
} avlnode;

typedef struct avltree {
  avltree_compare_func_t compare;
  avltree_print_func_t print;  // never set or used by the tree
  avltree_destroy_func_t destroy;
  avlnode root;  // sentinel: root.left is the real root
  avlnode nil;   // sentinel leaf
  avlnode *min;  // leftmost node, null when empty
} avltree;

// An empty tree; null when out of memory. A null destroy function leaves items alone.
avltree *avl_create(avltree_compare_func_t compare, avltree_destroy_func_t destroy);
// Destroy every item (post-order), free every node and the tree. Null is ignored.
void avl_destroy(avltree *tree);

// The node whose item compares equal to key (compare(key, item) == 0); with several equal items,
// the first one met on the path from the root. Null when none.
avlnode *avl_find(const avltree *tree, const void *key);
// The in-order successor, or null after the last node.
avlnode *avl_successor(const avltree *tree, const avlnode *node);
// Insert an item; equal items go after those already present. Returns its node, null when out of
// memory.
avlnode *avl_insert(avltree *tree, void *item);

// Remove a node. With keep, return the item it held; otherwise destroy the item and return null.
// *next (when next is not null) receives the node from which an in-order walk continues: the
// successor when the node had at most one child, else the node itself, which now holds its
// successor's item. REQUIRES: node belongs to tree.
void *avl_delete_and_continue(avltree *tree, avlnode *node, int keep, avlnode **next);
void *avl_delete(avltree *tree, avlnode *node, int keep);

// Walk the subtree below node (the whole tree when node is null) calling func(item, cookie); the
// first non-zero result stops the walk and is returned; 0 otherwise.
int avl_apply(avltree *tree, avlnode *node, avltree_apply_func_t func, void *cookie,
              avltraversal order);

// ---- diagnostics ----

// Print the tree sideways to standard output, then its height.
void avl_print(const avltree *tree, avltree_print_func_t print_func);
// True when every item lies between min and max (null = unbounded) in search-tree order.
int avl_check_order(const avltree *tree, const void *min, const void *max);
// True when every balance factor equals the real height difference and lies within -1..+1, the
// parent links are consistent and `min` is the leftmost node.
int avl_check_height(const avltree *tree);

#endif
