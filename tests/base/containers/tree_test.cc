// Byte-keyed trie: floors, exact-key lookup, ownership of values, walk order, compaction.
#include "base/tree.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

namespace {

// Values are heap strings; freed_values records what the tree released.
std::vector<std::string> freed_values;
// Copies the text before freeing it, so tests can compare released values afterwards.
void record_free(void *value) {
  freed_values.push_back(static_cast<char *>(value));
  free(value);
}

// Holds a key buffer for the length of a scope. The size is passed along, so zero bytes inside a
// key are kept.
struct Key {
  explicit Key(const std::string &s) {
    vbuf_init0(&vb);
    vbuf_append2(&vb, s.data(), static_cast<int>(s.size()));
  }
  ~Key() { vbuf_freeptr(&vb); }
  // Lets tests write &k where the tree expects a vbuf_t pointer; the address of the Key itself is
  // not available that way.
  const vbuf_t *operator&() const { return &vb; }
  vbuf_t vb;
};

struct TrieFixture : ::testing::Test {
  void SetUp() override {
    // The record is global, so values released at the end of the previous test must be dropped
    // first.
    freed_values.clear();
    tree = tree_create(record_free);
  }
  void TearDown() override { tree_free(tree); }
  // The tree receives a heap copy and releases it through record_free, which is why literals can
  // be passed here.
  void set(const std::string &key, const char *value) {
    Key k(key);
    tree_setvalue(tree, &k, strdup(value));
  }
  // The result still belongs to the tree and is valid only until that value is overwritten or
  // removed.
  const char *get(const std::string &key) {
    Key k(key);
    return static_cast<const char *>(tree_getvalue(tree, &k));
  }
  tree_t *tree = nullptr;
};

using Trie = TrieFixture;

TEST_F(Trie, FloorIsLoweredInSteps) {
  set("b", "B");
  // The byte for b is 0x62 and the floor becomes 0x60, so a at 0x61 needs no change. The digit 0
  // is 0x30 and lowers the floor, after which the older keys must still be found.
  EXPECT_EQ(tree->floor_ix, 0x60);
  set("a", "A");
  EXPECT_EQ(tree->floor_ix, 0x60);
  set("0", "zero");
  EXPECT_EQ(tree->floor_ix, 0x30);
  EXPECT_STREQ(get("a"), "A");
  EXPECT_STREQ(get("b"), "B");
  EXPECT_STREQ(get("0"), "zero");
}

TEST_F(Trie, LookupMatchesExactKeysOnly) {
  set("a", "A");
  EXPECT_EQ(get("ab"), nullptr);
  tree_clear(tree);
  set("ab", "AB");
  // The node for a exists as part of the path to ab but has no value, so the lookup gives null.
  EXPECT_EQ(get("a"), nullptr);
  EXPECT_EQ(get(""), nullptr);
  // A zero byte lies below the floor, so the lookup has to reject it rather than compute a
  // negative child index.
  EXPECT_EQ(get(std::string("\x00", 1)), nullptr);
  EXPECT_STREQ(get("ab"), "AB");
}

TEST_F(Trie, BinaryKeysUseAllByteValues) {
  // The lengths are given because the strings contain zero bytes, at which a plain literal would
  // be cut off.
  std::string k1("\xff\x00\x10", 3), k2("\x00\xff", 2);
  set(k1, "one");
  set(k2, "two");
  EXPECT_STREQ(get(k1), "one");
  EXPECT_STREQ(get(k2), "two");
  EXPECT_EQ(get(std::string("\xff\x00", 2)), nullptr);
}

TEST_F(Trie, OverwriteReleasesOldValue) {
  set("key", "old");
  set("key", "new");
  ASSERT_EQ(freed_values.size(), 1u);
  EXPECT_EQ(freed_values[0], "old");
  EXPECT_STREQ(get("key"), "new");
}

void collect(void *value, void *arg) {
  static_cast<std::vector<std::string> *>(arg)->push_back(static_cast<char *>(value));
}

TEST_F(Trie, WalkVisitsLongerKeysBeforeTheirPrefix) {
  set("b", "b");
  set("a", "a");
  set("ab", "ab");
  std::vector<std::string> seen;
  tree_foreach(tree, collect, &seen);
  // The order depends on the keys and not on the insertion order, which was b, a, ab.
  EXPECT_EQ(seen, (std::vector<std::string>{"ab", "a", "b"}));
  EXPECT_EQ(tree_count(tree), 3);
}

TEST_F(Trie, RemoveReportsWhetherAValueWasThere) {
  set("x", "X");
  // Starts at -1 so that a 0 proves the call has written the count.
  int count = -1;
  Key absent("y"), present("x");
  tree_remove(tree, &absent, &count);
  EXPECT_EQ(count, 0);
  tree_remove(tree, &present, &count);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(freed_values, (std::vector<std::string>{"X"}));
  EXPECT_EQ(get("x"), nullptr);
}

int starts_with_u(void *value, const void *) { return static_cast<char *>(value)[0] == 'u'; }

TEST_F(Trie, ExtractByFuncListsMatchesAndShrinksTheTree) {
  // With nothing to report the result is null, not an empty array, both for an empty tree and for
  // a function that matches nothing.
  EXPECT_EQ(tree_extractbyfunc(tree, starts_with_u, nullptr), nullptr);
  set("u1", "u1");
  set("u2", "u2");
  set("k", "k");
  EXPECT_EQ(tree_extractbyfunc(tree, [](void *, const void *) { return 0; }, nullptr), nullptr);
  pbuf_t *out = tree_extractbyfunc(tree, starts_with_u, nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(pbuf_size(out), 2);
  EXPECT_EQ(tree_count(tree), 1);
  // The tree has a free function, so both values are already released while out still lists them.
  // Only the size of out may be used here, not its pointers.
  EXPECT_EQ(freed_values.size(), 2u);
  pbuf_free(out);
}

TEST(TrieNoFree, ExtractedValuesStayAliveForTheCaller) {
  // With PBUF_NOFREE the tree never releases values, so a static array can serve as one and is
  // still readable after the extraction.
  tree_t *tree = tree_create(PBUF_NOFREE);
  static char one[] = "u1";
  Key k("a");
  tree_setvalue(tree, &k, one);
  pbuf_t *out = tree_extractbyfunc(tree, starts_with_u, nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(pbuf_getat(out, 0), one);
  EXPECT_EQ(tree_count(tree), 0);
  pbuf_free(out);
  tree_free(tree);
}

TEST_F(Trie, RemoveByFuncReleasesMatches) {
  for (const char *k : {"u1", "u2", "k", "uv", "kk"}) set(k, k);
  // Matches u1, u2 and uv; k and kk stay.
  EXPECT_EQ(tree_removebyfunc(tree, starts_with_u, nullptr), 3);
  EXPECT_EQ(tree_count(tree), 2);
  EXPECT_EQ(freed_values.size(), 3u);
}

TEST_F(Trie, FirstRemovalCompactsAndThenEveryHundredth) {
  set("abc", "v1");
  set("xyz", "v2");
  Key abc("abc");
  tree_setvalue(tree, &abc, nullptr);  // first removal: the empty path under 'a' goes at once
  // Children are stored relative to the floor, so the slot of a byte is its value minus this
  // number.
  int first = tree->floor_ix;
  EXPECT_EQ(pbuf_getat(&tree->children, 'a' - first), nullptr);
  EXPECT_NE(pbuf_getat(&tree->children, 'x' - first), nullptr);

  set("abc", "v3");
  // Removing an absent key counts towards the hundred as well. These 98 and the removal of abc
  // make 99, and one more starts the trim.
  for (int i = 0; i < 98; i++) {
    Key absent("nope");
    tree_remove(tree, &absent, nullptr);
  }
  tree_remove(tree, &abc, nullptr);  // the 99th since the last trim: the path stays
  EXPECT_NE(pbuf_getat(&tree->children, 'a' - first), nullptr);
  Key absent("nope");
  tree_remove(tree, &absent, nullptr);  // the 100th
  EXPECT_EQ(pbuf_getat(&tree->children, 'a' - first), nullptr);

  Key xyz("xyz");
  tree_remove(tree, &xyz, nullptr);
  // The last value is gone, and trimming a tree without values returns 1.
  EXPECT_EQ(tree_trim(tree), 1);
}

TEST(TrieNull, NullTreeAndEmptyKeyAreHarmless) {
  Key k("a");
  EXPECT_EQ(tree_setvalue(nullptr, &k, nullptr), 0);
  EXPECT_EQ(tree_getvalue(nullptr, &k), nullptr);
  EXPECT_EQ(tree_count(nullptr), 0);
  tree_t *tree = tree_create(nullptr);
  vbuf_t unset;
  vbuf_init0(&unset);
  char *value = strdup("v");
  // The 0 means that the tree did not take the value, so the test still owns it and frees it
  // below.
  EXPECT_EQ(tree_setvalue(tree, &unset, value), 0);  // an empty key stores nothing
  EXPECT_EQ(tree_count(tree), 0);
  free(value);
  tree_free_ptr(&tree);
  EXPECT_EQ(tree, nullptr);
}

}  // namespace
