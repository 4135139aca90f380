// Flood control: FLOOD values, the per-destination count with its refusal, the least-recent list
// and its trimming, and the count kept exact under concurrent instances.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "connector/connector.h"
#include "connector/core/core.h"
#include "message/ozm.h"
#include "message/queuetype.h"
#include "policy/flood.h"

namespace {

vbuf_t *text(const char *s) {
  vbuf_t *v = vbuf_create(16, 16);
  vbuf_set_slice(v, slice_from_str(s));
  return v;
}

flood_t *parse(const char *s) {
  vbuf_t *v = text(s);
  flood_t *f = flood_from_string(v);
  vbuf_destroy(v);
  return f;
}

TEST(FloodValue, IntervalWithUnitAndCountBothRequired) {
  struct Case {
    const char *value;
    bool ok;
    int interval;
    int count;  // ring size: allowed + 1
  } cases[] = {
      {"10:2", true, 10, 3},
      {"10m:5", true, 600, 6},
      {"1H:1", true, 3600, 2},
      {"2d:3", true, 172800, 4},
      {"1w:1", true, 604800, 2},
      {"30s:10", true, 30, 11},
      {"10 :2", true, 10, 3},
      {"10", false, 0, 0},           // no count
      {"10m", false, 0, 0},
      {"10:", false, 0, 0},
      {"10:0", false, 0, 0},         // nothing allowed is no rule
      {"0:5", false, 0, 0},
      {"10x:5", false, 0, 0},        // unknown unit
      {"often", false, 0, 0},
      {"", false, 0, 0},
      {"10:5x", false, 0, 0},
      {"-1:5", false, 0, 0},
      {"4000w:1", false, 0, 0},      // interval past an int of seconds
      {"2777777777777777d:1", false, 0, 0},  // and past what the scaling may multiply
      {"10:2147483647", false, 0, 0},  // the ring size would not fit
  };
  for (const Case &c : cases) {
    flood_t *f = parse(c.value);
    EXPECT_EQ(f != nullptr, c.ok) << c.value;
    if (f != nullptr) {
      EXPECT_EQ(f->interval, c.interval) << c.value;
      EXPECT_EQ(f->count, c.count) << c.value;
      EXPECT_EQ(flood_size(f), 0) << c.value;
    }
    flood_free(f);
  }
}

class Flood : public ::testing::Test {
 protected:
  void SetUp() override {
    ozm_init_options();
    connector_ = connector_create("in");
    cc_ = connectorchild_create(connector_, 1);
  }
  void TearDown() override {
    connectorchild_destroy(cc_);
    connector_free(connector_);
  }
  void Use(const char *value) {
    flood_free(static_cast<flood_t *>(connector_->flood_filter));
    connector_->flood_filter = value != nullptr ? parse(value) : nullptr;
  }
  flood_t *Filter() { return static_cast<flood_t *>(connector_->flood_filter); }
  int Check(const char *dest, time_t now, connectorchild_t *cc = nullptr) {
    QE *qe = qe_create();
    if (dest != nullptr) qe_option_replace2(qe, OZM_KEY_DESTADDR, dest, (int)strlen(dest));
    const int rc = flood_isok(cc != nullptr ? cc : cc_, qe, now);
    qe_free0(qe);
    return rc;
  }
  // The keys on the list, least recent first.
  std::vector<std::string> Order() {
    std::vector<std::string> keys;
    flood_entry_t *head = Filter()->list;
    for (flood_entry_t *e = head->next; e != head; e = e->next)
      keys.emplace_back(vbuf_notnull(&e->key), vbuf_length(&e->key));
    return keys;
  }
  connector_t *connector_ = nullptr;
  connectorchild_t *cc_ = nullptr;
};

TEST_F(Flood, CountPerDestinationWithinTheInterval) {
  Use("60:2");
  struct Step {
    const char *dest;
    time_t now;
    int want;
    const char *why;
  } steps[] = {
      {"4670", 1, 0, "empty slots allow, even at the first seconds of the clock"},
      {"4670", 1, 0, "the second of two allowed"},
      {"4670", 30, 8, "the third within the minute"},
      {"4671", 30, 0, "another destination is not affected"},
      {"4670", 60, 8, "refused messages count: the last two are at 1 and 30"},
      {"4670", 61, 8, "the oldest of the last three is at 30"},
      {"4670", 121, 0, "a pause of the interval after the oldest of the ring"},
      {"4670", 121, 0, "the ring holds 61, 121, 121: 60 seconds"},
      {"4670", 121, 8, "and then full again"},
  };
  for (const Step &s : steps) {
    cc_->unbindreceived = 0;
    EXPECT_EQ(Check(s.dest, s.now), s.want) << s.why;
    // A refusal ends the client's session.
    EXPECT_EQ(cc_->unbindreceived, s.want != 0 ? -1 : 0) << s.why;
  }
}

TEST_F(Flood, MessageWithoutDestination) {
  struct Case {
    const char *flood;
    const char *dest;
    int want;
  } cases[] = {
      {"60:2", nullptr, 8},
      {"60:2", "", 8},
      {nullptr, nullptr, 0},  // no rule: nothing is checked
      {nullptr, "4670", 0},
  };
  for (const Case &c : cases) {
    Use(c.flood);
    cc_->unbindreceived = 0;
    EXPECT_EQ(Check(c.dest, 10), c.want) << (c.flood ? c.flood : "none");
    EXPECT_EQ(cc_->unbindreceived, 0) << "only a flood ends the session";
    if (Filter() != nullptr) {
      EXPECT_EQ(flood_size(Filter()), 0);
    }
  }
  // Without a connector there is nothing to check either.
  connectorchild_t *lone = connectorchild_create(nullptr, 1);
  if (lone != nullptr) {
    EXPECT_EQ(flood_isok(lone, nullptr, 10), 0);
    connectorchild_destroy(lone);
  }
}

TEST_F(Flood, TrimmingWalksFromTheLeastRecentAndStopsAtTheFirstInUse) {
  Use("60:2");
  ASSERT_EQ(Check("A", 100), 0);
  ASSERT_EQ(Check("B", 101), 0);
  ASSERT_EQ(Check("A", 103), 0);  // A moves to the most recent end
  EXPECT_EQ(Order(), (std::vector<std::string>{"B", "A"}));
  // B's newest is 61 seconds back: kept (more than interval + 1 is trimmed).
  ASSERT_EQ(Check("C", 162), 0);
  EXPECT_EQ(Order(), (std::vector<std::string>{"B", "A", "C"}));
  // A second later B goes; A (60 seconds back) stops the walk.
  ASSERT_EQ(Check("C", 163), 0);
  EXPECT_EQ(Order(), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(flood_size(Filter()), 2);
  // Everything stale goes in one pass.
  ASSERT_EQ(Check("D", 300), 0);
  EXPECT_EQ(Order(), (std::vector<std::string>{"D"}));
  // A trimmed destination starts afresh.
  EXPECT_EQ(Check("A", 300), 0);
  EXPECT_EQ(Check("A", 300), 0);
  EXPECT_EQ(Check("A", 300), 8);
}

TEST_F(Flood, ConcurrentInstancesPassExactlyTheAllowedCount) {
  Use("1000:100");
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<connectorchild_t *> ccs;
  for (int t = 0; t < kThreads; t++) ccs.push_back(connectorchild_create(connector_, 2 + t));
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        // One shared destination and one per thread, interleaved.
        if (Check("4670", 50, ccs[t]) == 0) passed++;
        std::string own = "49" + std::to_string(t) + "_" + std::to_string(i % 7);
        Check(own.c_str(), 50 + i / 100, ccs[t]);
      }
    });
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(passed.load(), 100);
  EXPECT_EQ(flood_size(Filter()), 1 + kThreads * 7);
  for (connectorchild_t *cc : ccs) connectorchild_destroy(cc);
}

}  // namespace
