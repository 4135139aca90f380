// Hand-off rate of locked lists between one producer and one consumer thread, beside a plain
// std::mutex + std::deque + std::condition_variable queue doing the same work.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/list.h"

namespace {

// Measures how fast one thread passes item pointers to another through the locked list, in its
// linked and AVL forms, and through a standard-library queue. In each iteration the benchmark
// thread starts a consumer, inserts kItems pointers and joins it, so thread start and exit are
// part of the measured time. The items live in a vector that outlasts the loop; only pointers into
// it are handed over.
constexpr int kItems = 20000;  // items handed over per iteration

struct Item {
  long seq;
};

// Three-way order by seq: 3 against 5 gives -1, 5 against 5 gives 0, 5 against 3 gives 1.
int compare_seq(void *item, const void *arg) {
  long a = static_cast<Item *>(item)->seq, b = static_cast<const Item *>(arg)->seq;
  return a < b ? -1 : a > b;
}

// The vector owns the items, so the list must not free them.
void no_free(void *) {}

// One iteration: the producer inserts kItems items, the consumer takes them all.
void hand_off(benchmark::State &state, int type, list_compare_func_t compare) {
  std::vector<Item> items(kItems);
  list_t *list = list_create(type, compare, no_free);
  for (auto _ : state) {
    std::thread consumer([&] {
      // A timed-out wait leaves got unchanged and is retried; only kItems received items end the
      // loop.
      for (int got = 0; got < kItems;)
        if (list_timed_extractfirst(list, 100)) got++;
    });
    for (int i = 0; i < kItems; i++) {
      items[i].seq = i;
      if (type == LISTTYPE_LL)
        list_insertx(list, &items[i]);
      else
        list_insert(list, &items[i]);
    }
    // The join must precede the next iteration, which rewrites seq in the same items.
    consumer.join();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
  kivlist_free(list);
}

void BM_ListHandOffLinked(benchmark::State &state) { hand_off(state, LISTTYPE_LL, nullptr); }
void BM_ListHandOffAvl(benchmark::State &state) {
  hand_off(state, LISTTYPE_AVL_VELBRIN, compare_seq);
}

// The baseline: the textbook standard-library queue.
class StdQueue {
 public:
  void push(Item *item) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      items_.push_back(item);
    }
    nonempty_.notify_all();
  }
  Item *pop_wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(lock_);
    // The predicate absorbs spurious wakeups, so null means the queue was still empty at the
    // timeout.
    if (items_.empty() && !nonempty_.wait_for(guard, timeout, [&] { return !items_.empty(); }))
      return nullptr;
    Item *item = items_.front();
    items_.pop_front();
    return item;
  }

 private:
  std::mutex lock_;
  std::condition_variable nonempty_;
  std::deque<Item *> items_;
};

void BM_StdQueueHandOff(benchmark::State &state) {
  std::vector<Item> items(kItems);
  StdQueue queue;
  for (auto _ : state) {
    std::thread consumer([&] {
      for (int got = 0; got < kItems;)
        if (queue.pop_wait(std::chrono::milliseconds(100))) got++;
    });
    for (int i = 0; i < kItems; i++) queue.push(&items[i]);
    consumer.join();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

}  // namespace

// Wall time is used because the consumer's work runs outside the benchmark thread.
BENCHMARK(BM_ListHandOffLinked)->UseRealTime();
BENCHMARK(BM_ListHandOffAvl)->UseRealTime();
BENCHMARK(BM_StdQueueHandOff)->UseRealTime();
