// Locked lists: back-end orders, extraction, the dirty flag and timed waits between threads.
#include "base/list.h"

#include <errno.h>
#include <stdlib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/containers/avl_bf.h"
#include "base/log.h"
#include "tests/base/log_fixture.h"

namespace {

// Items are (key, tag) records; lists order them by key only.
struct Item {
  int key;
  // Tells items with equal keys apart; the rank list below stores a small number in it instead of
  // a letter.
  char tag;
};

int compare_key(void *item, const void *arg) {
  int a = static_cast<Item *>(item)->key, b = static_cast<const Item *>(arg)->key;
  return a < b ? -1 : a > b;
}

int destroyed = 0;
void destroy_item(void *item) {
  destroyed++;
  delete static_cast<Item *>(item);
}

// Empties the list from the front and returns the tags in that order. Extracted items belong to
// the caller, so they are deleted here and do not add to destroyed.
std::string drain_tags(list_t *list) {
  std::string out;
  while (void *p = list_extractfirst(list)) {
    out += static_cast<Item *>(p)->tag;
    delete static_cast<Item *>(p);
  }
  return out;
}

using clock_type = std::chrono::steady_clock;
// Measured on the steady clock, so a change of the system time cannot disturb the wait tests.
long elapsed_ms(clock_type::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - since).count();
}

// The log capture has to exist before list_create runs, or the message would be missed.
TEST(ListRegistry, UnknownTypeIsLoggedAndRefused) {
  CapturedLog log;
  EXPECT_EQ(list_create(7, nullptr, nullptr), nullptr);
  EXPECT_NE(log.Text().find("list_init: Internal error: Can't find list type 7"), std::string::npos);
}

// Insert a, b, c (all with the same key on ordered lists) by the given operation, then drain.
struct OrderCase {
  const char *name;
  int type;
  // Decides whether the list gets compare_key or no compare function at all.
  bool ordered;
  bool insertx;
  const char *expected;
};

// The expected string is the drain order after inserting a, b, c. Pushing to the front gives a,
// then ba, then cba; appending gives abc.
const OrderCase kOrderCases[] = {
    {"unordered insertx is a FIFO", LISTTYPE_LL, false, true, "abc"},
    {"unordered insert pushes to the front", LISTTYPE_LL, false, false, "cba"},
    {"ordered insert goes before equals", LISTTYPE_LL, true, false, "cba"},
    {"ordered insertx goes after equals", LISTTYPE_LL, true, true, "abc"},
    {"avl keeps equals in insertion order", LISTTYPE_AVL_VELBRIN, true, false, "abc"},
};

TEST(ListOrder, EqualItemsFollowTheBackEndRules) {
  for (const OrderCase &c : kOrderCases) {
    list_t *list = list_create(c.type, c.ordered ? compare_key : nullptr, destroy_item);
    ASSERT_NE(list, nullptr) << c.name;
    for (char tag : {'a', 'b', 'c'}) {
      // The key is the same for all three, so on ordered lists only the rule for equal items
      // decides the place.
      Item *item = new Item{1, tag};
      if (c.insertx)
        list_insertx(list, item);
      else
        list_insert(list, item);
    }
    EXPECT_EQ(drain_tags(list), c.expected) << c.name;
    kivlist_free(list);
  }
}

TEST(ListOrder, OrderedListsSortByKey) {
  for (int type : {LISTTYPE_LL, LISTTYPE_AVL_VELBRIN}) {
    list_t *list = list_create(type, compare_key, destroy_item);
    const char *tags = "dbeac";
    // The key is the letter's distance from 'a', so "dbeac" gives the keys 3, 1, 4, 0, 2, and
    // sorting by key must spell the tags alphabetically.
    for (int i = 0; tags[i]; i++) list_insert(list, new Item{tags[i] - 'a', tags[i]});
    EXPECT_EQ(list_size(list), 5);
    EXPECT_EQ(drain_tags(list), "abcde") << "type " << type;
    kivlist_free(list);
  }
}

// Items ordered by the rank that a second AVL list gives their key, so that each compare of the
// outer list runs tree operations of the inner one.
list_t *g_ranks = nullptr;
// Looks the key up in g_ranks, which is global because a compare function gets no context
// argument. The rank is kept in the tag of the inner item; an unknown key gives -1.
int rank_of(int key) {
  Item probe{key, 0};
  Item *r = static_cast<Item *>(list_find(g_ranks, &probe));
  return r ? r->tag : -1;
}
int compare_rank(void *item, const void *arg) {
  int a = rank_of(static_cast<Item *>(item)->key), b = rank_of(static_cast<const Item *>(arg)->key);
  return a < b ? -1 : a > b;
}

// The tree under an AVL list is called through its own compare type, never through the list's
// function cast to it, and that holds for a compare that itself searches another AVL list.
TEST(ListOrder, AvlCompareIsCalledThroughItsOwnType) {
  g_ranks = list_create(LISTTYPE_AVL_VELBRIN, compare_key, destroy_item);
  const int rank[] = {3, 0, 4, 1, 2};  // key k has rank rank[k]
  // The ranks must be complete before the outer list is filled: its compare reads them on
  // insertion, and keys without a rank would all count as equal.
  for (int k = 0; k < 5; k++) list_insert(g_ranks, new Item{k, static_cast<char>(rank[k])});
  list_t *list = list_create(LISTTYPE_AVL_VELBRIN, compare_rank, destroy_item);
  for (int k = 0; k < 5; k++) list_insert(list, new Item{k, static_cast<char>('a' + k)});
  // The list's back-end field points to a pointer to the tree, hence the extra dereference.
  avltree *tree = *static_cast<avltree **>(list->list);
  EXPECT_NE(reinterpret_cast<void *>(tree->compare), reinterpret_cast<void *>(compare_rank));
  // Key 2 has rank 4, the highest, so the search has to go by rank to find the item tagged 'c'.
  Item key{2, 0};
  Item *found = static_cast<Item *>(list_find(list, &key));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->tag, 'c');
  EXPECT_EQ(drain_tags(list), "bdeac");  // by rank: keys 1, 3, 4, 0, 2
  kivlist_free(list);
  // Freed after the outer list, whose compare function depends on it.
  kivlist_free(g_ranks);
  g_ranks = nullptr;
}

// The predicates accept an item by returning non-zero.
int odd_key(void *item, void *) { return static_cast<Item *>(item)->key % 2; }
int key_above(void *item, const void *arg) {
  return static_cast<Item *>(item)->key > *static_cast<const int *>(arg);
}

TEST(ListExtract, ByKeyByPredicateAndIntoArray) {
  for (int type : {LISTTYPE_LL, LISTTYPE_AVL_VELBRIN}) {
    SCOPED_TRACE(type);
    list_t *list = list_create(type, compare_key, destroy_item);
    // Eight keys in mixed order, so that "first" below means list order and not insertion order.
    for (int k : {5, 3, 8, 1, 4, 7, 2, 6}) list_insert(list, new Item{k, static_cast<char>('0' + k)});

    Item key{4, 0};
    Item *found = static_cast<Item *>(list_find(list, &key));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->tag, '4');
    // Extraction hands the item over without destroying it, so the test deletes it.
    delete static_cast<Item *>(list_extract(list, &key));
    EXPECT_EQ(list_find(list, &key), nullptr);

    int limit = 5;
    Item *above = static_cast<Item *>(list_extractbyfunc(list, key_above, &limit));
    ASSERT_NE(above, nullptr);
    EXPECT_EQ(above->key, 6);  // the first in list order
    delete above;

    pbuf_t *dest = pbuf_create(8, 0, destroy_item);
    // Keys 4 and 6 are already gone, leaving 1, 2, 3, 5, 7, 8. The odd ones move to dest in list
    // order as 1, 3, 5, 7, matching 2 * i + 1, and 2 and 8 stay behind.
    list_extract_to_pbuf(list, odd_key, nullptr, dest);
    ASSERT_EQ(pbuf_size(dest), 4);
    for (int i = 0; i < 4; i++) EXPECT_EQ(static_cast<Item *>(pbuf_getat(dest, i))->key, 2 * i + 1);
    EXPECT_EQ(list_size(list), 2);
    pbuf_free(dest);

    // Reset after dest is freed, so that the count covers just the two items still in the list.
    destroyed = 0;
    kivlist_free(list);
    EXPECT_EQ(destroyed, 2);
  }
}

TEST(ListSearch, LinkedListOnly) {
  list_t *ll = list_create(LISTTYPE_LL, nullptr, destroy_item);
  list_t *avl = list_create(LISTTYPE_AVL_VELBRIN, compare_key, destroy_item);
  for (int k : {1, 9, 3}) {
    list_insertx(ll, new Item{k, 'x'});
    list_insert(avl, new Item{k, 'x'});
  }
  int limit = 2;
  // The unordered list holds 1, 9, 3 in that order, so the first key above 2 is 9, although 3
  // would be the smallest match.
  Item *hit = static_cast<Item *>(list_search(ll, key_above, &limit));
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->key, 9);
  // Null here does not mean that nothing matches: 9 and 3 are in the tree, but this back end does
  // not support the search. The list must stay unchanged.
  EXPECT_EQ(list_search(avl, key_above, &limit), nullptr);
  EXPECT_EQ(list_size(avl), 3);
  kivlist_free(ll);
  kivlist_free(avl);
}

// Each call must return its neutral value at once: null for an extraction, 0 for the size and for
// the wait.
TEST(ListNull, NullListIsHarmless) {
  list_insert(nullptr, nullptr);
  EXPECT_EQ(list_extractfirst(nullptr), nullptr);
  EXPECT_EQ(list_timed_extractfirst(nullptr, 10), nullptr);
  EXPECT_EQ(list_size(nullptr), 0);
  EXPECT_EQ(list_timedwait(nullptr, 10), 0);
  kivlist_free(nullptr);
}

TEST(ListWait, WakeupMakesTheNextWaitReturnAtOnce) {
  list_t *list = list_create(LISTTYPE_LL, nullptr, destroy_item);
  // The wakeup comes before anyone waits, so it must be remembered in the dirty flag and not lost.
  list_wakeup(list);
  auto start = clock_type::now();
  // The result 0 means woken with no item, as opposed to ETIMEDOUT when the time runs out. The 500
  // ms bound separates an immediate return from a wait of the full 1000 ms.
  EXPECT_EQ(list_timedwait(list, 1000), 0);
  EXPECT_LT(elapsed_ms(start), 500);
  EXPECT_EQ(list->isdirty, 0);  // cleared on an empty list
  // The previous wait used up the flag, so this one has nothing to wake it and runs into its
  // limit.
  EXPECT_EQ(list_timedwait(list, 50), ETIMEDOUT);

  list_insertx(list, new Item{1, 'a'});  // sets the flag
  start = clock_type::now();
  EXPECT_EQ(list_timedwait(list, 1000), 1);
  EXPECT_LT(elapsed_ms(start), 500);
  kivlist_free(list);
}

TEST(ListWait, TimedExtractWithoutProducerReturnsNullAfterTimeout) {
  list_t *list = list_create(LISTTYPE_LL, nullptr, destroy_item);
  // Starts non-null so that the final check proves the call returned null.
  void *got = reinterpret_cast<void *>(1);
  long waited = 0;
  std::thread consumer([&] {
    auto start = clock_type::now();
    got = list_timed_extractfirst(list, 1000);
    waited = elapsed_ms(start);
  });
  // The join also makes got and waited safe to read here without a lock.
  consumer.join();
  EXPECT_EQ(got, nullptr);
  // Allows the wait to end up to 50 ms early; the wide upper bound leaves room for a busy machine.
  EXPECT_GE(waited, 950);
  EXPECT_LT(waited, 5000);
  kivlist_free(list);
}

TEST(ListWait, TimedExtractReturnsItemProducedWhileWaiting) {
  list_t *list = list_create(LISTTYPE_LL, nullptr, destroy_item);
  void *got = nullptr;
  std::thread consumer([&] { got = list_timed_extractfirst(list, 0); });  // no limit
  // Gives the consumer time to start waiting. If it is late, the test still passes, because the
  // item simply stays in the list until it is extracted.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Item *item = new Item{1, 'a'};
  list_insertx(list, item);
  consumer.join();
  EXPECT_EQ(got, item);
  delete item;
  kivlist_free(list);
}

// Producers and consumers hammer one FIFO; every item must arrive exactly once.
TEST(ListContention, EveryItemDeliveredExactlyOnce) {
  constexpr int kProducers = 3, kConsumers = 3, kPerProducer = 20000;
  constexpr int kTotal = kProducers * kPerProducer;
  list_t *list = list_create(LISTTYPE_LL, nullptr, destroy_item);
  std::vector<std::atomic<int>> seen(kTotal);
  std::atomic<int> received{0};

  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; p++) {
    threads.emplace_back([&, p] {
      // Keys are unique over all producers and carry the producer number: producer 1 makes 20000
      // to 39999, and a key of 45000 divided by 20000 gives producer 2.
      for (int i = 0; i < kPerProducer; i++) list_insertx(list, new Item{p * kPerProducer + i, 'x'});
    });
  }
  for (int c = 0; c < kConsumers; c++) {
    threads.emplace_back([&] {
      // Starts at -1 because the first key of producer 0 is 0 and the check below demands a
      // strictly greater key.
      int last_key_of[kProducers] = {-1, -1, -1};
      while (received.load() < kTotal) {
        // The limit is needed to end the test: another consumer may take the last item, and a wait
        // without limit would then never return to check received.
        Item *item = static_cast<Item *>(list_timed_extractfirst(list, 100));
        if (!item) continue;
        int producer = item->key / kPerProducer;
        // A consumer sees only part of a producer's items, but since they leave the FIFO in
        // insertion order, their keys must still rise.
        EXPECT_GT(item->key, last_key_of[producer]);  // FIFO per producer
        last_key_of[producer] = item->key;
        seen[item->key]++;
        received++;
        delete item;
      }
    });
  }
  // The counters are checked after all threads have ended, so no item is still on its way.
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(received.load(), kTotal);
  for (int i = 0; i < kTotal; i++) ASSERT_EQ(seen[i].load(), 1) << "item " << i;
  EXPECT_EQ(list_size(list), 0);
  kivlist_free(list);
}

TEST(ListLock, PermanentLockDoesNotBlockListOperations) {
  list_t *list = list_create(LISTTYPE_LL, nullptr, destroy_item);
  // Takes the list's permanent lock, which must be separate from the one the list operations use;
  // otherwise the insert in the other thread would block and the join would never return.
  ASSERT_EQ(list_lock(list), 1);
  std::thread other([&] { list_insertx(list, new Item{1, 'a'}); });
  other.join();
  EXPECT_EQ(list_size(list), 1);
  // Unlocking goes through a copy because it sets the pointer it is given to null, and list is
  // still needed to free the list.
  list_t *held = list;
  list_unlock_ptr(&held);
  EXPECT_EQ(held, nullptr);
  kivlist_free(list);
}

}  // namespace
