// AVL tree with balance factors and parent links, sentinel root and sentinel leaf.
//
// Rotations keep parent links and never give the sentinel leaf a parent. Deletion rebalances
// walking up from the node that is about to be unlinked, while it is still in place, and unlinks
// it afterwards; the rebalancing never moves that node away from its parent's side.
#include "base/containers/avl_bf.h"

#include <stdio.h>
#include <stdlib.h>

namespace {

// Empty links are recognised by address, so a node only works inside the tree whose sentinel it
// points to.
bool is_nil(const avltree *tree, const avlnode *node) { return node == &tree->nil; }

// Hook `child` into the place of `node` under node's parent.
void replace_child(avlnode *node, avlnode *child) {
  // This also works for the real root, whose parent is the sentinel root with the node on its left
  // link. Only the downward link changes; the caller sets the child's parent.
  avlnode *parent = node->parent;
  if (parent->left == node)
    parent->left = child;
  else
    parent->right = child;
}

// x's right child takes x's place; x becomes its left child. Returns the new subtree root.
avlnode *rotate_left(avltree *tree, avlnode *x) {
  avlnode *y = x->right;
  x->right = y->left;
  if (!is_nil(tree, y->left)) y->left->parent = x;
  y->parent = x->parent;
  // This must run before x->parent is overwritten, because replace_child finds the link to change
  // through it.
  replace_child(x, y);
  y->left = x;
  x->parent = y;
  return y;
}

// Mirror of rotate_left; x must have a left child. With x = 30, y = 20 and 25 as y's right child,
// 20 goes on top, 30 becomes its right child and 25 becomes 30's left child, so the order 20, 25,
// 30 holds. Balance factors are left to the caller.
avlnode *rotate_right(avltree *tree, avlnode *x) {
  avlnode *y = x->left;
  x->left = y->right;
  if (!is_nil(tree, y->right)) y->right->parent = x;
  y->parent = x->parent;
  replace_child(x, y);
  y->right = x;
  x->parent = y;
  return y;
}

// Balances after a double rotation whose new subtree root g had balance b before it.
void set_double_balances(avlnode *g, avlnode *left, avlnode *right, int b) {
  // With b = +1 g's left subtree is the shorter one. It becomes the right subtree of `left`, which
  // ends at -1, while `right` gets two equal subtrees and ends at 0.
  left->bf = (b == +1) ? -1 : 0;
  right->bf = (b == -1) ? +1 : 0;
  g->bf = 0;
}

// Left child heavier by two at p. Returns the new subtree root.
avlnode *fix_left_heavy(avltree *tree, avlnode *p) {
  // p->bf still reads -1 here, since an imbalance of two is never stored.
  avlnode *l = p->left;
  if (l->bf <= 0) {
    avlnode *top = rotate_right(tree, p);
    if (l->bf == 0) {  // only after a deletion
      // Say p's right subtree has height 0 and both subtrees of l height 1. After the rotation p
      // holds 1 and 0, giving -1, and l holds 1 and 2, giving +1. The total height stays 3, so a
      // deletion can stop here.
      l->bf = +1;
      p->bf = -1;
    } else {
      l->bf = 0;
      p->bf = 0;
    }
    return top;
  }
  // l leans right, so a single rotation would only move the excess to the other side. Rotating l
  // first lifts g, and rotating p then puts g above both.
  avlnode *g = l->right;
  int b = g->bf;
  rotate_left(tree, l);
  rotate_right(tree, p);
  set_double_balances(g, l, p, b);
  return g;
}

// Mirror of fix_left_heavy: an even or right-heavy r takes one rotation, a left-heavy r takes two.
avlnode *fix_right_heavy(avltree *tree, avlnode *p) {
  avlnode *r = p->right;
  if (r->bf >= 0) {
    avlnode *top = rotate_left(tree, p);
    if (r->bf == 0) {
      r->bf = -1;
      p->bf = +1;
    } else {
      r->bf = 0;
      p->bf = 0;
    }
    return top;
  }
  avlnode *g = r->left;
  int b = g->bf;
  rotate_right(tree, r);
  rotate_left(tree, p);
  set_double_balances(g, p, r, b);
  return g;
}

// Walk up from a new leaf n, whose subtree grew by one level.
void rebalance_insert(avltree *tree, avlnode *n) {
  for (avlnode *p = n->parent; p != &tree->root; n = p, p = p->parent) {
    if (n == p->left) {
      // The shorter side caught up, so p keeps its height and nothing above changes.
      if (p->bf == +1) { p->bf = 0; return; }
      // p was even and is now one level higher, so its parent must be adjusted too.
      if (p->bf == 0) { p->bf = -1; continue; }
      fix_left_heavy(tree, p);
      // The rotation restores the height from before the insert, so one insert needs at most one
      // fix.
      return;
    }
    if (p->bf == -1) { p->bf = 0; return; }
    if (p->bf == 0) { p->bf = +1; continue; }
    fix_right_heavy(tree, p);
    return;
  }
}

// Walk up from node n, whose subtree is about to lose one level.
void rebalance_delete(avltree *tree, avlnode *n) {
  // n is still linked, so p->left tells which side shrinks; once it is unlinked both links of p
  // could be nil. The parent is fetched afresh each round because a fix puts another node on top.
  for (avlnode *p = n->parent; p != &tree->root; p = n->parent) {
    if (n == p->left) {
      // The taller side shrank, so p is even but one level lower, and the walk goes on.
      if (p->bf == -1) { p->bf = 0; n = p; continue; }
      if (p->bf == 0) { p->bf = +1; return; }
      // Read this before the fix, which rewrites the sibling's balance.
      bool stops = p->right->bf == 0;  // the subtree keeps its height
      n = fix_right_heavy(tree, p);
      if (stops) return;
      continue;
    }
    if (p->bf == +1) { p->bf = 0; n = p; continue; }
    if (p->bf == 0) { p->bf = -1; return; }
    bool stops = p->left->bf == 0;
    n = fix_left_heavy(tree, p);
    if (stops) return;
  }
}

avlnode *leftmost(const avltree *tree, avlnode *node) {
  while (!is_nil(tree, node->left)) node = node->left;
  return node;
}

// Start only at the real root: the climb ends at the sentinel root, not at the starting node.
// Clearing the parent's link to each freed node turns the parent into a leaf in its turn.
void destroy_subtree(avltree *tree, avlnode *node) {
  // Iterative post-order: descend to a leaf, free it, climb.
  while (!is_nil(tree, node)) {
    if (!is_nil(tree, node->left)) {
      node = node->left;
    } else if (!is_nil(tree, node->right)) {
      node = node->right;
    } else {
      avlnode *parent = node->parent;
      if (tree->destroy) tree->destroy(node->data);
      if (parent == &tree->root) {
        parent->left = &tree->nil;
        free(node);
        return;
      }
      if (parent->left == node)
        parent->left = &tree->nil;
      else
        parent->right = &tree->nil;
      free(node);
      node = parent;
    }
  }
}

// Child links are read after func returns, so func must not insert or delete nodes. rc is assigned
// only when the order matches, and a non-zero value unwinds through every level.
int apply_subtree(avltree *tree, avlnode *node, avltree_apply_func_t func, void *cookie,
                  avltraversal order) {
  if (is_nil(tree, node)) return 0;
  int rc;
  if (order == PREORDER && (rc = func(node->data, cookie)) != 0) return rc;
  if ((rc = apply_subtree(tree, node->left, func, cookie, order)) != 0) return rc;
  if (order == INORDER && (rc = func(node->data, cookie)) != 0) return rc;
  if ((rc = apply_subtree(tree, node->right, func, cookie, order)) != 0) return rc;
  if (order == POSTORDER && (rc = func(node->data, cookie)) != 0) return rc;
  return 0;
}

void print_subtree(const avltree *tree, const avlnode *node, int depth, const char *label,
                   avltree_print_func_t print_func) {
  if (is_nil(tree, node)) return;
  // Larger items print first, so the tree appears turned on its side with its root at the left
  // margin; depth 2 is indented by 16 columns.
  print_subtree(tree, node->right, depth + 1, "R", print_func);
  printf("%*s%s ", depth * 8, "", label);
  if (print_func) print_func(node->data);
  printf(" (%s%d)\n", node->bf >= 0 ? "+" : "", node->bf);
  print_subtree(tree, node->left, depth + 1, "L", print_func);
}

// Height of the subtree, or -1 when a balance factor or a parent link is wrong.
int checked_height(const avltree *tree, const avlnode *node, const avlnode *parent) {
  // Real heights are never negative, which leaves -1 free to carry an error up to the top.
  if (is_nil(tree, node)) return 0;
  if (node->parent != parent) return -1;
  int hl = checked_height(tree, node->left, node);
  int hr = checked_height(tree, node->right, node);
  if (hl < 0 || hr < 0) return -1;
  int diff = hr - hl;
  if (diff != node->bf || diff < -1 || diff > 1) return -1;
  return 1 + (hl > hr ? hl : hr);
}

int height(const avltree *tree, const avlnode *node) {
  if (is_nil(tree, node)) return 0;
  int hl = height(tree, node->left), hr = height(tree, node->right);
  return 1 + (hl > hr ? hl : hr);
}

bool order_ok(const avltree *tree, const avlnode *node, const void *lo, const void *hi) {
  if (is_nil(tree, node)) return true;
  // Bounds are inclusive, because a rotation can move an equal item to the left of its twin.
  if (lo && tree->compare(lo, node->data) > 0) return false;
  if (hi && tree->compare(node->data, hi) > 0) return false;
  return order_ok(tree, node->left, lo, node->data) && order_ok(tree, node->right, node->data, hi);
}

}  // namespace

avltree *avl_create(avltree_compare_func_t compare, avltree_destroy_func_t destroy) {
  avltree *tree = static_cast<avltree *>(calloc(1, sizeof(avltree)));
  if (!tree) return nullptr;
  tree->compare = compare;
  tree->destroy = destroy;
  // Nodes hold the addresses of both sentinels, which live inside the tree struct, so the struct
  // must not be moved or copied.
  tree->nil.left = tree->nil.right = tree->nil.parent = &tree->nil;
  tree->root.left = tree->root.right = &tree->nil;
  tree->root.parent = nullptr;
  tree->min = nullptr;
  return tree;
}

void avl_destroy(avltree *tree) {
  if (!tree) return;
  destroy_subtree(tree, tree->root.left);
  free(tree);
}

avlnode *avl_find(const avltree *tree, const void *key) {
  if (!tree) return nullptr;
  avlnode *node = tree->root.left;
  while (!is_nil(tree, node)) {
    // With equal items this need not find the first in order. Inserting 5a, 5b, 5c rotates 5b to
    // the top, and a search for 5 returns 5b.
    int c = tree->compare(key, node->data);
    if (c == 0) return node;
    node = c < 0 ? node->left : node->right;
  }
  return nullptr;
}

avlnode *avl_successor(const avltree *tree, const avlnode *node) {
  if (!tree || !node) return nullptr;
  if (!is_nil(tree, node->right)) return leftmost(tree, node->right);
  // With no right subtree, the successor is the first ancestor reached from its left side. The
  // last node climbs to the sentinel root and yields null.
  const avlnode *parent = node->parent;
  while (parent != &tree->root && node == parent->right) {
    node = parent;
    parent = parent->parent;
  }
  return parent == &tree->root ? nullptr : const_cast<avlnode *>(parent);
}

avlnode *avl_insert(avltree *tree, void *item) {
  if (!tree) return nullptr;
  avlnode *node = static_cast<avlnode *>(malloc(sizeof(avlnode)));
  // On failure the item is not destroyed and stays with the caller.
  if (!node) return nullptr;
  node->left = node->right = &tree->nil;
  node->bf = 0;
  node->data = item;

  avlnode *parent = &tree->root;
  avlnode *cur = tree->root.left;
  bool go_left = true;  // the real root hangs on root.left
  while (!is_nil(tree, cur)) {
    parent = cur;
    go_left = tree->compare(item, cur->data) < 0;
    cur = go_left ? cur->left : cur->right;
  }
  node->parent = parent;
  if (go_left)
    parent->left = node;
  else
    parent->right = node;
  // The strict test keeps the older of two equal items as min, matching the descent, which sends
  // equals right. Rotations do not change which node is leftmost.
  if (!tree->min || tree->compare(item, tree->min->data) < 0) tree->min = node;
  rebalance_insert(tree, node);
  return node;
}

void *avl_delete_and_continue(avltree *tree, avlnode *node, int keep, avlnode **next) {
  if (!tree || !node) {
    if (next) *next = nullptr;
    return nullptr;
  }
  void *item = node->data;
  avlnode *unlink = node;
  avlnode *cont;
  if (!is_nil(tree, node->left) && !is_nil(tree, node->right)) {
    // This node has no left child, so it can be unlinked with at most one child to hook up. Its
    // item moves into `node`, so pointers to the successor's node become invalid, while `node`
    // stays valid.
    unlink = leftmost(tree, node->right);
    node->data = unlink->data;
    cont = node;
  } else {
    cont = avl_successor(tree, node);
    // Only a node without a left child can be min, so the two-child case needs no update. Deleting
    // the last node sets min to null.
    if (tree->min == node) tree->min = cont;
  }

  rebalance_delete(tree, unlink);
  avlnode *child = is_nil(tree, unlink->left) ? unlink->right : unlink->left;
  replace_child(unlink, child);
  if (!is_nil(tree, child)) child->parent = unlink->parent;
  free(unlink);

  if (next) *next = cont;
  if (keep) return item;
  // The item is destroyed last, when the links, min and *next are already settled.
  if (tree->destroy) tree->destroy(item);
  return nullptr;
}

void *avl_delete(avltree *tree, avlnode *node, int keep) {
  return avl_delete_and_continue(tree, node, keep, nullptr);
}

int avl_apply(avltree *tree, avlnode *node, avltree_apply_func_t func, void *cookie,
              avltraversal order) {
  if (!tree || !func) return 0;
  return apply_subtree(tree, node ? node : tree->root.left, func, cookie, order);
}

void avl_print(const avltree *tree, avltree_print_func_t print_func) {
  if (!tree) return;
  printf("\n--\n");
  print_subtree(tree, tree->root.left, 0, "T", print_func);
  printf("\nheight = %d\n", height(tree, tree->root.left));
}

int avl_check_order(const avltree *tree, const void *min, const void *max) {
  if (!tree) return 1;
  return order_ok(tree, tree->root.left, min, max) ? 1 : 0;
}

int avl_check_height(const avltree *tree) {
  if (!tree) return 1;
  const avlnode *top = tree->root.left;
  // Links and balances are checked first, then min against the leftmost node.
  if (checked_height(tree, top, &tree->root) < 0) return 0;
  if (is_nil(tree, top)) return tree->min == nullptr;
  return tree->min == leftmost(tree, const_cast<avlnode *>(top));
}
