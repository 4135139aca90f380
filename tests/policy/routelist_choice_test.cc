// The connector choice of route targets (failover, load balancing, the preferred-route list, full
// queues, fallbacks, groups) and applying a target's settings to a message.
#include <gtest/gtest.h>

#include <pthread.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/url.h"
#include "base/vbuftype.h"
#include "message/ozm.h"
#include "message/queuetype.h"
#include "policy/routelist.h"
#include "policy/routelisttype.h"

namespace {

// Stand-ins for connectors: what the framework's hooks report for each.
struct FakeConnector {
  const char *name;
  bool usable = true;   // by state: not forced closed, not ERROR or DEAD
  bool removed = false;
  int limit = ROUTETARGET_QUEUE_ROOM;
};

FakeConnector fakes[3] = {{"a"}, {"b"}, {"c"}};
routetarget_t *locked_target = nullptr;  // the target whose lock the pause checks
int pauses = 0;
int pauses_under_lock = 0;
int group_calls = 0;

FakeConnector *fake(const connector_t *c) {
  return reinterpret_cast<FakeConnector *>(const_cast<connector_t *>(c));
}
connector_t *as_connector(FakeConnector *f) { return reinterpret_cast<connector_t *>(f); }

const routetarget_names_t kHooks = {
    nullptr,
    nullptr,
    [](const connector_t *c) { return slice_from_str(fake(c)->name); },
    [](connectorgroup_t *, QE *, int *err) -> connector_t * {
      group_calls++;
      if (err != nullptr) *err = 17;
      return nullptr;
    },
    [](const connector_t *c) { return fake(c)->removed ? 1 : 0; },
    [](connector_t *c) { return fake(c)->usable && !fake(c)->removed ? 1 : 0; },
    [](connector_t *c, time_t *) { return fake(c)->limit; },
    [] {
      pauses++;
      if (locked_target != nullptr) {
        if (pthread_mutex_trylock(&locked_target->lock.mutex) != 0)
          pauses_under_lock++;
        else
          pthread_mutex_unlock(&locked_target->lock.mutex);
      }
    },
};

class RouteChoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (FakeConnector &f : fakes) f = FakeConnector{f.name};
    pauses = pauses_under_lock = group_calls = 0;
    routetarget_set_names(&kHooks);
    qe = qe_create();
  }
  void TearDown() override {
    qe_free0(qe);
    for (routetarget_t *t : targets) routetarget_free(t);
    locked_target = nullptr;
    routetarget_set_names(nullptr);
  }
  // A target over the named stand-ins ("ab": a then b).
  routetarget_t *target(const char *names, int lb) {
    routetarget_t *t = routetarget_create();
    for (const char *p = names; *p != '\0'; p++) pbuf_append(&t->outs, as_connector(&fakes[*p - 'a']));
    t->lb = lb;
    t->indexlastout = -1;
    targets.push_back(t);
    return t;
  }
  std::string choose(routetarget_t *t, int *err) {
    connector_t *c = rle_getnext(nullptr, t, qe, err);
    return c != nullptr ? fake(c)->name : "-";
  }
  std::string preferred() const {
    std::string out;
    if (qe->more == nullptr) return out;
    for (int i = 0; i < pbuf_size(&qe->more->preferredroute); i++)
      out += fake(static_cast<connector_t *>(pbuf_getat(&qe->more->preferredroute, i)))->name;
    return out;
  }

  QE *qe = nullptr;
  std::vector<routetarget_t *> targets;
};

}  // namespace

// One choice per case, from a fresh target: what is chosen, the error, the preferred routes.
TEST_F(RouteChoiceTest, ChoiceByStateAndQueue) {
  struct Case {
    const char *what;
    const char *list;
    int lb;
    bool a_usable, b_usable, a_removed;
    int a_limit, b_limit;
    const char *chosen;
    int err;
    const char *preferred;
  } cases[] = {
      {"failover takes a usable first", "ab", 0, true, true, false, 0, 0, "a", 0, ""},
      {"a dead: b, and a preferred", "ab", 0, false, true, false, 0, 0, "b", 0, "a"},
      {"a full: b, and a preferred", "ab", 0, true, true, false, 1, 0, "b", 0, "a"},
      {"a at the soft limit is still chosen", "ab", 0, true, true, false, 2, 0, "a", 0, ""},
      {"both full: none with 17", "ab", 0, true, true, false, 1, 1, "-", 17, ""},
      {"both full under LB: 17", "ab", 1, true, true, false, 1, 1, "-", 17, ""},
      {"a dead, b forced closed: a", "ab", 0, false, false, false, 0, 0, "a", 0, ""},
      {"one full, one dead: 17", "ab", 0, true, false, false, 1, 0, "-", 17, ""},
      {"none usable, first removed: none", "ab", 0, false, false, true, 0, 0, "-", 0, ""},
      {"LB does not fill the preferred list", "ab", 1, false, true, false, 0, 0, "b", 0, ""},
      {"empty target: none", "", 0, true, true, false, 0, 0, "-", 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (FakeConnector &f : fakes) f = FakeConnector{f.name};
    qe_free0(qe);
    qe = qe_create();
    fakes[0].usable = c.a_usable;
    fakes[0].removed = c.a_removed;
    fakes[0].limit = c.a_limit;
    fakes[1].usable = c.b_usable;
    fakes[1].limit = c.b_limit;
    // A preferred route left from an earlier choice never survives a new one.
    pbuf_append(&qe_more(qe)->preferredroute, as_connector(&fakes[2]));
    int err = 0;
    EXPECT_EQ(choose(target(c.list, c.lb), &err), c.chosen);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(preferred(), c.list[0] != '\0' ? c.preferred : "c");
  }
}

TEST_F(RouteChoiceTest, LoadBalancingTakesTurnsAndSkipsUnusable) {
  routetarget_t *t = target("abc", 1);
  std::string seq;
  for (int i = 0; i < 4; i++) seq += choose(t, nullptr);
  fakes[1].usable = false;
  for (int i = 0; i < 4; i++) seq += choose(t, nullptr);
  EXPECT_EQ(seq, "abca" "caca");

  // After a choice that found every queue full the start still moves on within the list.
  fakes[1].usable = true;
  for (FakeConnector &f : fakes) f.limit = ROUTETARGET_QUEUE_FULL;
  int err = 0;
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(choose(t, &err), "-");
    EXPECT_GE(t->indexlastout, 0);
    EXPECT_LT(t->indexlastout, 3);
  }
  EXPECT_EQ(err, 17);
  for (FakeConnector &f : fakes) f.limit = ROUTETARGET_QUEUE_ROOM;
  seq.clear();
  for (int i = 0; i < 3; i++) seq += choose(t, nullptr);
  EXPECT_EQ(seq.size(), 3u);
  EXPECT_NE(seq.find('a'), std::string::npos);
  EXPECT_NE(seq.find('b'), std::string::npos);
  EXPECT_NE(seq.find('c'), std::string::npos);
}

// Choices from many threads at once share the turns exactly: the target's lock serialises them.
TEST_F(RouteChoiceTest, ConcurrentLoadBalancingSharesTurnsExactly) {
  routetarget_t *t = target("abc", 1);
  constexpr int kThreads = 6, kEach = 3000;
  std::atomic<int> counts[3] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++)
    threads.emplace_back([&] {
      for (int k = 0; k < kEach; k++) {
        connector_t *c = rle_getnext(nullptr, t, nullptr, nullptr);
        if (c != nullptr) counts[fake(c) - fakes]++;
      }
    });
  for (std::thread &th : threads) th.join();
  for (const std::atomic<int> &n : counts) EXPECT_EQ(n.load(), kThreads * kEach / 3);
}

TEST_F(RouteChoiceTest, SoftLimitPausesOnlyAfterTheTargetLockIsReleased) {
  routetarget_t *t = target("ab", 0);
  locked_target = t;
  fakes[0].limit = ROUTETARGET_QUEUE_SLOW_DOWN;
  EXPECT_EQ(choose(t, nullptr), "a");
  EXPECT_EQ(pauses, 1);
  EXPECT_EQ(pauses_under_lock, 0);
  fakes[0].limit = ROUTETARGET_QUEUE_ROOM;
  EXPECT_EQ(choose(t, nullptr), "a");
  EXPECT_EQ(pauses, 1);
}

TEST_F(RouteChoiceTest, GroupTargetLeavesTheChoiceToTheGroup) {
  routetarget_t *t = target("", 0);
  t->group = reinterpret_cast<connectorgroup_t *>(&fakes[2]);
  int err = 0;
  EXPECT_EQ(choose(t, &err), "-");
  EXPECT_EQ(group_calls, 1);
  EXPECT_EQ(err, 17);
}

TEST_F(RouteChoiceTest, WithoutHooksTheFirstConnectorIsChosen) {
  routetarget_set_names(nullptr);
  routetarget_t *t = target("ab", 1);
  EXPECT_EQ(choose(t, nullptr), "a");
  EXPECT_EQ(choose(t, nullptr), "b");
  t->group = reinterpret_cast<connectorgroup_t *>(&fakes[2]);
  EXPECT_EQ(choose(t, nullptr), "-");
}

TEST(RouteApplyTarget, SetsUserUrlPluginArgAndReplacesSetOptions) {
  routetarget_t *t = routetarget_create();
  vbuf_set_slice(&t->username, slice_from_str("routed-user"));
  vbuf_set_slice(&t->pluginarg, slice_from_str("arg=1"));
  t->url = url_create("http://user:secret@127.0.0.1:8080/path");
  pbuf_append(&t->options, ozm_option_create_string(OZM_KEY_MCC, "x", 1));
  pbuf_append(&t->options, ozm_option_create_string(OZM_KEY_MCC, "y", 1));
  pbuf_append(&t->options, ozm_option_create_string(5121, "tlv", 3));

  QE *qe = qe_create();
  qe_option_add(qe, OZM_KEY_XUSERNAME, "sender");
  qe_option_add(qe, OZM_KEY_PLUGINARG, "old");
  qe_option_add(qe, OZM_KEY_MCC, "old");
  qe_more(qe)->url = url_create("http://127.0.0.1:1/");  // replaced and freed
  routelist_apply_target(nullptr, qe, t);

  EXPECT_STREQ(qe_option_get(qe, OZM_KEY_XUSERNAME), "routed-user");
  EXPECT_STREQ(qe_option_get(qe, OZM_KEY_PLUGINARG), "arg=1");
  ASSERT_NE(qe->more->url, nullptr);
  EXPECT_NE(qe->more->url, t->url);
  EXPECT_STREQ(vbuf_notnull(&qe->more->url->host), "127.0.0.1");
  EXPECT_STREQ(vbuf_notnull(&qe->more->url->port), "8080");
  EXPECT_STREQ(vbuf_notnull(&qe->more->url->password), "secret");
  std::vector<std::string> mccs;
  for (int i = 0; i < pbuf_size(&qe->oh.options); i++) {
    auto *o = static_cast<const ozm_option_t *>(pbuf_getat(&qe->oh.options, i));
    if (o->key == OZM_KEY_MCC && !(o->flags & 1)) mccs.emplace_back(vbuf_notnull(&o->vbuf));
  }
  EXPECT_EQ(mccs, (std::vector<std::string>{"x", "y"}));
  EXPECT_STREQ(qe_option_get(qe, 5121), "tlv");

  // The line keeps its URL for the next message; a message's copy outlives the line.
  url_free(t->url);
  t->url = nullptr;
  routetarget_free(t);
  EXPECT_STREQ(vbuf_notnull(&qe->more->url->path), "/path");
  qe_free0(qe);
}

TEST(RouteApplyTarget, EmptySettingsLeaveTheMessageAlone) {
  routetarget_t *t = routetarget_create();
  QE *qe = qe_create();
  qe_option_add(qe, OZM_KEY_XUSERNAME, "sender");
  qe_option_add(qe, OZM_KEY_PLUGINARG, "kept");
  routelist_apply_target(nullptr, qe, t);
  routelist_apply_target(nullptr, nullptr, t);
  routelist_apply_target(nullptr, qe, nullptr);
  EXPECT_STREQ(qe_option_get(qe, OZM_KEY_XUSERNAME), "sender");
  EXPECT_STREQ(qe_option_get(qe, OZM_KEY_PLUGINARG), "kept");
  EXPECT_TRUE(qe->more == nullptr || qe->more->url == nullptr);
  routetarget_free(t);
  qe_free0(qe);
}
