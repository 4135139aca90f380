// The keyword batches: collecting by KEYWORD, handing a batch out once when it is full or when
// it is the oldest pending one, taking messages from its front, and releasing it after a send.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/pbuf.h"
#include "message/ozm.h"
#include "message/queuetype.h"
#include "message/record/messagetype.h"
#include "web/httpclient.h"

namespace {

class KeywordBatches : public ::testing::Test {
 protected:
  void SetUp() override { kq_setup(); }
  void TearDown() override {
    kq_cleanup();  // frees what is still pending
    for (message_t *m : taken_) message_free(m);
    for (QE *qe : qes_) qe_free0(qe);
  }
  // A message with that KEYWORD option (none for null), named by its text.
  message_t *Msg(const char *keyword, const char *text) {
    QE *qe = qe_create();
    if (keyword != nullptr) qe_option_add(qe, OZM_KEY_KEYWORD, keyword);
    qes_.push_back(qe);
    message_t *m = message_create();
    vbuf_append(&m->message, text);
    m->qe = qe;
    return m;
  }
  // Take up to count messages from the batch; their texts, in order.
  std::string Take(keywordqueue_t *kq, int count) {
    pbuf_t list;
    pbuf_init(&list, 0, 0, PBUF_NOFREE);
    const int n = kq_extractfirst(kq, &list, count);
    std::string texts;
    for (int i = 0; i < pbuf_size(&list); ++i) {
      auto *m = static_cast<message_t *>(pbuf_getat(&list, i));
      texts += vbuf_notnull(&m->message);
      taken_.push_back(m);
    }
    EXPECT_EQ(n, pbuf_size(&list));
    pbuf_destroy(&list);
    return texts;
  }

  std::vector<message_t *> taken_;
  std::vector<QE *> qes_;
};

TEST_F(KeywordBatches, AFullBatchIsHandedOutOnce) {
  EXPECT_EQ(kq_add(Msg("NEWS", "1"), 3, 100), nullptr);
  EXPECT_EQ(kq_add(Msg("NEWS", "2"), 3, 100), nullptr);
  keywordqueue_t *kq = kq_add(Msg("NEWS", "3"), 3, 101);
  ASSERT_NE(kq, nullptr);
  EXPECT_STREQ(kq->keyword, "NEWS");
  EXPECT_EQ(kq->flags & KQ_FLAG_TAKEN, KQ_FLAG_TAKEN);
  // While it is taken, further messages wait in it: a full count hands nothing out.
  EXPECT_EQ(kq_add(Msg("NEWS", "4"), 3, 102), nullptr);
  EXPECT_EQ(kq_add(Msg("NEWS", "5"), 3, 102), nullptr);
  EXPECT_EQ(kq_add(Msg("NEWS", "6"), 3, 102), nullptr);
  EXPECT_EQ(Take(kq, 3), "123");  // from the front, in arrival order
  kq_release(kq);                 // three are left: kept, no longer taken
  EXPECT_EQ(kq->flags & KQ_FLAG_TAKEN, 0);
  EXPECT_EQ(kq_add(Msg("NEWS", "7"), 3, 103), kq);  // full again and free: handed out
  EXPECT_EQ(Take(kq, 10), "4567");
}

TEST_F(KeywordBatches, MessagesAreGroupedByExactKeyword) {
  const struct {
    const char *keyword;
    const char *batch;
  } cases[] = {{nullptr, ""}, {"", ""}, {"news", "news"}, {"NEWS", "NEWS"}, {"news ", "news "}};
  for (const auto &c : cases) kq_add(Msg(c.keyword, c.batch), 99, 100);
  // Without KEYWORD and with an empty one: one batch; case and blanks count.
  std::vector<std::string> batches;
  while (keywordqueue_t *kq = kq_extractold(200)) {
    const std::string texts = Take(kq, 99);
    batches.push_back(std::string(kq->keyword) + "=" + texts);
    kq_release(kq);  // emptied: removed, so the next one is first
  }
  EXPECT_EQ(batches, (std::vector<std::string>{"=", "news=news", "NEWS=NEWS", "news =news "}));
}

TEST_F(KeywordBatches, OnlyTheFirstBatchAgesOut) {
  kq_add(Msg("A", "a1"), 3, 100);
  kq_add(Msg("B", "b1"), 3, 100);
  EXPECT_EQ(kq_extractold(103), nullptr);  // 3 seconds are not more than 3
  keywordqueue_t *a = kq_extractold(104);
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->keyword, "A");
  // A is taken: B, old as it is, waits behind it.
  EXPECT_EQ(kq_extractold(200), nullptr);
  kq_add(Msg("A", "a2"), 3, 150);
  EXPECT_EQ(Take(a, 1), "a1");
  kq_release(a);  // a2 is left: A stays first, its age still counted from 100
  keywordqueue_t *again = kq_extractold(200);
  ASSERT_EQ(again, a);
  EXPECT_EQ(Take(a, 3), "a2");
  kq_release(a);
  keywordqueue_t *b = kq_extractold(200);
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(b->keyword, "B");
  EXPECT_EQ(Take(b, 3), "b1");
  kq_release(b);
  EXPECT_EQ(kq_extractold(1000), nullptr);  // nothing pending
}

TEST_F(KeywordBatches, AnEmptiedBatchStartsItsAgeAgain) {
  kq_add(Msg("K", "1"), 2, 100);
  keywordqueue_t *kq = kq_add(Msg("K", "2"), 2, 100);
  ASSERT_NE(kq, nullptr);
  EXPECT_EQ(Take(kq, 2), "12");
  // Emptied but still taken: a message added now begins a new filling.
  EXPECT_EQ(kq_add(Msg("K", "3"), 2, 500), nullptr);
  EXPECT_EQ(kq->first, 500);
  kq_release(kq);
  EXPECT_EQ(kq_extractold(503), nullptr);
  EXPECT_EQ(kq_extractold(504), kq);
  EXPECT_EQ(Take(kq, 0), "");  // a count of 0 moves nothing
  EXPECT_EQ(Take(kq, 5), "3");
  kq_release(kq);
}

// Threads adding at once: each message is handed out exactly once, and a batch is never in two
// senders' hands at the same time.
TEST_F(KeywordBatches, SendersAndAddersShareTheBatches) {
  constexpr int kThreads = 4, kPerThread = 400, kPerRequest = 5;
  std::vector<message_t *> messages;
  for (int i = 0; i < kThreads * kPerThread; ++i)
    messages.push_back(Msg(i % 2 ? "odd" : "even", std::to_string(i).c_str()));
  std::mutex lock;  // guards the two sets below
  std::set<keywordqueue_t *> sending;
  std::set<std::string> seen;
  bool overlap = false, twice = false;
  auto send = [&](keywordqueue_t *kq) {
    {
      std::lock_guard<std::mutex> g(lock);
      overlap |= !sending.insert(kq).second;
    }
    pbuf_t list;
    pbuf_init(&list, 0, 0, PBUF_NOFREE);
    kq_extractfirst(kq, &list, kPerRequest);
    {
      std::lock_guard<std::mutex> g(lock);
      for (int i = 0; i < pbuf_size(&list); ++i) {
        auto *m = static_cast<message_t *>(pbuf_getat(&list, i));
        twice |= !seen.insert(vbuf_notnull(&m->message)).second;
        taken_.push_back(m);
      }
      sending.erase(kq);
    }
    pbuf_destroy(&list);
    kq_release(kq);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        if (keywordqueue_t *kq = kq_add(messages[t * kPerThread + i], kPerRequest, 100)) send(kq);
      }
    });
  }
  for (std::thread &t : threads) t.join();
  while (keywordqueue_t *kq = kq_extractold(1000)) send(kq);
  EXPECT_FALSE(overlap);
  EXPECT_FALSE(twice);
  EXPECT_EQ(seen.size(), messages.size());
}

}  // namespace
