// Pointer arrays: growth, ownership by free function, holes, sorted arrays, removal modes,
// extraction, moves, ordering and shuffling.
#include "base/pbuf.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

namespace {

// Items are small ints in a fixed array; the free function counts releases per item.
int items[64];
// Indexed like items, and shared by every test in the file.
int released[64];

// Finds the item number by pointer subtraction, so only pointers into items may reach it. The
// address of a local int would give an index that has nothing to do with released.
void count_free(void *item) { released[static_cast<int *>(item) - items]++; }

class Pbuf : public ::testing::Test {
 protected:
  // The counters outlive a single test, so they are zeroed before the array is set up with
  // count_free.
  void SetUp() override {
    memset(released, 0, sizeof released);
    for (int i = 0; i < 64; i++) items[i] = i;
    pbuf_init(&p, 0, 0, count_free);
  }
  // Items a test leaves behind can still reach the free function here, after the test body's
  // locals are gone.
  void TearDown() override { pbuf_destroy(&p); }
  // Appends without clearing first, so item number and slot number agree only when the array
  // starts out empty.
  void fill(int n) {
    for (int i = 0; i < n; i++) pbuf_append(&p, &items[i]);
  }
  // The array as item numbers, -1 for a hole.
  std::vector<int> contents() {
    std::vector<int> out;
    for (int i = 0; i < pbuf_size(&p); i++) {
      int *it = static_cast<int *>(pbuf_getat(&p, i));
      out.push_back(it ? *it : -1);
    }
    return out;
  }
  pbuf_t p;
};

using V = std::vector<int>;

// With seven items in use the capacity is still 8 and the items sit in local_array. The eighth
// append already switches to 16 slots, so the eight inline slots are never all filled.
TEST_F(Pbuf, SevenItemsInlineTheEighthMovesToSixteenSlots) {
  fill(7);
  EXPECT_EQ(p.ptr, p.local_array);
  EXPECT_EQ(p.allocated, 8);
  pbuf_append(&p, &items[7]);
  EXPECT_NE(p.ptr, p.local_array);
  EXPECT_EQ(p.allocated, 16);
  EXPECT_EQ(contents(), (V{0, 1, 2, 3, 4, 5, 6, 7}));
}

// Records each new capacity as items are appended. A requested size of 0 starts at 8 and doubles,
// while a requested size of 100 goes through 150 and 200 before it reaches 400.
TEST(PbufGrowth, CapacityFollowsTheDoublingChunk) {
  const struct {
    int size;
    std::vector<int> caps;
  } cases[] = {{0, {8, 16, 32, 64, 128}}, {100, {100, 150, 200, 400}}};
  for (const auto &c : cases) {
    pbuf_t q;
    pbuf_init(&q, c.size, 0, PBUF_NOFREE);
    std::vector<int> seen = {q.allocated};
    // The 400 appends are only an upper limit; the loop ends as soon as as many capacities were
    // seen as the case expects.
    for (int i = 0; i < 400; i++) {
      pbuf_append(&q, &items[0]);
      if (q.allocated != seen.back()) seen.push_back(q.allocated);
      if (seen.size() == c.caps.size()) break;
    }
    EXPECT_EQ(seen, c.caps) << c.size;
    // Slots beyond used must read as null even after the store has been moved and enlarged.
    for (int i = q.used; i < q.allocated; i++) EXPECT_EQ(q.ptr[i], nullptr);
    pbuf_destroy(&q);
  }
}

TEST(PbufOwnership, NofreeKeepsItemsNullFreesWithPlainFree) {
  pbuf_t q;
  pbuf_init(&q, 0, 0, PBUF_NOFREE);
  pbuf_append(&q, &items[1]);
  pbuf_clear(&q);  // would crash under the sanitizer if it freed a static item
  EXPECT_EQ(pbuf_size(&q), 0);
  pbuf_destroy(&q);
  // A null free function means plain free, so every item must come from malloc. Twenty items also
  // push the array past both the inline store and the 16-slot step.
  pbuf_t *h = pbuf_create(0, 0, nullptr);
  for (int i = 0; i < 20; i++) pbuf_append(h, malloc(16));  // freed by pbuf_free (leak check)
  pbuf_free_ptr(&h);
  EXPECT_EQ(h, nullptr);
}

TEST_F(Pbuf, PutatMakesHolesAndTrimsTrailingOnes) {
  // Writing slot 5 of an empty array makes slots 0 to 4 holes and gives size 6. Nulling that slot
  // releases item 9 and drops the holes before it as well, so the size falls to 0, not 5.
  pbuf_putat(&p, 5, &items[9]);
  EXPECT_EQ(contents(), (V{-1, -1, -1, -1, -1, 9}));
  pbuf_putat(&p, 5, nullptr);
  EXPECT_EQ(pbuf_size(&p), 0);
  EXPECT_EQ(released[9], 1);
  pbuf_putat(&p, 20, &items[1]);
  EXPECT_EQ(pbuf_size(&p), 21);
  // Overwriting an occupied slot releases the former item, here item 1.
  pbuf_putat(&p, 20, &items[2]);
  EXPECT_EQ(released[1], 1);
  // A negative index is refused with -1. Reads outside 0 to size-1 give null, which is also what a
  // hole gives.
  EXPECT_EQ(pbuf_putat(&p, -1, &items[3]), -1);
  EXPECT_EQ(pbuf_getat(&p, -1), nullptr);
  EXPECT_EQ(pbuf_getat(&p, 21), nullptr);
}

// Matches by address, not by value; arg is the item pointer itself.
int is_item(void *item, const void *arg) { return item == arg; }

// Without packing a removed item leaves a hole, except at the end: removing item 2 from 0, 1, 2
// gives 0, 1 because trailing holes are trimmed.
TEST_F(Pbuf, RemoveByFuncWithAndWithoutPacking) {
  const struct {
    int remove;
    int pack;
    V want;
  } cases[] = {
      {1, 0, {0, -1, 2}}, {2, 0, {0, 1}}, {1, 1, {0, 2}}, {0, 0, {-1, 1, 2}},
  };
  for (const auto &c : cases) {
    pbuf_clear(&p);
    // Must come after pbuf_clear, which releases the items of the previous case and would
    // otherwise spoil the count checked below.
    memset(released, 0, sizeof released);
    fill(3);
    EXPECT_EQ(pbuf_removebyfunc2(&p, is_item, &items[c.remove], count_free, c.pack), 1);
    EXPECT_EQ(contents(), c.want) << c.remove << " pack " << c.pack;
    EXPECT_EQ(released[c.remove], 1);
  }
  EXPECT_EQ(pbuf_removebyfunc2(&p, nullptr, nullptr, count_free, 1), 0);  // null matches nothing
  // The last case left a hole followed by 1 and 2; compressing closes it and keeps the order.
  pbuf_compress(&p);
  EXPECT_EQ(contents(), (V{1, 2}));
}

TEST_F(Pbuf, RemoveUnsortedReleasesTheItem) {
  fill(3);
  pbuf_append(&p, &items[1]);  // the same pointer twice
  // The result counts emptied slots, so it is 2 here although the item is released once.
  EXPECT_EQ(pbuf_remove(&p, &items[1]), 2);
  EXPECT_EQ(contents(), (V{0, 2}));
  EXPECT_EQ(released[1], 1);  // released once, not once per slot
  EXPECT_EQ(pbuf_remove(&p, &items[7]), 0);
}

TEST_F(Pbuf, RemoveSortedTakesTheSlotButLeavesTheItemToTheCaller) {
  // Setting func_sort turns append into an ordered insert. This comparison goes by address, and
  // addresses rise along items, so the result is also in number order.
  p.func_sort = pbuf_diff_pointer;
  const int order[] = {5, 1, 9, 3};
  for (int i : order) EXPECT_EQ(pbuf_append(&p, &items[i]), 0);
  EXPECT_EQ(contents(), (V{1, 3, 5, 9}));
  EXPECT_EQ(pbuf_remove(&p, &items[5]), 1);
  EXPECT_EQ(contents(), (V{1, 3, 9}));
  // Unlike the unsorted case, removal from a sorted array calls no free function, so the caller
  // still owns item 5.
  EXPECT_EQ(released[5], 0);
  EXPECT_EQ(pbuf_remove(&p, &items[5]), 0);
}

// Receives the item pointers themselves, unlike slot_cmp further down, which receives pointers to
// slots.
int cmp_value(const void *a, const void *b) {
  return *static_cast<const int *>(a) - *static_cast<const int *>(b);
}

TEST_F(Pbuf, SortedInsertRefusesAnEqualItem) {
  p.func_sort = cmp_value;
  // Equal to items[4] by value but at another address, so the refusal must come from func_sort. As
  // it is refused, this local never ends up in an array that releases through count_free.
  int dup = 4;
  pbuf_append(&p, &items[4]);
  pbuf_insert(&p, &items[2]);
  EXPECT_EQ(pbuf_append(&p, &dup), -1);
  EXPECT_EQ(pbuf_size(&p), 2);
  EXPECT_EQ(contents(), (V{2, 4}));
  EXPECT_EQ(released[4], 0);
}

TEST_F(Pbuf, InsertAppendallClearatExtract) {
  fill(2);
  // With no func_sort set, insert puts the item in front of all others.
  pbuf_insert(&p, &items[7]);
  EXPECT_EQ(contents(), (V{7, 0, 1}));
  pbuf_t other;
  // p will hold the same pointers, so this array must not release them.
  pbuf_init(&other, 0, 0, PBUF_NOFREE);
  pbuf_append(&other, &items[3]);
  pbuf_append(&other, nullptr);
  pbuf_append(&other, &items[4]);
  // The hole is copied and counted too, which makes three. A null source returns 1, yet the array
  // still has six slots afterwards.
  EXPECT_EQ(pbuf_appendall(&p, &other), 3);
  EXPECT_EQ(pbuf_appendall(&p, nullptr), 1);
  EXPECT_EQ(contents(), (V{7, 0, 1, 3, -1, 4}));
  // Clearing a slot that is already a hole reports 0; clearing an occupied one reports 1.
  EXPECT_EQ(pbuf_clearat(&p, 4), 0);
  EXPECT_EQ(pbuf_clearat(&p, 5), 1);
  EXPECT_EQ(contents(), (V{7, 0, 1, 3}));  // the hole before it was trimmed too
  EXPECT_EQ(pbuf_extractlast(&p), &items[3]);
  EXPECT_EQ(pbuf_extractfirst(&p), &items[7]);
  EXPECT_EQ(contents(), (V{0, 1}));
  // Extraction hands the item to the caller, so the free function is not called for either of the
  // two.
  EXPECT_EQ(released[3] + released[7], 0);
  pbuf_destroy(&other);
  pbuf_clear(&p);
  pbuf_putat(&p, 1, &items[1]);
  // A null result therefore does not prove that the array is empty; the size is still 2.
  EXPECT_EQ(pbuf_extractfirst(&p), nullptr);  // slot 0 is a hole: nothing removed
  EXPECT_EQ(pbuf_size(&p), 2);
}

TEST_F(Pbuf, MoveUpMakesHolesMoveDownReleases) {
  fill(5);
  // A negative distance drops that many items from the front and releases them; a positive one
  // opens holes there instead.
  pbuf_move(&p, -2);
  EXPECT_EQ(contents(), (V{2, 3, 4}));
  EXPECT_EQ(released[0] + released[1], 2);
  pbuf_move(&p, 2);
  EXPECT_EQ(contents(), (V{-1, -1, 2, 3, 4}));
}

TEST_F(Pbuf, SortAndUniqueOnSlots) {
  int extra[3] = {3, 3, 1};
  const int order[] = {3, 1, 2};
  for (int i : order) pbuf_append(&p, &items[i]);
  for (int &e : extra) pbuf_append(&p, &e);
  // The array now holds addresses inside extra, which count_free cannot turn into an item number,
  // and extra is gone by the time TearDown runs.
  p.func_free = PBUF_NOFREE;
  // Sort and unique pass the addresses of two slots, as qsort does, hence the double dereference.
  // The values 3, 1, 2, 3, 3, 1 sort to 1, 1, 2, 3, 3, 3 and reduce to 1, 2, 3.
  auto slot_cmp = [](const void *a, const void *b) {
    return **static_cast<int *const *>(a) - **static_cast<int *const *>(b);
  };
  pbuf_sort(&p, slot_cmp);
  pbuf_unique(&p, slot_cmp);
  EXPECT_EQ(contents(), (V{1, 2, 3}));
  // Either of two equal items may have survived, so only the address order is checked, not which
  // item comes first.
  pbuf_sort(&p, pbuf_diff_pointer2);
  EXPECT_LT(pbuf_getat(&p, 0), pbuf_getat(&p, 1));
}

TEST_F(Pbuf, RandomizeIsACyclicPermutation) {
  fill(2);
  for (int round = 0; round < 20; round++) {
    void *first = pbuf_getat(&p, 0);
    // The result is one less than the number of items: 1 for two items and 9 for ten.
    EXPECT_EQ(pbuf_randomize(&p), 1);
    EXPECT_NE(pbuf_getat(&p, 0), first);  // two items always swap
  }
  pbuf_clear(&p);
  fill(10);
  for (int round = 0; round < 20; round++) {
    std::vector<int> before = contents();
    EXPECT_EQ(pbuf_randomize(&p), 9);
    std::vector<int> after = contents();
    std::multiset<int> a(before.begin(), before.end()), b(after.begin(), after.end());
    EXPECT_EQ(a, b);
    // The items are all different, so a changed number in a slot means that its item moved.
    for (int i = 0; i < 10; i++) EXPECT_NE(before[i], after[i]) << "every item moves";
  }
}

// The callback is a lambda without captures, so the array and the record travel together through
// its void pointer.
struct Walk {
  pbuf_t *p;
  std::vector<int> seen;
};

TEST_F(Pbuf, ForeachSkipsHolesAndSeesAppendedItems) {
  pbuf_append(&p, &items[1]);
  pbuf_append(&p, nullptr);
  pbuf_append(&p, &items[2]);
  Walk w{&p, {}};
  pbuf_foreach(&p, [](void *item, void *arg) {
    Walk *w = static_cast<Walk *>(arg);
    int v = *static_cast<int *>(item);
    w->seen.push_back(v);
    // Item 3 is appended while the walk is running and is still visited. Only value 2 triggers an
    // append, so the walk comes to an end.
    if (v == 2) pbuf_append(w->p, &items[3]);
  }, &w);
  EXPECT_EQ(w.seen, (V{1, 2, 3}));
  EXPECT_EQ(pbuf_find(&p, pbuf_cmp_pointer, &items[3]), &items[3]);
  EXPECT_EQ(pbuf_find(&p, pbuf_cmp_pointer, &items[9]), nullptr);
  EXPECT_EQ(pbuf_find(&p, nullptr, &items[3]), nullptr);
}

TEST(PbufAppendall, ArrayAppendedToItselfAcrossAGrowth) {
  pbuf_t q;
  pbuf_init(&q, 0, 0, PBUF_NOFREE);
  for (int i = 0; i < 6; i++) pbuf_append(&q, &items[i]);
  // The result is the size before the call. Appending must stop after those six items, although
  // the source grows with each one.
  EXPECT_EQ(pbuf_appendall(&q, &q), 6);  // 12 slots: moves off the inline store meanwhile
  ASSERT_EQ(pbuf_size(&q), 12);
  for (int i = 0; i < 12; i++) EXPECT_EQ(pbuf_getat(&q, i), &items[i % 6]);
  pbuf_destroy(&q);
}

// Calls on a null array return the result for nothing found or nothing done, and append reports -1
// because it could not store the item.
TEST(PbufNull, NullArrayIsAccepted) {
  EXPECT_EQ(pbuf_size(nullptr), 0);
  EXPECT_EQ(pbuf_append(nullptr, &items[0]), -1);
  EXPECT_EQ(pbuf_getat(nullptr, 0), nullptr);
  EXPECT_EQ(pbuf_remove(nullptr, &items[0]), 0);
  EXPECT_EQ(pbuf_extractfirst(nullptr), nullptr);
  pbuf_free(nullptr);
  pbuf_clear(nullptr);
}

}  // namespace
