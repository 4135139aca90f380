// The selection index of the queue lists: every case is run on an indexed list and on a plain
// ordered list, which the selection walks in queue order, and both must give the expected
// entries and wake-up time; a held entry becomes selectable when its time comes; a random mix of
// inserts, selections, extractions and walks gives the same results on both kinds of list and
// keeps the index consistent.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/time.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/list.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "connector/queue/index.h"
#include "connector/queue/queue.h"
#include "connector/queue/select.h"
#include "connector/session/sessions.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "policy/accesstype.h"
#include "services/proxy.h"
#include "tests/connector/connectors_fixture.h"
#include "tests/support/accessuser_fixture.h"

namespace {

constexpr const char *kConfig =
    "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=3\nADDRESS=127.0.0.1:2775\n>\n"
    "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n>\n";

struct timeval Plus(const struct timeval &t, long usecs) {
  long total = t.tv_usec + usecs;
  struct timeval r = {t.tv_sec + total / 1000000, total % 1000000};
  if (r.tv_usec < 0) {
    r.tv_usec += 1000000;
    r.tv_sec -= 1;
  }
  return r;
}
bool Same(const struct timeval &a, const struct timeval &b) {
  return a.tv_sec == b.tv_sec && a.tv_usec == b.tv_usec;
}

// One entry of a case: its label, queue priority, hold time (seconds from the case's clock),
// pin, XCLIENT, REMOTEIP_OUT and delivery time (seconds from the clock; 0: none).
struct Shape {
  const char *label;
  int prio = 3;
  int hold = -10;
  int instance = -1;
  const char *xclient = "";
  const char *dlrip = "";
  int deltime = 0;
};

class SelectIndex : public ConnectorsTest {
 protected:
  void SetUp() override {
    ConnectorsTest::SetUp();
    ASSERT_EQ(Create(kConfig), 0);
    for (const char *name : {"in", "out"}) {
      connector_t *c = Conn(name);
      ASSERT_NE(c, nullptr);
      connector_set_loglevels(c, XLOG_WARNING, XLOG_WARNING);
      for (int i = 0; i < c->instances; i++) ASSERT_NE(connector_createchild(c), nullptr);
    }
    clock_ = Now();
  }
  void TearDown() override {
    for (int i = 0; i < 3; i++) {
      connectorchild_t *cc = Cc("in", i);
      if (sessions_[i]) cc_remove_session(cc);
      accessuser_free(cc->au);
      cc->au = nullptr;
    }
    FreeQueuedMessages("out");
    ConnectorsTest::TearDown();
  }
  static struct timeval Now() {
    multitime_t now;
    connector_selection_now(&now);
    return now.wall;
  }
  // Log instance n of "in" in as user with client and peer address, as a session of the user.
  void Login(int n, const char *user, const char *client, const char *ip) {
    connectorchild_t *cc = Cc("in", n);
    if (sessions_[n]) cc_remove_session(cc);
    accessuser_free(cc->au);
    cc->au = test_accessuser(user);
    vbuf_append(&cc->au->client, client);
    connector_set_username(cc, user);
    vbuf_init(&cc->remoteip_buf);
    vbuf_append(&cc->remoteip_buf, ip);
    cc->remoteip = cc->remoteip_buf.ptr;
    cc_add_session(cc);
    sessions_[n] = true;
  }
  QE *Make(const Shape &s, int64_t id) const {
    QE *qe = qe_create();
    qe->id_private = id;
    snprintf(qe->id_s, sizeof(qe->id_s), "%lld", static_cast<long long>(id));
    qe_option_replaceint(qe, OZM_KEY_QPRIORITY, s.prio);
    qe->holduntil = Plus(clock_, s.hold * 1000000L);
    qe->instance = s.instance;
    if (s.instance >= 0) qe_option_replaceint(qe, OZM_KEY_INSTANCE, s.instance);
    if (*s.xclient) qe_option_add(qe, OZM_KEY_XCLIENT, s.xclient);
    if (*s.dlrip) qe_option_add(qe, OZM_KEY_REMOTEIP_OUT, s.dlrip);
    if (s.deltime != 0) qe->deltime = clock_.tv_sec + s.deltime;
    return qe;
  }
  static void Drain(list_t *list) {
    while (QE *qe = static_cast<QE *>(list_extractfirst(list))) qe_free(qe);
  }

  struct timeval clock_ = {0, 0};
  bool sessions_[3] = {false, false, false};
};

// The selection by one instance of "in" over a queue of labelled entries: what it takes, in
// order, and the wake-up time after its first and after its last selection.
TEST_F(SelectIndex, OutcomeTable) {
  struct Case {
    const char *what;
    std::vector<Shape> entries;
    int instance;
    const char *client, *ip;
    int flags;
    std::vector<std::string> taken;
    const char *first_next, *last_next;  // label whose hold time is reported; null: none
    std::function<void(connectorchild_t *)> setup;
    int at = 0;  // the selection's clock, seconds from the case's
  } cases[] = {
      {"queue order over priorities and pins",
       {{"a"}, {"b", 3, -9, 1}, {"c", 1, -1}, {"d", 3, -5, 0}},
       0, "", "", 0, {"c", "a", "d"}, nullptr, nullptr, nullptr},
      {"held entries skipped; the earliest hold is reported, also one it may not take",
       {{"a", 3, 50}, {"b", 3, 20, 1}, {"c"}},
       0, "", "", 0, {"c"}, nullptr, "b", nullptr},
      {"a held entry of a higher priority is ahead of the one taken",
       {{"h", 1, 30}, {"i", 2, 40, 1}, {"r", 3, -1}},
       0, "", "", 0, {"r"}, "h", "h", nullptr},
      {"an entry whose time comes just after the selection's clock",
       {{"e", 3, 1}},
       0, "", "", 0, {}, "e", "e", nullptr},
      {"an entry already due by the clock it was put with, not by the selection's",
       {{"e", 3, -1}, {"f", 3, -6}},
       0, "", "", 0, {"f"}, nullptr, "e", nullptr, -5},
      {"receipts only to their session's address",
       {{"x", 3, -30, -1, "", "10.0.0.2"}, {"y", 3, -20, -1, "", "10.0.0.1"},
        {"z", 3, -10, -1, "", "10.0.0.9"}},
       0, "", "10.0.0.1", 0, {"y", "z"}, nullptr, nullptr, nullptr},
      {"no peer address: every receipt",
       {{"x", 3, -30, -1, "", "10.0.0.2"}, {"y", 3, -20, -1, "", "10.0.0.1"}},
       0, "", "", 0, {"x", "y"}, nullptr, nullptr, nullptr},
      {"XCLIENT to its client only",
       {{"c1", 3, -30, -1, "c1"}, {"none", 3, -20}, {"c2", 3, -10, -1, "c2"}},
       0, "c1", "", 0, {"c1"}, nullptr, nullptr, nullptr},
      {"no client: entries without XCLIENT only",
       {{"c1", 3, -30, -1, "c1"}, {"none", 3, -20}},
       0, "", "", 0, {"none"}, nullptr, nullptr, nullptr},
      {"proxying instance: its pinned entries only",
       {{"free", 3, -30}, {"mine", 3, -20, 0}, {"other", 3, -10, 2}},
       0, "", "", 0, {"mine"}, nullptr, nullptr,
       [](connectorchild_t *cc) { cc_setproxystate(cc, PROXY_STATE_CONNECTED); }},
      {"delivery times honoured, not reported",
       {{"later", 3, -30, -1, "", "", 60}, {"due", 3, -20, -1, "", "", -1}, {"plain"}},
       0, "", "", QE_MATCH_DELTIME, {"due", "plain"}, nullptr, nullptr, nullptr},
      {"delivery times ignored without the flag",
       {{"later", 3, -30, -1, "", "", 60}, {"plain"}},
       0, "", "", 0, {"later", "plain"}, nullptr, nullptr, nullptr},
      {"emptying the queue regardless of holds",
       {{"held", 1, 30}, {"ready", 3, -1}},
       0, "", "", QE_MATCH_IGNORE_HOLD, {"held", "ready"}, nullptr, nullptr, nullptr},
  };
  for (const Case &k : cases) {
    for (bool indexed : {true, false}) {
      SCOPED_TRACE(std::string(k.what) + (indexed ? " (indexed)" : " (walked)"));
      Login(1, "alice", "", "10.0.0.2");  // the user's other session
      Login(k.instance, "alice", k.client, k.ip);
      connectorchild_t *cc = Cc("in", k.instance);
      if (k.setup) k.setup(cc);
      list_t *list = indexed ? connector_queue_list_create()
                             : list_create(LISTTYPE_AVL_VELBRIN, connector_queue_compare, nullptr);
      std::map<int64_t, std::string> labels;
      std::map<std::string, struct timeval> holds;
      int64_t id = 0;
      for (const Shape &s : k.entries) {
        QE *qe = Make(s, ++id);
        labels[id] = s.label;
        holds[s.label] = qe->holduntil;
        list_insert(list, qe);
      }
      const struct timeval unset = Plus(clock_, 1000000000L);
      const struct timeval at = Plus(clock_, k.at * 1000000L);
      std::vector<std::string> taken;
      struct timeval first = unset, next = unset;
      for (int round = 0;; round++) {
        next = unset;
        QE *qe = connector_getidleqe(cc, list, &at, k.flags | QE_MATCH_NO_SERVICE, &next);
        if (round == 0) first = next;
        if (qe == nullptr) break;
        taken.push_back(labels[qe->id_private]);
        qe_free(qe);
      }
      EXPECT_EQ(taken, k.taken);
      EXPECT_TRUE(Same(first, k.first_next ? holds[k.first_next] : unset)) << first.tv_sec;
      EXPECT_TRUE(Same(next, k.last_next ? holds[k.last_next] : unset)) << next.tv_sec;
      if (indexed) {
        EXPECT_EQ(connector_queue_index_check(list, nullptr), 0);
      }
      Drain(list);
      kivlist_free(list);
      cc_setproxystate(cc, PROXY_STATE_FREE);
    }
  }
}

// On a connector's own list: a held entry is passed over, with its time as the wake-up, until
// its time comes; then it goes first by its priority.
TEST_F(SelectIndex, HeldEntryBecomesSelectableWhenItsTimeComes) {
  connectorchild_t *cc = Cc("out", 0);
  connectorchild_t *dummy = connector_getdummychild(Conn("out"));
  QE *held = Make({"held", 1, 2}, 1);
  const struct timeval due = held->holduntil;
  ASSERT_EQ(connector_add_to_list(dummy, held, nullptr, 0, 0), 0);
  ASSERT_EQ(connector_add_to_list(dummy, Make({"a"}, 2), nullptr, 0, 0), 0);
  ASSERT_EQ(connector_add_to_list(dummy, Make({"b"}, 3), nullptr, 0, 0), 0);
  list_t *list = connector_getqueue_for(Conn("out"), 0, nullptr, nullptr);
  connector_queue_index_stats_t stats;
  ASSERT_EQ(connector_queue_index_check(list, &stats), 0);
  EXPECT_EQ(stats.held, 1);
  EXPECT_EQ(stats.ready, 2);

  auto take = [&](const struct timeval &at, struct timeval *next) {
    multitime_t now;
    connector_selection_now(&now);
    now.wall = at;
    QE *qe = connector_getqeorwait(cc, QE_MATCH_NO_SERVICE, nullptr, &now, nullptr, next);
    const int64_t id = qe != nullptr ? qe->id_private : 0;
    qe_free(qe);
    return id;
  };
  struct timeval next = Plus(clock_, 60000000);
  EXPECT_EQ(take(clock_, &next), 2);
  EXPECT_TRUE(Same(next, due));  // the held entry of priority 1 is ahead of the one taken
  EXPECT_EQ(take(Plus(due, -1), &next), 3);  // a microsecond early: passed over
  next = Plus(clock_, 60000000);
  EXPECT_EQ(take(Plus(due, -1), &next), 0);
  EXPECT_TRUE(Same(next, due));
  ASSERT_EQ(connector_queue_index_check(list, &stats), 0);
  EXPECT_EQ(stats.held, 1);
  ASSERT_EQ(connector_add_to_list(dummy, Make({"c"}, 4), nullptr, 0, 0), 0);
  EXPECT_EQ(take(due, &next), 1);  // its time: before c, by its priority
  EXPECT_EQ(take(due, &next), 4);
  ASSERT_EQ(connector_queue_index_check(list, &stats), 0);
  EXPECT_EQ(stats.held + stats.ready + stats.aside, 0);
}

// A random mix of operations on an indexed and on a plain list holding the same entries: the
// same entries taken by the same selections (with the same wake-up times), the same found and
// moved by predicates, the same order in a walk; the index consistent after every step.
TEST_F(SelectIndex, SameResultsAsTheWalk) {
  Login(0, "alice", "", "10.0.0.1");
  Login(1, "alice", "c1", "10.0.0.2");
  list_t *ix = connector_queue_list_create();
  list_t *plain = list_create(LISTTYPE_AVL_VELBRIN, connector_queue_compare, nullptr);
  std::mt19937 rng(34);
  auto pick = [&rng](int n) { return static_cast<int>(rng() % n); };
  const char *ips[] = {"", "", "10.0.0.1", "10.0.0.2", "10.0.0.9"};
  const char *clients[] = {"", "", "c1"};
  int64_t id = 0;
  struct timeval clock = clock_;
  auto ids = [](list_t *list) {
    std::vector<int64_t> out;
    list_foreach(
        list, [](void *item, void *arg) {
          static_cast<std::vector<int64_t> *>(arg)->push_back(static_cast<QE *>(item)->id_private);
        },
        &out);
    return out;
  };
  for (int step = 0; step < 3000; step++) {
    SCOPED_TRACE(step);
    const int op = pick(10);
    if (op < 5) {
      clock_ = clock;
      Shape s{"", 1 + pick(3), pick(11) - 5, pick(4) - 2, clients[pick(3)], ips[pick(5)],
             pick(4) == 0 ? pick(7) - 3 : 0};
      ++id;
      list_insert(ix, Make(s, id));
      list_insert(plain, Make(s, id));
    } else if (op < 8) {
      clock = Plus(clock, pick(1500000));
      connectorchild_t *cc = Cc("in", pick(3));
      const int flags = QE_MATCH_NO_SERVICE | (pick(3) == 0 ? QE_MATCH_DELTIME : 0) |
                        (pick(20) == 0 ? QE_MATCH_IGNORE_HOLD : 0);
      struct timeval n1 = Plus(clock, 1000000), n2 = n1;
      QE *a = connector_getidleqe(cc, ix, &clock, flags, &n1);
      QE *b = connector_getidleqe(cc, plain, &clock, flags, &n2);
      ASSERT_EQ(a != nullptr, b != nullptr);
      if (a != nullptr) {
        EXPECT_EQ(a->id_private, b->id_private);
      }
      EXPECT_TRUE(Same(n1, n2));
      qe_free(a);
      qe_free(b);
    } else if (op == 8) {
      const int64_t k = pick(7);
      auto by_id = [](void *item, const void *arg) {
        return static_cast<int>(static_cast<QE *>(item)->id_private % 7 ==
                                *static_cast<const int64_t *>(arg));
      };
      QE *a = static_cast<QE *>(list_extractbyfunc(ix, by_id, &k));
      QE *b = static_cast<QE *>(list_extractbyfunc(plain, by_id, &k));
      ASSERT_EQ(a != nullptr, b != nullptr);
      if (a != nullptr) {
        EXPECT_EQ(a->id_private, b->id_private);
      }
      qe_free(a);
      qe_free(b);
    } else {
      int64_t k = pick(11);
      auto by_id = [](void *item, void *arg) {
        return static_cast<int>(static_cast<QE *>(item)->id_private % 11 ==
                                *static_cast<int64_t *>(arg));
      };
      pbuf_t a, b;
      pbuf_init(&a, 8, 8, PBUF_NOFREE);
      pbuf_init(&b, 8, 8, PBUF_NOFREE);
      list_extract_to_pbuf(ix, by_id, &k, &a);
      list_extract_to_pbuf(plain, by_id, &k, &b);
      ASSERT_EQ(pbuf_size(&a), pbuf_size(&b));
      for (int i = 0; i < pbuf_size(&a); i++) {
        EXPECT_EQ(static_cast<QE *>(pbuf_getat(&a, i))->id_private,
                  static_cast<QE *>(pbuf_getat(&b, i))->id_private);
        qe_free(static_cast<QE *>(pbuf_getat(&a, i)));
        qe_free(static_cast<QE *>(pbuf_getat(&b, i)));
      }
      pbuf_destroy(&a);
      pbuf_destroy(&b);
    }
    ASSERT_EQ(list_size(ix), list_size(plain));
    ASSERT_EQ(connector_queue_index_check(ix, nullptr), 0);
    if (step % 100 == 0) {
      ASSERT_EQ(ids(ix), ids(plain));
    }
  }
  EXPECT_EQ(ids(ix), ids(plain));
  Drain(ix);
  Drain(plain);
  kivlist_free(ix);
  kivlist_free(plain);
}

}  // namespace
