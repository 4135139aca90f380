// The queues and the LevelDB message store: where a queued entry is stored (under its connector,
// again under a new one after a re-queue, gone after its end), the start-up loader (each record
// back on its connector and user list, a stored login dropped with its record, unknown connectors
// giving orphans), the walk over every queue (the shutdown flush), and the restore of an entry
// from the queue file.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/list.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/queue/queue.h"
#include "connector/receive/seams.h"
#include "message/store/qe-db.h"
#include "message/option/qeops.h"
#include "policy/routelist.h"
#include "services/orphans.h"
#include "tests/connector/connectors_fixture.h"
#include "tests/connector/queue_fixture.h"

namespace {

std::vector<std::pair<std::string, int>> g_route_updates;  // id, status

}  // namespace

void routelog_update(QE *qe, int status, const char *, int, int) {
  g_route_updates.emplace_back(qe_id_s(qe), status);
}

namespace {

constexpr const char *kConnectors =
    "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n>\n"
    "CONNECTOR other <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n>\n"
    "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n"
    "ROUTE=other\n>\n";

class QueueStore : public QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    g_route_updates.clear();
    Configure("PERSISTFILES=1\n");
  }
  void Configure(const std::string &general) {
    ASSERT_EQ(Create(general + kConnectors), 0);
    connector_install_hooks();
    out_ = QueueConnector("out");
    other_ = QueueConnector("other");
    in_ = QueueConnector("in");
    cc_ = Instance("in");
  }
  static QE *Message(const char *xuser = nullptr, int msgtype = 1) {
    return QueueMessage("491", xuser, msgtype);
  }
  std::string HandOff(connector_t *target, QE *qe) {
    qeid_t id{};
    EXPECT_EQ(connector_addqe_and_log(cc_, target, qe, 0, &id), 0);
    return id.s;
  }
  // id -> connector name of every record in the store.
  static list_t *List(connector_t *c, const char *user) { return QueueList(c, user, 1); }
  // Empty every list without touching the store (as a crash would leave it).
  void Forget() {
    for (connector_t *c : {out_, other_, in_})
      for (const char *user : {" ", "alice", "bob"})
        while (QE *qe = static_cast<QE *>(list_extractfirst(List(c, user)))) qe_free2(qe, 0);
  }

  connector_t *out_ = nullptr, *other_ = nullptr, *in_ = nullptr;
  connectorchild_t *cc_ = nullptr;
};

TEST_F(QueueStore, EntryIsStoredUnderItsConnectorMovesWithItAndGoesAtItsEnd) {
  const std::string id = HandOff(out_, Message());
  EXPECT_EQ(StoredConnectors(), (std::map<std::string, std::string>{{id, "out"}}));
  // Queued again elsewhere (a retry, move or reroute): stored under the new connector, once.
  QE *qe = static_cast<QE *>(list_extractfirst(List(out_, " ")));
  ASSERT_NE(qe, nullptr);
  ASSERT_EQ(connector_add_to_user(other_, qe, 1, 0), 0);
  EXPECT_EQ(StoredConnectors(), (std::map<std::string, std::string>{{id, "other"}}));
  // Ended: the stored copy goes.
  qe = static_cast<QE *>(list_extractfirst(List(other_, " ")));
  ASSERT_NE(qe, nullptr);
  connector_terminateqe2(connector_getdummychild(other_), qe, CONNECTOR_EVENT_SEND, 0,
                         OZM_STATUS_DELIVERED, 0, nullptr);
  EXPECT_TRUE(StoredConnectors().empty());
}

TEST_F(QueueStore, LoaderPutsEveryRecordBackOnItsConnectorAndUserList) {
  const std::string a = HandOff(out_, Message());
  const std::string b = HandOff(in_, Message("alice"));
  const std::string c = HandOff(in_, Message("bob"));
  const std::string login = HandOff(out_, Message(nullptr, OZM_MSGTYPE_LOGIN));
  Forget();
  ASSERT_EQ(StoredConnectors().size(), 4u);
  LogLines log;
  ASSERT_EQ(qe_db_loadall(), 0);
  EXPECT_EQ(QueueIds(List(out_, " ")), std::vector<std::string>{a});
  EXPECT_EQ(QueueIds(List(in_, "alice")), std::vector<std::string>{b});
  EXPECT_EQ(QueueIds(List(in_, "bob")), std::vector<std::string>{c});
  // The login is dropped with its record, so it does not come back at the next start either.
  EXPECT_EQ(log.count("qe " + login + " has message type login, which should not be restored"), 1);
  EXPECT_EQ(StoredConnectors().count(login), 0u);
  EXPECT_EQ(StoredConnectors().size(), 3u);
}

TEST_F(QueueStore, RecordOfAnUnknownOrNoConnectorBecomesAnOrphan) {
  struct Case {
    const char *name;  // null: no connector name
    const char *line;
  } cases[] = {{"gone", "is orphaned, can't find connector `gone'"}, {nullptr, "is orphaned\n"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(none)");
    orphans_flush(0);
    connector_t *gone = c.name != nullptr ? connector_create(c.name) : nullptr;
    QE *qe = Message();
    ASSERT_EQ(qe_db_getid(qe), 0);
    const std::string id = qe_id_s(qe);
    ASSERT_EQ(qe_db_save(gone, qe, nullptr), 0);
    qe_free2(qe, 0);
    if (gone != nullptr) connector_free(gone);
    LogLines log;
    ASSERT_EQ(qe_db_loadall(), 0);
    EXPECT_EQ(log.count("qe " + id + " " + c.line), 1) << log.text();
    EXPECT_EQ(OrphanIds(), std::vector<std::string>{id});
    EXPECT_EQ(connectors_totalqueuesize(0), 0);
    orphans_flush(0);
    qe_leveldb_loadall_with([](QE *q, const char *, void *) { qe_free(q); return 0; }, nullptr);
  }
}

// Without PERSISTFILES nothing is written while entries queue; the shutdown flush walks every
// queue and writes each entry under its connector.
TEST_F(QueueStore, WalkOverEveryQueueWritesTheShutdownFlush) {
  TearDown();
  QueueTest::SetUp();
  Configure("PERSISTFILES=0\n");
  const std::string a = HandOff(out_, Message());
  const std::string b = HandOff(in_, Message("alice"));
  const std::string c = HandOff(in_, Message());
  EXPECT_TRUE(StoredConnectors().empty());
  EXPECT_EQ(qe_db_save_all(), 0);
  EXPECT_EQ(StoredConnectors(),
            (std::map<std::string, std::string>{{a, "out"}, {b, "in"}, {c, "in"}}));
  // The walk stops when its function says so.
  int seen = 0;
  qe_db_get_hooks()->foreach_queued(
      [](connector_t *, QE *, void *arg) {
        ++*static_cast<int *>(arg);
        return 1;
      },
      &seen);
  EXPECT_EQ(seen, 1);
}

TEST_F(QueueStore, RestoredEntryIsRoutedAgainOrOrphaned) {
  QE *routed = Message();
  ASSERT_EQ(qe_db_getid(routed), 0);
  qe_option_add(routed, OZM_KEY_CONNECTOR, "in");  // received on "in", whose ROUTE is "other"
  const std::string r = qe_id_s(routed);
  EXPECT_EQ(queues_insert(routed), 1);
  EXPECT_EQ(QueueIds(List(other_, " ")), std::vector<std::string>{r});
  EXPECT_EQ(StoredConnectors()[r], "other");
  QE *lost = Message();
  ASSERT_EQ(qe_db_getid(lost), 0);
  qe_option_add(lost, OZM_KEY_CONNECTOR, "nowhere");
  const std::string l = qe_id_s(lost);
  EXPECT_EQ(queues_insert(lost), 0);
  EXPECT_EQ(OrphanIds(), std::vector<std::string>{l});
  EXPECT_EQ(g_route_updates, (std::vector<std::pair<std::string, int>>{{l, OZM_STATUS_ORPHANED}}));
}

}  // namespace
