// AVL tree: balance after inserts and deletes, stable order of equal keys, walk-time deletion.
#include "base/containers/avl_bf.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// Items are (key, serial): ordered by key only, the serial tells equal keys apart.
struct Item {
  int key;
  int serial;
};

// Reads nothing but the key, which is the first member, so a search can pass the address of a
// plain int instead of an Item.
int compare_items(const void *a, const void *b) {
  int ka = static_cast<const Item *>(a)->key, kb = static_cast<const Item *>(b)->key;
  return ka < kb ? -1 : ka > kb;
}

// Counts the items the tree freed itself; items handed back to the caller do not show up here.
// SetUp resets it for each test.
int destroyed = 0;
void count_destroy(void *item) {
  destroyed++;
  delete static_cast<Item *>(item);
}

// Copies the items by following successors from the smallest node; an empty tree has a null min
// and gives an empty vector.
std::vector<Item> inorder(avltree *tree) {
  std::vector<Item> out;
  for (avlnode *n = tree->min; n; n = avl_successor(tree, n)) out.push_back(*static_cast<Item *>(n->data));
  return out;
}

struct TreeFixture : ::testing::Test {
  void SetUp() override {
    destroyed = 0;
    tree = avl_create(compare_items, count_destroy);
    ASSERT_NE(tree, nullptr);
  }
  // DestroyReleasesEveryItem leaves tree null, so this call must also accept null.
  void TearDown() override { avl_destroy(tree); }
  avlnode *add(int key, int serial = 0) { return avl_insert(tree, new Item{key, serial}); }
  avltree *tree = nullptr;
};

using AvlTree = TreeFixture;

TEST_F(AvlTree, AscendingInsertsStayBalancedWithMinAtOne) {
  // Ascending keys would turn an unbalanced tree into a chain of 1000 nodes, so the height check
  // runs after each insert and not just at the end.
  for (int i = 1; i <= 1000; i++) {
    add(i);
    ASSERT_TRUE(avl_check_height(tree)) << "after inserting " << i;
    ASSERT_EQ(static_cast<Item *>(tree->min->data)->key, 1);
  }
  EXPECT_TRUE(avl_check_order(tree, nullptr, nullptr));
}

TEST_F(AvlTree, EqualKeysComeOutInInsertionOrder) {
  for (int s = 0; s < 3; s++) add(5, s);
  std::vector<Item> items = inorder(tree);
  ASSERT_EQ(items.size(), 3u);
  for (int s = 0; s < 3; s++) EXPECT_EQ(items[s].serial, s);
}

// Many random inserts and deletes with heavy key collisions: balance, min, order and the
// insertion order among equal keys must hold throughout.
TEST_F(AvlTree, RandomInsertsAndDeletesKeepBalanceAndStableOrder) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(12345);
  int serial = 0;
  for (int round = 0; round < 6000; round++) {
    // About two rounds in three insert, so the tree keeps growing while deletes are mixed in; with
    // 50 possible keys, most inserts meet an equal key.
    if (rng() % 3 != 0) {
      add(static_cast<int>(rng() % 50), serial++);
    } else {
      int key = static_cast<int>(rng() % 50);
      // The node is null when the tree is empty or the key is absent, and the round then deletes
      // nothing.
      avlnode *n = (rng() % 2) ? tree->min : avl_find(tree, &key);
      if (n) avl_delete(tree, n, 0);
    }
    // Copying the whole tree is costly, so the order is checked in one round out of 97.
    if (round % 97 == 0) {
      ASSERT_TRUE(avl_check_height(tree)) << "round " << round;
      std::vector<Item> items = inorder(tree);
      for (size_t i = 1; i < items.size(); i++) {
        ASSERT_LE(items[i - 1].key, items[i].key);
        if (items[i - 1].key == items[i].key) {
          ASSERT_LT(items[i - 1].serial, items[i].serial);
        }
      }
    }
  }
  ASSERT_TRUE(avl_check_height(tree));
  EXPECT_TRUE(avl_check_order(tree, nullptr, nullptr));
}

TEST_F(AvlTree, DeletingNodeWithTwoChildrenContinuesAtSameNode) {
  for (int k : {2, 1, 3}) add(k);
  // The real root hangs as the left child of the sentinel tree->root.
  avlnode *root = tree->root.left;
  ASSERT_EQ(static_cast<Item *>(root->data)->key, 2);
  avlnode *next = nullptr;
  Item *item = static_cast<Item *>(avl_delete_and_continue(tree, root, 1, &next));
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->key, 2);
  // The node stays in place and takes over its successor's item, here key 3. A walk must therefore
  // go on at next; stepping to the successor of root would skip key 3.
  EXPECT_EQ(next, root);
  EXPECT_EQ(static_cast<Item *>(next->data)->key, 3);
  EXPECT_TRUE(avl_check_height(tree));
  delete item;
}

TEST_F(AvlTree, DeletingEveryNodeDuringWalkVisitsEachOnce) {
  // 300 items over 37 keys: keys 0 to 3 occur nine times and the others eight, so the walk also
  // crosses runs of equal keys.
  for (int i = 0; i < 300; i++) add(i % 37, i);
  std::vector<Item> expected = inorder(tree);
  std::vector<Item> seen;
  avlnode *n = tree->min;
  while (n) {
    avlnode *next = nullptr;
    // With the third argument 1 the item is returned, not destroyed, which is why the loop deletes
    // it and destroyed stays 0.
    Item *item = static_cast<Item *>(avl_delete_and_continue(tree, n, 1, &next));
    seen.push_back(*item);
    delete item;
    ASSERT_TRUE(avl_check_height(tree));
    n = next;
  }
  ASSERT_EQ(seen.size(), expected.size());
  for (size_t i = 0; i < seen.size(); i++) EXPECT_EQ(seen[i].serial, expected[i].serial);
  EXPECT_EQ(tree->min, nullptr);
  EXPECT_EQ(tree->root.left, &tree->nil);
  EXPECT_EQ(destroyed, 0);
}

TEST_F(AvlTree, SelectiveDeletionDuringWalkKeepsTheRest) {
  for (int i = 0; i < 200; i++) add(i);
  avlnode *n = tree->min;
  while (n) {
    avlnode *next = nullptr;
    // The next node has to come from the deletion itself, because n may be gone or hold another
    // item afterwards. Of the keys 0 to 199, 67 are multiples of 3 (0 to 198), which leaves 133.
    if (static_cast<Item *>(n->data)->key % 3 == 0)
      avl_delete_and_continue(tree, n, 0, &next);
    else
      next = avl_successor(tree, n);
    n = next;
  }
  EXPECT_EQ(destroyed, 67);
  std::vector<Item> items = inorder(tree);
  ASSERT_EQ(items.size(), 133u);
  for (const Item &it : items) EXPECT_NE(it.key % 3, 0);
  EXPECT_TRUE(avl_check_height(tree));
}

TEST_F(AvlTree, FindInEmptyTreeIsNull) {
  int key = 1;
  EXPECT_EQ(avl_find(tree, &key), nullptr);
  EXPECT_EQ(tree->min, nullptr);
  EXPECT_TRUE(avl_check_height(tree));
}

// Records each visited key; the non-zero 42 at key 5 must both end the walk and become the result
// of avl_apply.
int stop_at_five(void *item, void *cookie) {
  static_cast<std::vector<int> *>(cookie)->push_back(static_cast<Item *>(item)->key);
  return static_cast<Item *>(item)->key == 5 ? 42 : 0;
}

TEST_F(AvlTree, ApplyWalksInOrderAndStopsOnNonZero) {
  // This insertion order builds a full tree without rotations, so 4 is the root and comes first in
  // preorder.
  for (int k : {4, 2, 6, 1, 3, 5, 7}) add(k);
  std::vector<int> seen;
  EXPECT_EQ(avl_apply(tree, nullptr, stop_at_five, &seen, INORDER), 42);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5}));
  seen.clear();
  EXPECT_EQ(avl_apply(tree, nullptr, stop_at_five, &seen, PREORDER), 42);
  EXPECT_EQ(seen.front(), 4);
}

TEST_F(AvlTree, DestroyReleasesEveryItem) {
  for (int i = 0; i < 50; i++) add(i);
  avl_destroy(tree);
  // Cleared so that TearDown does not destroy the same tree again.
  tree = nullptr;
  EXPECT_EQ(destroyed, 50);
}

}  // namespace
