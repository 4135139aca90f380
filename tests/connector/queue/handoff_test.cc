// The hand-off into the connector queues on connectors built from server.cfg with the LevelDB
// store: its codes (1, 7, 11, 20) and orphans, the side effects that follow only a successful save
// (event, route-log row, COPY_TO, delivery report, SMSC id), EXTRA_DESTADDR, the queue key of each
// entry, the order of a list, MAXQUEUESIZE, the completion form through the group commit, and a
// re-queue that cannot be saved.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/list.h"
#include "base/log/repeat.h"
#include "base/tree.h"
#include "connector/connector.h"
#include "connector/connectorgroup.h"
#include "connector/core/core.h"
#include "connector/group/group.h"
#include "connector/queue/queue.h"
#include "connector/receive/seams.h"
#include "message/store/qe-db.h"
#include "message/store/qe_commit.h"
#include "message/option/qeops.h"
#include "policy/routelist.h"
#include "services/dlr.h"
#include "services/kwstore.h"
#include "services/orphans.h"
#include "services/proxy.h"
#include "tests/connector/connectors_fixture.h"
#include "tests/connector/queue_fixture.h"

namespace {

// What the doubles below saw.
struct RouteRow {
  std::string id;
  int status;
  std::string target;
  int withbody, withoptions;
};
struct Seen {
  std::vector<RouteRow> routelog;
  std::vector<std::pair<std::string, int>> dlr;  // id, remembered DLR value
  std::vector<std::string> kwstore;
};
Seen g_seen;
std::mutex g_seen_mu;  // the doubles run on the producers' threads and the commit's completions

}  // namespace

// Doubles of the services the hand-off calls.
void routelog_add(QE *qe, int status, const char *outconnector, int withbody, int withoptions) {
  std::lock_guard<std::mutex> g(g_seen_mu);
  g_seen.routelog.push_back(
      {qe_id_s(qe), status, outconnector != nullptr ? outconnector : "(none)", withbody, withoptions});
}
void dlr_add(connectorchild_t *, QE *qe, dlrvalue_t value) {
  std::lock_guard<std::mutex> g(g_seen_mu);
  g_seen.dlr.emplace_back(qe_id_s(qe), value);
}
int kwstore_add(connectorchild_t *, QE *qe, const vbuf_t *, const vbuf_t *, slice_t) {
  std::lock_guard<std::mutex> g(g_seen_mu);
  g_seen.kwstore.push_back(qe_id_s(qe));
  return 0;
}

namespace {

constexpr const char *kConnectors =
    "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n"
    "ENABLE_MESSAGEBODY=1\nENABLE_MESSAGEOPTION=0\n>\n"
    "CONNECTOR other <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n>\n"
    "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:2775\n>\n";

class Handoff : public QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    g_seen = Seen();
  }
  void TearDown() override {
    connectorgroups_cleanup();
    QueueTest::TearDown();
  }
  // Connectors from server.cfg: general keys, then the connectors, then extra sections.
  void Configure(const std::string &general, const std::string &extra = "") {
    ASSERT_EQ(Create(general + kConnectors + extra), 0);
    connector_install_hooks();  // the store names a record's connector through them
    out_ = QueueConnector("out");
    in_ = QueueConnector("in");
    cc_ = Instance("in");
    Instance("out");
  }
  // Whether the connector's event log has the RECEIVE event of that id with that status.
  bool Received(const std::string &connector, const std::string &id, int status) const {
    std::istringstream lines(EventLog(connector));
    const std::string mark = status == OZM_STATUS_ORPHANED ? "RECEIVE ERR (orphaned," : "RECEIVE ERR (";
    const std::string want = "info=\"" + std::to_string(status) + "\") 001:" + id + " ";
    for (std::string line; std::getline(lines, line);)
      if (line.find(mark + want) != std::string::npos) return true;
    return false;
  }
  static QE *Message(const char *dest, const char *xuser = nullptr) {
    QE *qe = QueueMessage(dest, xuser);
    qe_option_add(qe, OZM_KEY_SOURCEADDR, "4900");
    return qe;
  }
  static list_t *List(connector_t *c, const char *user) { return QueueList(c, user, 0); }
  // The first queued entry of the connector's list " " (still queued).
  static QE *Front(connector_t *c) {
    QE *front = nullptr;
    list_foreach(
        List(c, " "),
        [](void *qe, void *arg) {
          QE **f = static_cast<QE **>(arg);
          if (*f == nullptr) *f = static_cast<QE *>(qe);
        },
        &front);
    return front;
  }

  connector_t *out_ = nullptr;
  connector_t *in_ = nullptr;
  connectorchild_t *cc_ = nullptr;
};

// ---- codes and orphans ----

TEST_F(Handoff, RoutedMessageIsStoredUnderItsConnectorAndQueuedWithItsRows) {
  Configure("PERSISTFILES=1\n");
  qeid_t id{};
  QE *qe = Message("491");
  qe->wants_dlr = 1;
  ASSERT_EQ(connector_addqe_and_log(cc_, out_, qe, 0, &id), 0);
  EXPECT_EQ(QueueIds(List(out_, " ")), std::vector<std::string>{id.s});
  ASSERT_EQ(StoredRecords().size(), 1u);
  EXPECT_EQ(StoredRecords()[0].id, id.s);
  EXPECT_EQ(StoredRecords()[0].connector, "out");
  ASSERT_EQ(g_seen.routelog.size(), 1u);
  EXPECT_EQ(g_seen.routelog[0].status, OZM_STATUS_QUEUED);
  EXPECT_EQ(g_seen.routelog[0].target, "out");
  EXPECT_EQ(g_seen.routelog[0].withbody, 1);  // ENABLE_MESSAGEBODY of the target
  EXPECT_EQ(g_seen.routelog[0].withoptions, 0);
  EXPECT_EQ(g_seen.dlr, (std::vector<std::pair<std::string, int>>{{id.s, 1}}));
  EXPECT_TRUE(Received("in", id.s, OZM_STATUS_QUEUED));
}

TEST_F(Handoff, EventFlagsSuppressTheEventAndRouteLog) {
  struct Case {
    int flags;
    bool event, routelog;
  } cases[] = {{0, true, true},
               {CONNECTOR_ADDQE_NOROUTELOG, true, false},
               {CONNECTOR_ADDQE_NOLOG, false, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.flags);
    TearDown();
    SetUp();
    Configure("PERSISTFILES=0\n");
    qeid_t id{};
    ASSERT_EQ(connector_addqe_and_log(cc_, out_, Message("491"), c.flags, &id), 0);
    EXPECT_EQ(Received("in", id.s, OZM_STATUS_QUEUED), c.event);
    EXPECT_EQ(g_seen.routelog.size(), c.routelog ? 1u : 0u);
    EXPECT_EQ(List(out_, " ") != nullptr ? list_size(List(out_, " ")) : 0, 1);
  }
}

TEST_F(Handoff, MessageWithoutRouteIsRefusedOrOrphaned) {
  struct Case {
    const char *general;
    int code;
    bool orphaned, stored;
  } cases[] = {
      {"ORPHANSSIZE=-1\nPERSISTFILES=1\n", 20, false, false},
      {"ORPHANSSIZE=100\nPERSISTFILES=0\n", 0, true, false},
      {"ORPHANSSIZE=100\nPERSISTFILES=1\n", 0, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.general);
    TearDown();
    SetUp();
    Configure(c.general);
    periodic_init();
    LogLines log;
    qeid_t id{};
    ASSERT_EQ(connector_addqe_and_log(cc_, nullptr, Message("4915"), 0, &id), c.code);
    const std::string text = log.text();
    periodic_clear();
    EXPECT_EQ(OrphanIds(), c.orphaned ? std::vector<std::string>{id.s} : std::vector<std::string>{});
    const auto stored = StoredRecords();
    ASSERT_EQ(stored.size(), c.stored ? 1u : 0u);
    if (c.stored) {
      EXPECT_EQ(stored[0].connector, "");  // an orphan has no connector name
    }
    if (c.code == 20) {
      EXPECT_NE(text.find("by username `' rejected, no valid route found"), std::string::npos);
      EXPECT_NE(text.find("has no valid route and is therefore rejected"), std::string::npos);
      EXPECT_TRUE(g_seen.routelog.empty());
    } else {
      EXPECT_TRUE(Received("in", id.s, OZM_STATUS_ORPHANED));
      ASSERT_EQ(g_seen.routelog.size(), 1u);
      EXPECT_EQ(g_seen.routelog[0].status, OZM_STATUS_ORPHANED);
      EXPECT_EQ(g_seen.routelog[0].target, "(none)");
    }
  }
}

// A save that fails refuses with 1 and leaves nothing behind that a retry would duplicate.
TEST_F(Handoff, FailedSaveRefusesWithoutAnySideEffect) {
  Configure("PERSISTFILES=1\n", "CONNECTOR cin <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\n"
                                "ADDRESS=127.0.0.1:2775\nCOPY_TO=other\nSAVE_SMSCIDS_IN=1\n>\n");
  connectorchild_t *cc = Instance("cin");
  qe_db_shutdown();  // every save fails now
  for (connector_t *target : {out_, static_cast<connector_t *>(nullptr)}) {
    QE *qe = Message("491");
    qe->wants_dlr = 1;
    qeid_t id{};
    EXPECT_EQ(connector_addqe_and_log(cc, target, qe, 0, &id), 1);
    EXPECT_NE(id.s[0], '\0');  // the id was given before the save
    EXPECT_FALSE(Received("cin", id.s, OZM_STATUS_QUEUED));
    EXPECT_FALSE(Received("cin", id.s, OZM_STATUS_ORPHANED));
  }
  EXPECT_TRUE(g_seen.routelog.empty());
  EXPECT_TRUE(g_seen.dlr.empty());
  EXPECT_TRUE(g_seen.kwstore.empty());
  EXPECT_EQ(connectors_totalqueuesize(0), 0);  // no copy on "other" either
  EXPECT_TRUE(OrphanIds().empty());
  ASSERT_EQ(qe_db_init(), 0);  // for the fixture's shutdown
}

// On a full disk every submit fails the same way: its ERROR line is written once and then only
// summarised, the entry's id going to DEBUG.
TEST_F(Handoff, RepeatedFailedSavesWriteOneErrorLine) {
  Configure("PERSISTFILES=1\n");
  qe_db_shutdown();  // every save fails now
  periodic_init();
  LogLines log;
  for (int i = 0; i < 5; i++)
    EXPECT_EQ(connector_addqe_and_log(cc_, out_, Message("491"), 0, nullptr), 1);
  EXPECT_EQ(log.count("messages could not be saved, refused"), 1) << log.text();
  periodic_clear();
  ASSERT_EQ(qe_db_init(), 0);  // for the fixture's shutdown
}

// A saved entry that finds no instance to be put on (its connector being taken down) is refused
// only with its save undone: no stored copy, row or report stays behind the refusal.
TEST_F(Handoff, SavedEntryWithoutAnInstanceIsRefusedWithItsSaveUndone) {
  Configure("PERSISTFILES=1\n");
  connectorchild_t *dummy = out_->dummychild;
  out_->dummychild = nullptr;
  QE *qe = Message("491");
  qe->wants_dlr = 1;
  qeid_t id{};
  const int rc = connector_addqe_and_log(cc_, out_, qe, 0, &id);
  out_->dummychild = dummy;
  EXPECT_EQ(rc, 1);
  qe_db_commit_stop();  // the removal written
  EXPECT_TRUE(StoredRecords().empty());
  EXPECT_FALSE(Received("in", id.s, OZM_STATUS_QUEUED));
  EXPECT_TRUE(g_seen.routelog.empty());
  EXPECT_TRUE(g_seen.dlr.empty());
  EXPECT_EQ(connectors_totalqueuesize(0), 0);
}

TEST_F(Handoff, NoIdGivesSevenAndQueuesNothing) {
  Configure("PERSISTFILES=1\n");
  ASSERT_EQ(mkdir(spool_.path("seqno2.tmp").c_str(), 0700), 0);  // the id state cannot be written
  qeid_t id{};
  EXPECT_EQ(connector_addqe_and_log(cc_, out_, Message("491"), 0, &id), 7);
  rmdir(spool_.path("seqno2.tmp").c_str());
  EXPECT_EQ(id.s[0], '\0');
  EXPECT_EQ(connectors_totalqueuesize(0), 0);
  EXPECT_TRUE(StoredRecords().empty());
  EXPECT_TRUE(g_seen.routelog.empty());
}

// An entry pinned to an instance of a proxied partner: refused while that partner is free or its
// pairing is leaving; else queued, with 0x20 added to the remembered DLR value.
TEST_F(Handoff, PinnedEntryOfAProxiedSessionNeedsALivePartner) {
  struct Case {
    proxy_state_t state;
    int pflags;
    int code;
  } cases[] = {
      {PROXY_STATE_FREE, 0, 11},
      {PROXY_STATE_CONNECTED, PROXY_FLAG_PARTNER_GONE, 11},
      {PROXY_STATE_CONNECTED, PROXY_FLAG_DISCONNECTING, 11},
      {PROXY_STATE_CONNECTED, 0, 0},
  };
  Configure("PERSISTFILES=0\n");
  connectorchild_t *partner = connector_getchild(out_, 0);
  if (partner == nullptr) partner = connector_createchild(out_);
  ASSERT_NE(partner, nullptr);
  ASSERT_EQ(partner->instance, 0);
  pbuf_append(&cc_->proxyinfo->entries, proxyentryinfo_create(partner));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    g_seen = Seen();
    cc_setproxystate(partner, c.state);
    cc_clearproxyflag(partner, 0xffff);
    cc_setproxyflag(partner, c.pflags);
    QE *qe = Message("491");
    qe_option_replaceint(qe, OZM_KEY_INSTANCE, 0);
    qe->wants_dlr = 1;
    qeid_t id{};
    EXPECT_EQ(connector_addqe_and_log(cc_, out_, qe, 0, &id), c.code);
    if (c.code == 0) {
      EXPECT_EQ(g_seen.dlr, (std::vector<std::pair<std::string, int>>{{id.s, 1 | 0x20}}));
      QE *queued = static_cast<QE *>(list_extractfirst(List(out_, " ")));
      ASSERT_NE(queued, nullptr);
      qe_free2(queued, 0);
    } else {
      EXPECT_EQ(id.s[0], '\0');  // refused before an id is given
      EXPECT_TRUE(g_seen.dlr.empty());
    }
  }
  cc_setproxystate(partner, PROXY_STATE_FREE);
  connector_clearmyproxy(cc_);
}

// ---- COPY_TO and EXTRA_DESTADDR ----

TEST_F(Handoff, CopyToQueuesACopyThatPointsBackAndAsksNoReport) {
  Configure("PERSISTFILES=1\n", "CONNECTOR cin <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\n"
                                "ADDRESS=127.0.0.1:2775\nCOPY_TO=other\n>\n");
  connectorchild_t *cc = Instance("cin");
  connector_t *other = QueueConnector("other");
  QE *qe = Message("491");
  qe_option_replaceint(qe, OZM_KEY_DLR, 1);
  qe->wants_dlr = 1;
  qeid_t id{};
  ASSERT_EQ(connector_addqe_and_log(cc, out_, qe, 0, &id), 0);
  QE *copy = Front(other);
  ASSERT_NE(copy, nullptr);
  EXPECT_STRNE(qe_id_s(copy), id.s);
  EXPECT_STREQ(qe_option_get(copy, OZM_KEY_ORIGINAL_ID), id.s);
  EXPECT_EQ(qe_option_getint(copy, OZM_KEY_ORIGINAL_DLR, -1), 1);
  EXPECT_EQ(qe_option_get(copy, OZM_KEY_DLR), nullptr);
  EXPECT_EQ(g_seen.dlr.size(), 1u);  // only the original registers a report
  EXPECT_EQ(g_seen.routelog.size(), 1u);  // and has the row
  int stored_on_other = 0;
  for (const StoredRecord &s : StoredRecords()) stored_on_other += s.connector == "other";
  EXPECT_EQ(stored_on_other, 1);
  // Without event logging there is no copy.
  ASSERT_EQ(connector_addqe_and_log(cc, out_, Message("492"), CONNECTOR_ADDQE_NOLOG, nullptr), 0);
  EXPECT_EQ(list_size(List(other, " ")), 1);
}

TEST_F(Handoff, ExtraDestaddrDropsTheDeliveryReport) {
  Configure("PERSISTFILES=0\n");
  struct Case {
    bool extra;
    int dlr_after;
    size_t registered;
  } cases[] = {{false, 1, 1}, {true, 0, 0}};
  for (const Case &c : cases) {
    g_seen = Seen();
    QE *qe = Message("491");
    qe_option_replaceint(qe, OZM_KEY_DLR, 1);
    qe->wants_dlr = 1;
    if (c.extra) qe_option_add(qe, OZM_KEY_EXTRA_DESTADDR, "4917,4918");
    ASSERT_EQ(connector_addqe_and_log(cc_, out_, qe, 0, nullptr), 0);
    QE *queued = static_cast<QE *>(list_extractfirst(List(out_, " ")));
    ASSERT_NE(queued, nullptr);
    EXPECT_EQ(qe_option_getint(queued, OZM_KEY_DLR, -1), c.dlr_after);
    EXPECT_EQ(queued->wants_dlr, c.dlr_after);
    EXPECT_EQ(g_seen.dlr.size(), c.registered);
    qe_free2(queued, 0);
  }
}

TEST_F(Handoff, SmscIdsAreKeptForNormalMessagesWhenAskedFor) {
  Configure("PERSISTFILES=0\n", "CONNECTOR sin <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\n"
                                "ADDRESS=127.0.0.1:2775\nSAVE_SMSCIDS_IN=1\n>\n");
  qeid_t plain{}, kept{}, query{};
  ASSERT_EQ(connector_addqe_and_log(cc_, out_, Message("491"), 0, &plain), 0);
  ASSERT_EQ(connector_addqe_and_log(Instance("sin"), out_, Message("492"), 0, &kept), 0);
  QE *q = Message("493");
  qe_option_replaceint(q, OZM_KEY_MSGTYPE, OZM_MSGTYPE_QUERY);
  ASSERT_EQ(connector_addqe_and_log(Instance("sin"), out_, q, 0, &query), 0);
  EXPECT_EQ(g_seen.kwstore, std::vector<std::string>{kept.s});
}

// ---- lists ----

TEST_F(Handoff, QueueKeyIsTheUserOnIncomingConnectorsAndBlankOtherwise) {
  Configure("PERSISTFILES=0\n");
  struct Case {
    const char *connector;
    const char *xuser;
    int instance;
    const char *key;
  } cases[] = {
      {"out", "alice", -1, " "},   // outgoing: one list
      {"out", nullptr, -1, " "},
      {"in", "alice", -1, "alice"},
      {"in", "bob", -1, "bob"},
      {"in", "alice", 1, " "},     // pinned to an instance
      {"in", nullptr, -1, " "},    // without user
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.connector) + "/" + (c.xuser ? c.xuser : "-"));
    connector_t *target = QueueConnector(c.connector);
    QE *qe = Message("491", c.xuser);
    if (c.instance >= 0) qe_option_replaceint(qe, OZM_KEY_INSTANCE, c.instance);
    qeid_t id{};
    ASSERT_EQ(connector_addqe_and_log(cc_, target, qe, 0, &id), 0);
    std::vector<std::string> ids = QueueIds(List(target, c.key));
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.back(), id.s);
  }
  int outlists = 0, inlists = 0;
  tree_foreach(out_->queues, [](void *, void *n) { ++*static_cast<int *>(n); }, &outlists);
  tree_foreach(in_->queues, [](void *, void *n) { ++*static_cast<int *>(n); }, &inlists);
  EXPECT_EQ(outlists, 1);
  EXPECT_EQ(inlists, 3);  // " ", alice, bob
  EXPECT_EQ(connector_queuesize(in_, 0, 0), 4);
  // Not creating: a user's list comes with the list " "; a user without list gets " ".
  vbuf_t alice, carol;
  vbuf_init0(&alice);
  vbuf_append(&alice, "alice");
  vbuf_init0(&carol);
  vbuf_append(&carol, "carol");
  list_t *blank = List(in_, " ");
  list_t *second = nullptr;
  EXPECT_EQ(connector_getqueue_for(in_, 0, &alice, &second), List(in_, "alice"));
  EXPECT_EQ(second, blank);
  EXPECT_EQ(connector_getqueue_for(in_, 0, &carol, &second), blank);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(connector_getqueue_for(out_, 0, &carol, &second), nullptr);  // outgoing: no fallback
  vbuf_freeptr(&alice);
  vbuf_freeptr(&carol);
  // An instance of alice counts her list and the list " ".
  connectorchild_t *alice_cc = connector_createchild(in_);
  ASSERT_NE(alice_cc, nullptr);
  vbuf_init(&alice_cc->username_buf);
  vbuf_append(&alice_cc->username_buf, "alice");
  alice_cc->username = alice_cc->username_buf.ptr;
  EXPECT_EQ(connectorchild_queuesize(alice_cc), 1 + 2);
}

TEST_F(Handoff, ListOrderIsPriorityThenHoldThenId) {
  Configure("PERSISTFILES=0\n");
  struct Entry {
    const char *name;
    int qpriority;
    int hold;  // seconds from now; 0 none
  } entries[] = {{"a", 3, 0}, {"retried", 3, 30}, {"b", 3, 0}, {"urgent", 1, 0}, {"c", 3, 0}};
  for (const Entry &e : entries) {
    QE *qe = Message(e.name);
    qe_option_replaceint(qe, OZM_KEY_QPRIORITY, e.qpriority);
    if (e.hold > 0) {
      gettimeofday(&qe->holduntil, nullptr);
      qe->holduntil.tv_sec += e.hold;
    } else {
      qe->holduntil = timeval{0, 0};
    }
    ASSERT_EQ(connector_addqe_and_log(cc_, out_, qe, 0, nullptr), 0);
  }
  std::vector<std::string> order;
  while (QE *qe = static_cast<QE *>(list_extractfirst(List(out_, " ")))) {
    order.push_back(qe_option_get(qe, OZM_KEY_DESTADDR));
    qe_free2(qe, 0);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"urgent", "a", "b", "c", "retried"}));
}

TEST_F(Handoff, FullConnectorIsPassedOverByItsGroupButTakesADirectHandoff) {
  Configure("PERSISTFILES=0\n",
            "CONNECTOR small <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\n"
            "ADDRESS=127.0.0.1:2775\nMAXQUEUESIZE=10\n>\n"
            "CONNECTORGROUP g <\nCONNECTOR=small\nCONNECTOR=other\n>\n");
  connector_t *small = QueueConnector("small");
  connector_createchild(small);  // an idle instance each: both members are usable
  connector_createchild(QueueConnector("other"));
  int err = -1;
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(connector_get_routing_target(slice_from_str("g"), nullptr, &err), small) << i;
    ASSERT_EQ(connector_addqe_and_log(cc_, small, Message("491"), 0, nullptr), 0);
  }
  EXPECT_EQ(connector_get_routing_target(slice_from_str("g"), nullptr, &err),
            QueueConnector("other"));
  EXPECT_EQ(connector_addqe_and_log(cc_, small, Message("491"), 0, nullptr), 0);  // the 11th
  EXPECT_EQ(connector_queuesize(small, 0, 0), 11);
}

// ---- re-queues ----

// A new entry whose save fails is refused; one queued again is kept (logged at ERROR).
TEST_F(Handoff, FailedSaveRefusesANewEntryButKeepsARequeue) {
  Configure("PERSISTFILES=1\n");
  qe_db_shutdown();
  LogLines log;
  QE *fresh = Message("491");
  ASSERT_EQ(qe_db_getid(fresh), 0);
  EXPECT_EQ(connector_add_to_user(out_, fresh, 1, 1), -1);
  QE *again = Message("492");
  ASSERT_EQ(qe_db_getid(again), 0);
  connector_addqe(out_, again);
  EXPECT_EQ(QueueIds(List(out_, " ")), std::vector<std::string>{qe_id_s(again)});
  EXPECT_EQ(log.count("could not be saved again, queued anyway"), 1);
  ASSERT_EQ(qe_db_init(), 0);
}

TEST_F(Handoff, EnqueueClearsTheReassemblyHoldAndThePduCounters) {
  Configure("PERSISTFILES=0\n");
  QE *qe = Message("491");
  ASSERT_EQ(qe_db_getid(qe), 0);
  qe->flags |= QE_FLAG_MERGING;
  qe_option_replaceint(qe, OZM_KEY_PDUSEQMAX, 3);
  qe->npdusacked = 2;
  qe->npdusnaked = 1;
  ASSERT_EQ(connector_add_to_user(out_, qe, 0, 0), 0);
  EXPECT_EQ(qe->flags & QE_FLAG_MERGING, 0);
  EXPECT_EQ(qe_option_getint(qe, OZM_KEY_PDUSEQMAX, -1), 0);
  EXPECT_EQ(qe->npdusacked + qe->npdusnaked, 0);
  EXPECT_EQ(qe->flags & 0x40, 0);  // not pinned: may go to a queue service
  QE *pinned = Message("492");
  qe_option_replaceint(pinned, OZM_KEY_INSTANCE, 0);
  ASSERT_EQ(connector_add_to_user(out_, pinned, 0, 0), 0);
  EXPECT_EQ(pinned->flags & 0x40, 0x40);  // stays in the daemon's queue
}

// ---- the external queue service ----

struct Service {
  int saves = 0, releases = 0;
  bool fail = false;
};
Service g_service;

// The service's table, selected while it lives; the LevelDB backend is selected again after.
class ServiceBackend {
 public:
  ServiceBackend() {
    g_service = Service();
    qe_db_backend_t t = {};
    t.save = [](connector_t *, QE *, vbuf_t *) {
      g_service.saves++;
      return g_service.fail ? -1 : 0;
    };
    t.release = [](QE *qe) {
      g_service.releases++;
      qe_free2(qe, 0);  // the service holds the entry now
    };
    qe_db_register_service(&t);
    qe_db_setbackend(BACKEND_SERVICE);
  }
  ~ServiceBackend() {
    qe_db_setbackend(BACKEND_LEVELDB);
    qe_db_register_service(nullptr);
  }
};

// With the queue service the save is the hand-over (whatever PERSISTFILES says); only pinned
// entries stay in the daemon's lists, and a re-queue the service refuses stays there too.
TEST_F(Handoff, QueueServiceTakesUnpinnedEntriesAndKeepsARefusedRequeueLocal) {
  Configure("PERSISTFILES=0\n");
  ServiceBackend service;
  ASSERT_EQ(connector_addqe_and_log(cc_, out_, Message("491"), 0, nullptr), 0);
  EXPECT_EQ(g_service.saves, 1);
  EXPECT_EQ(g_service.releases, 1);
  EXPECT_EQ(List(out_, " "), nullptr);  // nothing queued here
  QE *pinned = Message("492");
  qe_option_replaceint(pinned, OZM_KEY_INSTANCE, 0);
  qeid_t id{};
  ASSERT_EQ(connector_addqe_and_log(cc_, out_, pinned, 0, &id), 0);
  EXPECT_EQ(QueueIds(List(out_, " ")), std::vector<std::string>{id.s});
  EXPECT_EQ(g_service.saves, 1);  // PERSISTFILES 0: a local entry is not written
  g_service.fail = true;
  EXPECT_EQ(connector_addqe_and_log(cc_, out_, Message("493"), 0, nullptr), 1);
  EXPECT_EQ(g_seen.routelog.size(), 2u);  // no row for the refused one
  QE *again = Message("494");
  ASSERT_EQ(qe_db_getid(again), 0);
  connector_addqe(out_, again);
  EXPECT_EQ(QueueIds(List(out_, " ")), (std::vector<std::string>{id.s, qe_id_s(again)}));
  EXPECT_EQ(again->flags & 0x40, 0x40);
}

// ---- the completion form ----

struct Done {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  std::vector<int> results;
  std::vector<std::string> ids;
  std::vector<std::thread::id> threads;
  std::vector<int> queued_at_done;  // list size seen inside the completion
  connector_t *target = nullptr;
};

void on_done(void *arg, int result, const qeid_t *id) {
  Done *d = static_cast<Done *>(arg);
  const int queued = d->target != nullptr ? connector_queuesize(d->target, 0, 0) : 0;
  std::lock_guard<std::mutex> g(d->mu);
  d->calls++;
  d->results.push_back(result);
  d->ids.push_back(id != nullptr ? id->s : "");
  d->threads.push_back(std::this_thread::get_id());
  d->queued_at_done.push_back(queued);
  d->cv.notify_all();
}

bool WaitFor(Done *d, int n) {
  std::unique_lock<std::mutex> l(d->mu);
  return d->cv.wait_for(l, std::chrono::seconds(20), [&] { return d->calls >= n; });
}

TEST_F(Handoff, CompletionFollowsTheSyncAndFindsTheEntryQueuedAndStored) {
  Configure("PERSISTFILES=1\n");
  constexpr int kInFlight = 100;
  Done d;
  d.target = out_;
  for (int i = 0; i < kInFlight; i++)
    connector_addqe_and_log_async(cc_, out_, Message("491"), 0, on_done, &d);
  ASSERT_TRUE(WaitFor(&d, kInFlight));
  qe_db_commit_stop();
  EXPECT_EQ(d.calls, kInFlight);  // once each
  std::vector<std::string> stored;
  for (const StoredRecord &s : StoredRecords()) stored.push_back(s.id);
  for (int i = 0; i < kInFlight; i++) {
    EXPECT_EQ(d.results[i], 0);
    EXPECT_GE(d.queued_at_done[i], 1);
    EXPECT_NE(std::find(stored.begin(), stored.end(), d.ids[i]), stored.end()) << d.ids[i];
  }
  EXPECT_EQ(connector_queuesize(out_, 0, 0), kInFlight);
  EXPECT_EQ(g_seen.routelog.size(), static_cast<size_t>(kInFlight));
}

// The second half runs in the commit's completion; a queue-size notice fired by its insert is
// routed through the blocking hand-off on the commit thread, which must not wait for itself.
TEST_F(Handoff, NoticeFiredInsideACompletionIsQueuedWithoutWaitingForTheCommit) {
  Configure("PERSISTFILES=1\n", "CONNECTOR noted <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\n"
                                "ADDRESS=127.0.0.1:2775\nNOTIFY=QUEUESIZE>2:1:noted:49100\n>\n");
  connector_t *noted = QueueConnector("noted");
  Done d;
  for (int i = 0; i < 4; i++)
    connector_addqe_and_log_async(cc_, noted, Message("491"), 0, on_done, &d);
  ASSERT_TRUE(WaitFor(&d, 4));
  EXPECT_EQ(d.results, std::vector<int>(4, 0));
  EXPECT_EQ(connector_queuesize(noted, 0, 0), 5);  // the four and one notice
  int stored = 0;
  for (const StoredRecord &st : StoredRecords()) stored += st.connector == "noted";
  EXPECT_EQ(stored, 5);
}

// Producers on several threads, blocking and completion forms mixed, users' lists created on the
// way: every entry is queued once, in its user's list, and stored.
TEST_F(Handoff, ConcurrentHandoffsQueueEveryEntryOnce) {
  Configure("PERSISTFILES=1\n");
  constexpr int kThreads = 4, kEach = 100;
  const char *users[] = {"u0", "u1", "u2"};
  Done d;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        QE *qe = Message("491", users[(t + i) % 3]);
        if (i % 2 == 0)
          EXPECT_EQ(connector_addqe_and_log(cc_, in_, qe, 0, nullptr), 0);
        else
          connector_addqe_and_log_async(cc_, in_, qe, 0, on_done, &d);
      }
    });
  for (std::thread &t : threads) t.join();
  ASSERT_TRUE(WaitFor(&d, kThreads * kEach / 2));
  std::set<std::string> queued;
  size_t total = 0;
  for (const char *u : users)
    for (const std::string &id : QueueIds(List(in_, u))) {
      queued.insert(id);
      total++;
    }
  EXPECT_EQ(total, static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(queued.size(), total);
  EXPECT_EQ(StoredRecords().size(), total);
}

TEST_F(Handoff, CompletionOfARefusalOrOfNothingToWriteRunsAtOnceOnTheCaller) {
  struct Case {
    const char *general;
    bool routed;
    int result;
  } cases[] = {
      {"PERSISTFILES=0\n", true, 0},
      {"PERSISTFILES=1\nORPHANSSIZE=-1\n", false, 20},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.general);
    TearDown();
    SetUp();
    Configure(c.general);
    Done d;
    connector_addqe_and_log_async(cc_, c.routed ? out_ : nullptr,
                                  Message("491"), 0, on_done, &d);
    ASSERT_EQ(d.calls, 1);  // before the call returned
    EXPECT_EQ(d.results[0], c.result);
    EXPECT_EQ(d.threads[0], std::this_thread::get_id());
  }
}

TEST_F(Handoff, FailedCommitRefusesEveryEntryWithOne) {
  Configure("PERSISTFILES=1\n");
  qe_db_shutdown();
  periodic_init();
  LogLines log;
  Done d;
  d.target = out_;
  constexpr int kInFlight = 5;
  for (int i = 0; i < kInFlight; i++)
    connector_addqe_and_log_async(cc_, out_, Message("491"), 0, on_done, &d);
  ASSERT_TRUE(WaitFor(&d, kInFlight));
  EXPECT_EQ(d.results, std::vector<int>(kInFlight, 1));
  EXPECT_EQ(connector_queuesize(out_, 0, 0), 0);
  EXPECT_TRUE(g_seen.routelog.empty());
  // Each refusal would be a line of its own: it is written once.
  EXPECT_EQ(log.count("messages could not be saved, refused"), 1) << log.text();
  periodic_clear();
  ASSERT_EQ(qe_db_init(), 0);
}

}  // namespace
