// Connector groups: the build from CONNECTORGROUP sections, the LB and FAILOVER choice over real
// connectors (dead, forced closed, held in error, full, at the soft limit), the route-name lookup,
// refreshes, the GETGROUPINFO listing and the group log.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdio.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "connector/connector.h"
#include "connector/connectorgroup.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "connector/group/group.h"
#include "message/queuetype.h"
#include "tests/config/conf_fixture.h"

namespace {

// Builds groups from configuration text and routes by name over real registered connectors, so the
// tests see the choices, message fields and log files that routing leaves behind. Tests create
// connectors with Conn() first, since a section drops members that do not exist, then call
// Groups() and Route(). A later Groups() call replaces the whole set: a group it does not name is
// no longer routed. Connectors, groups and log server are shared state, so SetUp() creates them
// and TearDown() frees them around each test.
class GroupTest : public ConfTest {
 protected:
  void SetUp() override {
    ConfTest::SetUp();
    logserver_alloc();
    connectors_init();
    connectorgroups_init();
  }
  // Reverses SetUp(): the groups go before the connectors their members refer to, and the log
  // server goes after both.
  void TearDown() override {
    connectorgroups_cleanup();
    connectors_free();
    logserver_free();
    ConfTest::TearDown();
  }

  // An outgoing connector with one idle instance (usable), or none (dead).
  connector_t *Conn(const char *name, bool alive = true) {
    connector_t *c = connector_create(name);
    c->type = 2;
    connector_add(c);
    if (alive) connector_createchild(c);
    return c;
  }
  // Build the groups of a configuration text; the result of the build.
  int Groups(const std::string &text, int test = 0) {
    dynconf3_t *conf = build(text);
    EXPECT_NE(conf, nullptr);
    return connectorgroup_create_all(conf, test);
  }
  connector_t *Route(const char *name, QE *qe = nullptr, int *err = nullptr) {
    return connector_get_routing_target(slice_from_str(name), qe, err);
  }
  // The names of n successive choices ("-" for none).
  std::vector<std::string> Choices(const char *group, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; i++) {
      connector_t *c = Route(group);
      out.emplace_back(c != nullptr ? connector_name(c) : "-");
    }
    return out;
  }
  static std::vector<std::string> Preferred(const QE *qe) {
    std::vector<std::string> out;
    const pbuf_t *list = &qe_more_ro(qe)->preferredroute;
    for (int i = 0; i < pbuf_size(list); i++)
      out.emplace_back(connector_name(static_cast<const connector_t *>(pbuf_getat(list, i))));
    return out;
  }
  // An absent option reads as "", so the tests can compare strings and take "" to mean that no
  // group chose the connector.
  static std::string Group(const QE *qe) {
    const char *g = qe_option_get(qe, OZM_KEY_GROUP);
    return g != nullptr ? g : "";
  }
  std::string LogFile(const std::string &file) {
    // The flush must come before the read, or lines still held by the log server would be missing.
    // A file that does not exist reads as an empty string, so a failed search prints an empty log.
    logserver_flush();
    std::ifstream in(dir_.path("log/" + file));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string GroupLog(const std::string &group) { return LogFile("group." + group); }
};

// A QE with an id, as the group log names it.
struct TestQE {
  // Owns the qe and frees it at the end of the scope. The id is set both as a number and as text,
  // so the two forms agree; a test then finds "message 7" in the group log for TestQE(7).
  explicit TestQE(int64_t id) : qe(qe_create()) {
    qe->id_private = id;
    snprintf(qe->id_s, sizeof qe->id_s, "%lld", (long long)id);
  }
  ~TestQE() { qe_free0(qe); }
  QE *qe;
};

// The expected orders fit a threshold that starts at the highest weight and drops by the gcd after
// each pass over the members; a member is chosen when its weight reaches it. With a:3 and b:1,
// thresholds 3 and 2 admit only a, and threshold 1 admits a and then b, giving a, a, a, b. With 2
// and 2 the gcd is 2, so each pass starts again at 2 and the members alternate. A member without a
// weight counts as 1.
TEST_F(GroupTest, LoadBalancingInterleavesByWeight) {
  struct {
    const char *members;
    std::vector<std::string> want;
    int gcd;
  } cases[] = {
      {"CONNECTOR=a:3\nCONNECTOR=b:1\n", {"a", "a", "a", "b", "a", "a", "a", "b"}, 1},
      {"CONNECTOR=a:1\nCONNECTOR=b:3\n", {"b", "b", "a", "b", "b", "b", "a", "b"}, 1},
      {"CONNECTOR=a:2\nCONNECTOR=b:2\n", {"a", "b", "a", "b"}, 2},
      {"CONNECTOR=a\nCONNECTOR=b\nCONNECTOR=c\n", {"a", "b", "c", "a"}, 1},
  };
  Conn("a");
  Conn("b");
  Conn("c");
  int n = 0;
  for (const auto &tc : cases) {
    // A new group for each case: the sequences are those of a fresh group.
    std::string name = "lb" + std::to_string(n++);
    ASSERT_EQ(Groups("CONNECTORGROUP " + name + " <\nTYPE=LB\n" + tc.members + ">\n"), 0);
    EXPECT_EQ(Choices(name.c_str(), static_cast<int>(tc.want.size())), tc.want) << tc.members;
    connectorgroup_t *g = connectorgroup_get(static_cast<int>(name.size()), name.c_str());
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->gcd, tc.gcd) << tc.members;
  }
}

TEST_F(GroupTest, FailoverSkipsDeadAndForcedClosedAndPrefersTheMembersBefore) {
  connector_t *a = Conn("A", false);  // no instance: DEAD
  connector_t *b = Conn("B");
  Conn("C");
  // B keeps its idle instance, so it is the flag alone that rules it out, whereas A is passed over
  // for having no instance.
  connector_setflags(b, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_FORCED_CLOSED);
  ASSERT_EQ(Groups("CONNECTORGROUP fo <\nCONNECTOR=A\nCONNECTOR=B\nCONNECTOR=C\n>\n"), 0);

  TestQE m(7);
  // The -1 is a marker: a later 0 shows that routing wrote the result, while a remaining -1 shows
  // that it left err alone.
  int err = -1;
  connector_t *c = Route("fo", m.qe, &err);
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(connector_name(c), "C");
  EXPECT_EQ(Preferred(m.qe), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(Group(m.qe), "fo");
  EXPECT_EQ(err, 0);

  // B comes back: the next routing of the same message starts afresh.
  connector_clearflags(b, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_FORCED_CLOSED);
  // The same message is routed again on purpose. Its list must shrink from A, B to just A, which
  // fails if routing appends to the earlier list instead of replacing it.
  EXPECT_EQ(Route("fo", m.qe, &err), b);
  EXPECT_EQ(Preferred(m.qe), (std::vector<std::string>{"A"}));
  // A comes back: first member, no preferred routes.
  connector_createchild(a);
  EXPECT_EQ(Route("fo", m.qe, &err), a);
  EXPECT_TRUE(Preferred(m.qe).empty());

  std::string log = GroupLog("fo");
  EXPECT_NE(log.find("Routing message 7 to C\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Routing message 7 to A\n"), std::string::npos) << log;
}

TEST_F(GroupTest, StateTestLooksBelowTheHoldAndForcedClosedMarks) {
  // A held member in error shows as 0x13, held and idle as 0x12: only the state decides.
  struct {
    thread_state_t state;
    bool hold;
    const char *want;
  } cases[] = {
      {ZRTTHREADSTATE_ERROR, true, "second"},
      {ZRTTHREADSTATE_ERROR, false, "second"},
      {ZRTTHREADSTATE_DEAD, true, "second"},
      {ZRTTHREADSTATE_IDLE, true, "first"},
      {ZRTTHREADSTATE_CONNECTED, true, "first"},
  };
  connector_t *first = Conn("first", false);
  // The connector is made without an instance so that this one is its only one; the state set in
  // each case then decides the connector's state alone.
  connectorchild_t *cc = connector_createchild(first);
  Conn("second");
  ASSERT_EQ(Groups("CONNECTORGROUP g <\nTYPE=FAILOVER\nCONNECTOR=first\nCONNECTOR=second\n>\n"), 0);
  for (const auto &tc : cases) {
    cc_setstate(cc, tc.state);
    // All cases share one connector and the flag persists between them, so a case without the hold
    // has to clear it explicitly.
    if (tc.hold)
      connector_setflags(first, CONNECTOR_FLAGS_WORD0, CONNECTOR_FLAG_HOLD);
    else
      connector_clearflags(first, CONNECTOR_FLAGS_WORD0, CONNECTOR_FLAG_HOLD);
    connector_t *got = Route("g");
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(connector_name(got), tc.want) << "state " << tc.state << " hold " << tc.hold;
  }
}

TEST_F(GroupTest, FullMembersArePassedOverAndAllFullFallsBackToTheFirst) {
  connector_t *a = Conn("a");
  connector_t *b = Conn("b");
  ASSERT_EQ(Groups("CONNECTORGROUP lb <\nTYPE=LB\nCONNECTOR=a\nCONNECTOR=b\n>\n"
                   "CONNECTORGROUP fo <\nCONNECTOR=a\nCONNECTOR=b\n>\n"),
            0);
  a->maxqueuesize = 0;  // an empty queue already reaches a limit of 0
  TestQE m(9);
  int err = -1;
  EXPECT_EQ(Route("fo", m.qe, &err), b);
  EXPECT_EQ(err, 0);  // a full queue was seen, but a member was found
  EXPECT_EQ(Choices("lb", 3), (std::vector<std::string>{"b", "b", "b"}));

  b->maxqueuesize = 0;
  // The message arrives with the route and group of the earlier choice of b, where a was a
  // preferred route. The fallback must replace the group name and empty that list, for "fo" first
  // and then for "lb".
  for (const char *group : {"fo", "lb"}) {
    err = -1;
    EXPECT_EQ(Route(group, m.qe, &err), a) << group;  // the first member that got past the weights
    EXPECT_EQ(Group(m.qe), group);
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(Preferred(m.qe).empty());
  }
}

TEST_F(GroupTest, NoUsableMemberGivesNoneAndLogsIt) {
  connector_t *a = Conn("a");
  ASSERT_EQ(Groups("CONNECTORGROUP g <\nCONNECTOR=a\n>\nCONNECTORGROUP empty <\nCONNECTOR=zz\n>\n"),
            0);
  // Set after the build, so the group still lists a as a member: removal has to be noticed at the
  // moment of choice. The group "empty" covers the other case, a section whose only member was
  // dropped while the build still returned 0.
  connector_setflags(a, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_REMOVED);
  TestQE m(11);
  // Leftover from an earlier routing; it must disappear even when no connector is found.
  qe_option_add(m.qe, OZM_KEY_GROUP, "old");
  int err = -1;
  EXPECT_EQ(Route("g", m.qe, &err), nullptr);
  EXPECT_EQ(Route("empty", m.qe, &err), nullptr);
  EXPECT_EQ(Group(m.qe), "");
  EXPECT_EQ(err, -1);  // untouched: no full queue was seen
  EXPECT_NE(GroupLog("g").find("Found no valid route for message 11\n"), std::string::npos);
}

TEST_F(GroupTest, ConnectorNameWinsOverAGroupUnlessTheConnectorWasRemoved) {
  connector_t *same = Conn("same");
  Conn("other");
  ASSERT_EQ(Groups("CONNECTORGROUP same <\nCONNECTOR=other\n>\n"), 0);
  TestQE m(3);
  // Called for its effect: the extra record has to exist before the next line writes through more.
  qe_more(m.qe);
  pbuf_append(&m.qe->more->preferredroute, same);
  qe_option_add(m.qe, OZM_KEY_GROUP, "old");
  EXPECT_EQ(Route("same", m.qe), same);
  EXPECT_TRUE(Preferred(m.qe).empty());  // cleared for any route name
  EXPECT_EQ(Group(m.qe), "");
  // The connector stays registered under its name, but the lookup now passes it over and reaches
  // the group of the same name, whose member is "other".
  connector_setflags(same, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_REMOVED);
  connector_t *got = Route("same", m.qe);
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ(connector_name(got), "other");
  EXPECT_EQ(Group(m.qe), "same");
  EXPECT_EQ(Route("nothing"), nullptr);
}

// Of four members only a and c remain. The weight of a is lowered before the sums are made: the
// total is 999 + 4 = 1003, and the gcd of 999 and 4 is 1, where 5000 and 4 would have given 4.
TEST_F(GroupTest, BuildSkipsBadMembersAndCapsWeights) {
  Conn("a");
  Conn("b");
  Conn("c");
  ASSERT_EQ(Groups("CONNECTORGROUP g <\nTYPE=LB\nCONNECTOR=a:5000\nCONNECTOR=b:0\n"
                   "CONNECTOR=ghost:2\nCONNECTOR=c:4\n>\n"),
            0);
  connectorgroup_t *g = find_group(slice_from_str("g"));
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->type, CONNECTORGROUP_TYPE_LB);
  EXPECT_EQ(pbuf_size(&g->items), 2);
  EXPECT_EQ(g->max_weight, 999);
  EXPECT_EQ(g->total_weight, 1003);
  EXPECT_EQ(g->gcd, 1);
  const std::string log = LogFile("general");
  for (const char *line :
       {"connectorgroup_add: connector `a' in group `g' given weight 5000, lowered to 999\n",
        "connectorgroup_add: group `g' ignores connector b as weight < 1\n",
        "connectorgroup_create_one: group `g' uses connector `ghost' which does not exist\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << log;

  ozm_oh_t oh;
  ozm_oh_init(&oh, 0);
  EXPECT_EQ(ozm_gengroupinfo(&oh), 0);
  std::string listing;
  for (int i = 0; i < ozm_oh_noptions(&oh); i++) {
    const ozm_option_t *o = ozm_oh_at(&oh, i);
    listing += std::to_string(o->key) + "=" + vbuf_notnull(&o->vbuf) + ";";
  }
  ozm_oh_destroy(&oh);
  // The order counts: the group comes first, then a with its lowered weight 999, then c with 4.
  // The dropped b and ghost must not appear.
  EXPECT_EQ(listing, "100=g;87=0;91=0;82=a;32=999;91=1;82=c;32=4;");
}

TEST_F(GroupTest, UnknownTypeFallsBackToFailoverAndFailsTheCheck) {
  Conn("a");
  const std::string cfg = "CONNECTORGROUP g <\nTYPE=ROUNDROBIN\nCONNECTOR=a\n>\n";
  EXPECT_EQ(Groups(cfg, 0), 0);
  EXPECT_NE(LogFile("general").find("ERROR    connectorgroup_create_one: connector group `g' has "
                                    "unknown type `ROUNDROBIN', default to FAILOVER\n"),
            std::string::npos);
  connectorgroup_t *g = find_group(slice_from_str("g"));
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->type, CONNECTORGROUP_TYPE_FAILOVER);
  // The same text with test set: what the real build accepts with a fallback is now an error, and
  // the group built before is no longer found.
  EXPECT_EQ(Groups(cfg, 1), -1);
  EXPECT_EQ(find_group(slice_from_str("g")), nullptr);  // a failed section leaves it absent
}

TEST_F(GroupTest, DeletedGroupIsNotRoutedButStillListed) {
  Conn("a");
  ASSERT_EQ(Groups("CONNECTORGROUP g1 <\nCONNECTOR=a\n>\nCONNECTORGROUP g2 <\nCONNECTOR=a\n>\n"),
            0);
  connectorgroup_t *g1 = find_group(slice_from_str("g1"));
  ASSERT_NE(g1, nullptr);
  ASSERT_EQ(Groups("CONNECTORGROUP g2 <\nCONNECTOR=a\n>\n"), 0);
  EXPECT_EQ(find_group(slice_from_str("g1")), nullptr);
  EXPECT_EQ(Route("g1"), nullptr);
  EXPECT_NE(Route("g2"), nullptr);

  ozm_oh_t oh;
  ozm_oh_init(&oh, 0);
  ozm_gengroupinfo(&oh);
  pbuf_t names;
  // PBUF_NOFREE: destroying the list does not free the entries collected in it.
  pbuf_init(&names, 0, 0, PBUF_NOFREE);
  EXPECT_EQ(ozm_option_getpbuf(&oh, OZM_KEY_NAME, &names), 2);
  pbuf_destroy(&names);
  ozm_oh_destroy(&oh);
  std::vector<std::string> walked;
  // The callback is a plain function pointer, so the lambda captures nothing and receives the
  // vector through arg.
  connectorgroup_foreach(
      [](const vbuf_t *name, const pbuf_t *items, void *arg) {
        static_cast<std::vector<std::string> *>(arg)->push_back(
            std::string(vbuf_notnull(name)) + ":" + std::to_string(pbuf_size(items)));
      },
      &walked);
  EXPECT_EQ(walked, (std::vector<std::string>{"g1:1", "g2:1"}));

  // Named again: the same group comes back.
  ASSERT_EQ(Groups("CONNECTORGROUP g1 <\nCONNECTOR=a\n>\n"), 0);
  // Comparing pointers shows that the record itself was kept and revived, not replaced by a new
  // one with the same name.
  EXPECT_EQ(find_group(slice_from_str("g1")), g1);
}

TEST_F(GroupTest, LoweredWeightsAfterARefreshRouteAtOnce) {
  Conn("a");
  Conn("b");
  ASSERT_EQ(Groups("CONNECTORGROUP g <\nTYPE=LB\nCONNECTOR=a:999\nCONNECTOR=b:999\n>\n"), 0);
  EXPECT_EQ(Choices("g", 3), (std::vector<std::string>{"a", "b", "a"}));
  // The cycle's threshold of 999 must not outlive the weights it came from.
  ASSERT_EQ(Groups("CONNECTORGROUP g <\nTYPE=LB\nCONNECTOR=a:1\nCONNECTOR=b:2\n>\n"), 0);
  // Fresh start with highest weight 2: threshold 2 admits only b, threshold 1 admits a and then b,
  // so b, a, b repeats.
  EXPECT_EQ(Choices("g", 6), (std::vector<std::string>{"b", "a", "b", "b", "a", "b"}));
}

// Four threads route through g while the main thread rebuilds and lists it. Each configuration has
// at least one usable member, so a null result or a nonzero err means that a router saw the group
// in an unfinished state.
TEST_F(GroupTest, ChoicesRunWhileTheGroupsAreRebuiltAndListed) {
  Conn("a");
  Conn("b");
  const std::string configs[] = {
      "CONNECTORGROUP g <\nTYPE=LB\nCONNECTOR=a:1\nCONNECTOR=b:1\n>\n",
      "CONNECTORGROUP g <\nTYPE=LB\nCONNECTOR=b:3\nCONNECTOR=a:2\nCONNECTOR=b:1\n>\n",
      "CONNECTORGROUP g <\nCONNECTOR=a\n>\n",
  };
  ASSERT_EQ(Groups(configs[0]), 0);
  std::atomic<int> misses{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> routers;
  for (int t = 0; t < 4; t++)
    routers.emplace_back([&, t] {
      // One message per thread, because routing writes the preferred routes and the group name
      // into it.
      TestQE m(t + 1);
      while (!stop.load()) {
        int err = -1;
        if (Route("g", m.qe, &err) == nullptr || err != 0) misses++;
      }
    });
  int listed = 0;
  for (int round = 0; round < 30; round++) {
    ASSERT_EQ(Groups(configs[round % 3]), 0);
    // Adds 1 for each group that has members. Only g exists, so 30 rounds must give exactly 30; an
    // empty or missing group would lower the sum.
    connectorgroup_foreach([](const vbuf_t *, const pbuf_t *items,
                              void *arg) { *static_cast<int *>(arg) += pbuf_size(items) > 0; },
                           &listed);
    ozm_oh_t oh;
    ozm_oh_init(&oh, 0);
    ozm_gengroupinfo(&oh);
    ozm_oh_destroy(&oh);
  }
  stop = true;
  for (std::thread &t : routers) t.join();
  EXPECT_EQ(misses.load(), 0);
  EXPECT_EQ(listed, 30);
}

// Whether the group's lock was free while the thread paused for the soft limit.
connectorgroup_t *g_paused_group = nullptr;
// Globals, because the pause hook takes no argument through which a test could pass its state.
int g_pauses = 0;
int g_lock_free_at_pause = 0;

void RecordPause() {
  g_pauses++;
  // Tries the lock instead of waiting for it: if the routing thread paused while holding it, a
  // blocking call could hang the test, whereas this just leaves the count behind g_pauses.
  if (pthread_mutex_trylock(&g_paused_group->lock.mutex) == 0) {
    g_lock_free_at_pause++;
    pthread_mutex_unlock(&g_paused_group->lock.mutex);
  }
}

TEST_F(GroupTest, SoftLimitSlowsTheThreadDownOutsideTheGroupLock) {
  connector_t *a = Conn("a");
  ASSERT_EQ(Groups("CONNECTORGROUP g <\nCONNECTOR=a\n>\n"), 0);
  g_paused_group = find_group(slice_from_str("g"));
  ASSERT_NE(g_paused_group, nullptr);
  g_pauses = g_lock_free_at_pause = 0;
  connector_set_queue_pause(RecordPause);
  EXPECT_EQ(Route("g"), a);
  EXPECT_EQ(g_pauses, 0);
  // An empty queue already reaches a soft limit of 0, so the next routing must pause exactly once;
  // the routing before it, without this limit, did not pause.
  a->maxqueuesize_soft = 0;
  int err = -1;
  EXPECT_EQ(Route("g", nullptr, &err), a);  // still chosen: the soft limit only slows down
  EXPECT_EQ(err, 0);
  EXPECT_EQ(g_pauses, 1);
  EXPECT_EQ(g_lock_free_at_pause, 1);
  // The hook outlives the test unless it is removed, and a later pause would then use
  // g_paused_group after TearDown() has cleaned up the groups.
  connector_set_queue_pause(nullptr);
}

}  // namespace
