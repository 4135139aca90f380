// The inbox of the queue lists: an entry put in with list_insert waits in the list's inbox,
// outside the list's lock, until the next operation merges it. Every operation sees what was put
// in before it, in queue order; inserters on several threads beside selections, walks and counts
// lose no entry and take none twice; and a wait on the list's condition ends when an entry is put
// in, though the inserter never takes the list's lock.
#include <gtest/gtest.h>

#include <stdio.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/list.h"
#include "base/pbuf.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/queue/index.h"
#include "connector/queue/queue.h"
#include "connector/queue/select.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "tests/connector/connectors_fixture.h"

namespace {

constexpr const char *kConfig =
    "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=2\nADDRESS=127.0.0.1:2775\n>\n";

class QueueInbox : public ConnectorsTest {
 protected:
  void SetUp() override {
    ConnectorsTest::SetUp();
    ASSERT_EQ(Create(kConfig), 0);
    connector_t *c = Conn("out");
    ASSERT_NE(c, nullptr);
    connector_set_loglevels(c, XLOG_WARNING, XLOG_WARNING);
    for (int i = 0; i < c->instances; i++) ASSERT_NE(connector_createchild(c), nullptr);
    multitime_t now;
    connector_selection_now(&now);
    clock_ = now.wall;
    list_ = connector_queue_list_create();
    ASSERT_NE(list_, nullptr);
  }
  void TearDown() override {
    while (QE *qe = static_cast<QE *>(list_extractfirst(list_))) qe_free(qe);
    kivlist_free(list_);
    ConnectorsTest::TearDown();
  }

 public:
  // A ready entry (held 10 s ago) of priority prio with id.
  QE *Make(int64_t id, int prio = 3) const {
    QE *qe = qe_create();
    qe->id_private = id;
    snprintf(qe->id_s, sizeof(qe->id_s), "%lld", static_cast<long long>(id));
    qe_option_replaceint(qe, OZM_KEY_QPRIORITY, prio);
    qe->holduntil = clock_;
    qe->holduntil.tv_sec -= 10;
    return qe;
  }
  std::vector<int64_t> Ids() {
    std::vector<int64_t> out;
    list_foreach(
        list_, [](void *item, void *arg) {
          static_cast<std::vector<int64_t> *>(arg)->push_back(static_cast<QE *>(item)->id_private);
        },
        &out);
    return out;
  }
  // An instance's selection now; the id taken (the entry freed), 0 when none.
  int64_t Take(int instance) {
    multitime_t now;
    connector_selection_now(&now);
    QE *qe = connector_getidleqe(Cc("out", instance), list_, &now.wall, QE_MATCH_NO_SERVICE,
                                 nullptr);
    const int64_t id = qe != nullptr ? qe->id_private : 0;
    qe_free(qe);
    return id;
  }

  struct timeval clock_ = {0, 0};
  list_t *list_ = nullptr;
};

int IdIs(void *item, const void *arg) {
  return static_cast<QE *>(item)->id_private == *static_cast<const int64_t *>(arg);
}
int IdIsEven(void *item, void *) { return static_cast<QE *>(item)->id_private % 2 == 0; }

// Entries 1..4 put in with priorities 3, 1, 3, 2 (queue order 2, 4, 1, 3), then one operation:
// what it gives, and the entries left in the list in queue order.
TEST_F(QueueInbox, EveryOperationSeesWhatWasPutIn) {
  struct Case {
    const char *what;
    std::function<std::string(QueueInbox *)> op;
    std::string result;
    std::vector<int64_t> left;
  } cases[] = {
      {"size", [](QueueInbox *t) { return std::to_string(list_size(t->list_)); }, "4",
       {2, 4, 1, 3}},
      {"first", [](QueueInbox *t) {
         QE *qe = static_cast<QE *>(list_extractfirst(t->list_));
         const std::string id = qe != nullptr ? std::to_string(qe->id_private) : "none";
         qe_free(qe);
         return id;
       }, "2", {4, 1, 3}},
      {"selection", [](QueueInbox *t) { return std::to_string(t->Take(0)); }, "2", {4, 1, 3}},
      {"extract by predicate", [](QueueInbox *t) {
         const int64_t id = 3;
         QE *qe = static_cast<QE *>(list_extractbyfunc(t->list_, IdIs, &id));
         const std::string got = qe != nullptr ? std::to_string(qe->id_private) : "none";
         qe_free(qe);
         return got;
       }, "3", {2, 4, 1}},
      {"extract all matching", [](QueueInbox *t) {
         pbuf_t taken;
         pbuf_init(&taken, 8, 8, PBUF_NOFREE);
         list_extract_to_pbuf(t->list_, IdIsEven, nullptr, &taken);
         std::string got;
         for (int i = 0; i < pbuf_size(&taken); i++) {
           QE *qe = static_cast<QE *>(pbuf_getat(&taken, i));
           got += std::to_string(qe->id_private) + " ";
           qe_free(qe);
         }
         pbuf_destroy(&taken);
         return got;
       }, "2 4 ", {1, 3}},
      {"index check", [](QueueInbox *t) {
         connector_queue_index_stats_t stats;
         const int rc = connector_queue_index_check(t->list_, &stats);
         return std::to_string(rc) + " ready " + std::to_string(stats.ready);
       }, "0 ready 4", {2, 4, 1, 3}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const int prios[] = {3, 1, 3, 2};
    for (int i = 0; i < 4; i++) list_insert(list_, Make(i + 1, prios[i]));
    EXPECT_EQ(k.op(this), k.result);
    EXPECT_EQ(Ids(), k.left);
    while (QE *qe = static_cast<QE *>(list_extractfirst(list_))) qe_free(qe);
  }
  // A lookup sees a posted entry.
  list_insert(list_, Make(7));
  QE *key = Make(7);
  QE *found = static_cast<QE *>(list_find(list_, key));
  ASSERT_NE(found, nullptr);
  EXPECT_NE(found, key);
  EXPECT_EQ(found->id_private, 7);
  qe_free(key);
}

// Four inserters, two selecting instances and a thread counting and walking, at once: every
// entry is taken exactly once, and the index is consistent and empty at the end.
TEST_F(QueueInbox, InsertersBesideSelectionsLoseNothing) {
  constexpr int kInserters = 4;
  constexpr int kEach = 3000;
  std::atomic<int> taken_count{0};
  std::atomic<bool> done{false};
  std::vector<std::vector<int64_t>> taken(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < kInserters; t++)
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; i++) list_insert(list_, Make(int64_t{t} * kEach + i + 1, 1 + i % 3));
    });
  for (int instance = 0; instance < 2; instance++)
    threads.emplace_back([this, instance, &taken, &taken_count] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (taken_count.load() < kInserters * kEach && std::chrono::steady_clock::now() < until) {
        const int64_t id = Take(instance);
        if (id == 0) {
          std::this_thread::yield();
          continue;
        }
        taken[instance].push_back(id);
        taken_count++;
      }
    });
  // The walk gives what the list holds in queue order: by priority, then by id.
  auto prio_of = [](int64_t id) { return 1 + static_cast<int>((id - 1) % kEach) % 3; };
  std::thread reader([this, &done, prio_of] {
    while (!done.load()) {
      const int size = list_size(list_);
      EXPECT_LE(size, kInserters * kEach);
      const std::vector<int64_t> ids = Ids();
      for (size_t i = 1; i < ids.size(); i++) {
        const bool ordered = prio_of(ids[i - 1]) < prio_of(ids[i]) ||
                             (prio_of(ids[i - 1]) == prio_of(ids[i]) && ids[i - 1] < ids[i]);
        if (!ordered) ADD_FAILURE() << "out of order: " << ids[i - 1] << " before " << ids[i];
        if (!ordered) break;
      }
    }
  });
  for (std::thread &t : threads) t.join();
  done = true;
  reader.join();
  std::set<int64_t> seen;
  for (const auto &ids : taken)
    for (int64_t id : ids) EXPECT_TRUE(seen.insert(id).second) << "taken twice: " << id;
  EXPECT_EQ(static_cast<int>(seen.size()), kInserters * kEach);
  EXPECT_EQ(list_size(list_), 0);
  connector_queue_index_stats_t stats;
  EXPECT_EQ(connector_queue_index_check(list_, &stats), 0);
  EXPECT_EQ(stats.ready + stats.held + stats.aside, 0);
}

// A wait on the list's condition that began before an entry was put in ends with the insert, not
// at its time-out.
TEST_F(QueueInbox, InsertEndsAWaitOnTheList) {
  std::atomic<bool> returned{false};
  int result = -1;
  std::chrono::steady_clock::duration waited{};
  std::thread waiter([this, &returned, &result, &waited] {
    const auto start = std::chrono::steady_clock::now();
    result = list_timedwait(list_, 30000);
    waited = std::chrono::steady_clock::now() - start;
    returned = true;
  });
  // The wait may not have begun at the first insert: put entries in until it has returned.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int64_t id = 0;
  while (!returned.load() && std::chrono::steady_clock::now() < until) {
    list_insert(list_, Make(++id));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  waiter.join();
  EXPECT_EQ(result, 1);
  EXPECT_LT(waited, std::chrono::seconds(10)) << "the wait ran to its time-out";
}

}  // namespace
