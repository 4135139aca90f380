// Retrying entries on connectors built from server.cfg, with the LevelDB message store: tries
// counted against MAXTRIES, entries that are never retried, a joined message split back into its
// parts, FAILOVER with the failing instance's hold delay, the retry numbers, the stored copy under
// the new connector, and the instance's current entry (forgotten, retried or failed).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/thread/deadline.h"
#include "base/list.h"
#include "base/tree.h"
#include "config/ozmstatus.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/queue/merge.h"
#include "connector/queue/queue.h"
#include "connector/receive/route.h"
#include "connector/receive/seams.h"
#include "message/ozm.h"
#include "message/store/qe-db.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "tests/connector/connectors_fixture.h"
#include "tests/connector/queue_fixture.h"

namespace {

struct Failed {
  int status;
  std::string text;
};
std::vector<Failed> g_failed;  // connector_retry_or_terminate

}  // namespace

// The failure decision after an operation is not this module's: record what it was given and end
// the entry.
void connector_retry_or_terminate(connectorchild_t *cc, QE *qe, ozm_operation_t,
                                  connector_event_t event, int event_flags, int status,
                                  const char *errortext) {
  g_failed.push_back({status, errortext != nullptr ? errortext : ""});
  connector_terminateqe2(cc, qe, event, event_flags, OZM_STATUS_FAILED, status, errortext);
}

namespace {

constexpr const char *kConfig =
    "PERSISTFILES=1\n"
    "CONNECTOR three <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n"
    "MAXTRIES=3\n>\n"
    "CONNECTOR one <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n"
    "MAXTRIES=1\n>\n"
    "CONNECTOR forever <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n"
    "MAXTRIES=0\n>\n"
    "CONNECTOR primary <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n"
    "FAILOVER=backup\n>\n"
    "CONNECTOR rerouting <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n"
    "REROUTE_ON_FAIL=1\n>\n"
    "CONNECTOR backup <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n>\n"
    "CONNECTOR join <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n"
    "MERGE=1\nMAXTRIES=2\n>\n";

class Retry : public ConnectorsTest {
 protected:
  void SetUp() override {
    ConnectorsTest::SetUp();
    g_failed.clear();
    connector_install_hooks();  // the store names a record's connector through them
    ASSERT_EQ(Create(kConfig), 0);
  }
  // The instance of a connector whose next retry holds an entry for delay.
  static connectorchild_t *Failing(const char *name, struct timeval delay = {2, 500000}) {
    connectorchild_t *cc = Instance(name);
    if (cc != nullptr) cc->holddelay = delay;
    return cc;
  }
  static connector_t *Connector(const char *name) {
    return connector_find(slice_t{(uint32_t)strlen(name), name});
  }
  // The first entry of the connector's queue, taken out; null when it is empty.
  static QE *Queued(const char *connector) {
    list_t *list = connector_getqueue_for(Connector(connector), 0, nullptr, nullptr);
    return list != nullptr ? static_cast<QE *>(list_extractfirst(list)) : nullptr;
  }
  static int QueueSize(const char *connector) {
    return list_size(connector_getqueue_for(Connector(connector), 0, nullptr, nullptr));
  }
  // Id text -> connector name of every record in the store.
  static std::map<std::string, std::string> Stored() { return StoredConnectors(); }
  static time_t Now() {
    time_t secs = 0;
    xgettime2(&secs, nullptr);
    return secs;
  }
  // The lines of the event and debug logs written so far.
  std::string Logs() const {
    std::string all;
    for (const auto &e : std::filesystem::directory_iterator(spool_.path("log")))
      if (e.is_regular_file()) all += spool_.read("log/" + e.path().filename().string());
    return all;
  }
};

// Each failure counts one try; MAXTRIES n allows n attempts in all, 0 never gives up (the
// entry's expiry does). Every re-queue is held for the instance's delay and stored again.
TEST_F(Retry, TriesCountUpToMaxTriesThenTheEntryFails) {
  struct Case {
    const char *connector;
    int failures;  // failed attempts made
    int ends_at;   // the failure that ends it as FAILED; 0: never
  } const cases[] = {{"three", 5, 3}, {"one", 2, 1}, {"forever", 8, 0}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.connector);
    connectorchild_t *cc = Failing(k.connector);
    QE *qe = Taken(k.connector);
    const std::string id = qe_id_s(qe);
    int ended = 0;
    for (int attempt = 1; attempt <= k.failures && ended == 0; attempt++) {
      const time_t before = Now();
      connector_retryqe(cc, qe);
      qe = Queued(k.connector);
      if (qe == nullptr) {
        ended = attempt;
        break;
      }
      EXPECT_EQ(qe_id_s(qe), id);
      EXPECT_EQ(qe->tries, attempt);
      EXPECT_GE(qe->holduntil.tv_sec, before + 2);
      EXPECT_LE(qe->holduntil.tv_sec, Now() + 3);
      EXPECT_EQ(Stored()[id], k.connector);
    }
    EXPECT_EQ(ended, k.ends_at);
    if (ended != 0) {
      EXPECT_EQ(Stored().count(id), 0u) << "the final failure removes the stored copy";
      EXPECT_NE(EventLog(k.connector).find("maxtries reached"), std::string::npos);
    } else {
      // Unlimited tries: the validity period ends it, through the expiry pass.
      qe_option_replaceint(qe, OZM_KEY_STARTSECS, static_cast<int>(Now() - 100));
      qe_option_replaceint(qe, OZM_KEY_VP, 60);
      connector_retryqe(cc, qe);
      ASSERT_EQ(QueueSize(k.connector), 1) << "retried although past its validity";
      connector_checkexpire();
      EXPECT_EQ(QueueSize(k.connector), 0);
      EXPECT_EQ(Stored().count(id), 0u);
      EXPECT_NE(EventLog(k.connector).find("EXPIRE"), std::string::npos);
    }
  }
}

// Transactions, logins and proxied traffic fail at the first failure, whatever MAXTRIES says.
TEST_F(Retry, EntriesThatMayNotWaitFailAtOnce) {
  struct Case {
    const char *what;
    void (*mark)(QE *qe);
  } const cases[] = {
      {"transaction", [](QE *qe) {
         qe_option_replaceint(qe, OZM_KEY_MESSAGEMODE, OZM_MESSAGEMODE_TRANSACTION);
       }},
      {"login", [](QE *qe) { qe_option_replaceint(qe, OZM_KEY_MSGTYPE, OZM_MSGTYPE_LOGIN); }},
      {"proxied", [](QE *qe) { qe->flags |= QE_FLAG_PROXY_PARTNER; }},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const std::string before = EventLog("forever");
    QE *qe = Taken("forever");
    k.mark(qe);
    const std::string id = qe_id_s(qe);
    connector_retryqe(Failing("forever"), qe);
    EXPECT_EQ(QueueSize("forever"), 0);
    EXPECT_EQ(Stored().count(id), 0u);
    const std::string added = EventLog("forever").substr(before.size());
    EXPECT_NE(added.find("maxtries reached"), std::string::npos) << added;
  }
}

// A joined message that fails is split back: each part is retried on its own try count (part 2
// has used up its tries, part 1 has not), and the joined record goes.
TEST_F(Retry, JoinedMessageIsSplitAndEachPartRetriedOnItsOwnCount) {
  connectorchild_t *cc = Failing("join");
  QE *parts[2];
  std::string ids[2];
  for (int i = 0; i < 2; i++) {
    parts[i] = Taken("join", i);  // part 1 tried never, part 2 once
    parts[i]->udh = udh_create(0);
    parts[i]->udh->concatref = 9;
    parts[i]->udh->concatseq = i + 1;
    parts[i]->udh->concatmax = 2;
    ids[i] = qe_id_s(parts[i]);
  }
  EXPECT_EQ(connector_merge(cc, parts[0], Now()), nullptr);
  QE *joined = connector_merge(cc, parts[1], Now());
  ASSERT_NE(joined, nullptr);
  ASSERT_EQ(pbuf_size(qe_more_ro(joined)->parts), 2);

  connector_retryqe(cc, joined);
  QE *back = Queued("join");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(qe_id_s(back), ids[0]);
  EXPECT_EQ(back->tries, 1);
  EXPECT_EQ(Queued("join"), nullptr) << "part 2 reached MAXTRIES 2";
  std::map<std::string, std::string> stored = Stored();
  EXPECT_EQ(stored[ids[0]], "join");
  EXPECT_EQ(stored.count(ids[1]), 0u);
  EXPECT_EQ(tree_count(cc->connector->parts), 0);
  qe_free(back);
}

// A retry is a re-queue of an acknowledged message: when its save fails the entry is logged at
// ERROR and queued anyway, never dropped.
TEST_F(Retry, RetriedEntryWhoseSaveFailsIsQueuedAnyway) {
  QE *qe = qe_create();  // without id text the store refuses to save it
  qe_option_add(qe, OZM_KEY_DESTADDR, "4915100000");
  connector_retryqe(Failing("forever"), qe);
  QE *back = Queued("forever");
  ASSERT_EQ(back, qe);
  EXPECT_EQ(back->tries, 1);
  EXPECT_NE(Logs().find("could not be saved again, queued anyway"), std::string::npos);
  qe_free(back);
}

// With FAILOVER naming a connector the entry is queued and stored there, held for the failing
// instance's delay; REROUTE_ON_FAIL routes it again; otherwise it stays home. Each retried entry
// takes the next retry number of the connector it goes to, so retried entries keep their order.
TEST_F(Retry, FailoverTakesTheEntryWithTheInstancesDelayAndItsRetryNumbers) {
  struct Case {
    const char *from;
    const char *route;  // ROUTE of the message; null: none
    const char *to;
    const char *line;   // in the debug log; null: none looked for
  } const cases[] = {
      {"primary", nullptr, "backup", "(primary,-1) moving failed message to backup"},
      {"rerouting", "backup", "backup", nullptr},
      {"forever", "backup", "forever", nullptr},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.from);
    connectorchild_t *cc = Failing(k.from, {7, 0});
    const time_t before = Now();
    const int64_t last = connector_get_retry_offset(Connector(k.to));
    std::vector<std::string> ids;
    for (int i = 0; i < 3; i++) {
      QE *qe = Taken(k.from);
      if (k.route != nullptr) qe_option_add(qe, OZM_KEY_ROUTE, k.route);
      ids.push_back(qe_id_s(qe));
      connector_retryqe(cc, qe);
    }
    if (strcmp(k.from, k.to) != 0) {
      EXPECT_EQ(QueueSize(k.from), 0);
    }
    if (k.line != nullptr) {
      EXPECT_NE(Logs().find(k.line), std::string::npos);
    }
    std::map<std::string, std::string> stored = Stored();
    for (int i = 0; i < 3; i++) {
      QE *qe = Queued(k.to);
      ASSERT_NE(qe, nullptr);
      EXPECT_EQ(qe_id_s(qe), ids[i]);
      EXPECT_EQ(qe->retry_offset, last + 1 + i);
      EXPECT_GE(qe->holduntil.tv_sec, before + 7);
      EXPECT_EQ(stored[ids[i]], k.to);
      qe_free(qe);
    }
  }
  EXPECT_EQ(connector_get_retry_offset(nullptr), 0);
}

// The current entry: one named is only forgotten (its caller keeps it); one forgotten by a clear
// without entry was left unsent by a session going away and is retried (a try counted, MAXTRIES
// applied), never failed outright; a fail hands it to the failure decision with 501; a failed
// connection attempt drops a current login or raw message, not a normal one.
TEST_F(Retry, CurrentEntryIsForgottenRetriedOrFailed) {
  connectorchild_t *cc = Failing("forever");
  QE *current = Taken("forever");
  QE *other = Taken("forever");
  EXPECT_EQ(cc_swap_qe(cc, current), nullptr);
  connector_clearcurrent(cc, other);
  EXPECT_EQ(cc->qe, current);
  connector_clearcurrent(cc, current);
  EXPECT_EQ(cc->qe, nullptr);
  EXPECT_EQ(QueueSize("forever"), 0);

  struct Case {
    const char *connector;
    int tries_after;  // in the queue with this count; -1: failed
  } const cases[] = {{"forever", 1}, {"three", 1}, {"one", -1}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.connector);
    connectorchild_t *c = Failing(k.connector);
    QE *qe = Taken(k.connector);
    const std::string id = qe_id_s(qe);
    cc_swap_qe(c, qe);
    connector_clearcurrent(c, nullptr);
    EXPECT_EQ(c->qe, nullptr);
    EXPECT_TRUE(g_failed.empty()) << "not handed to the failure decision";
    QE *back = Queued(k.connector);
    if (k.tries_after < 0) {
      EXPECT_EQ(back, nullptr);
      EXPECT_EQ(Stored().count(id), 0u);
      EXPECT_NE(EventLog(k.connector).find("maxtries reached"), std::string::npos);
    } else {
      ASSERT_NE(back, nullptr);
      EXPECT_EQ(back->tries, k.tries_after);
      EXPECT_GT(back->holduntil.tv_sec, Now());
      qe_free(back);
    }
  }

  cc_swap_qe(cc, other);
  connector_failcurrent(cc);
  EXPECT_EQ(cc->qe, nullptr);
  ASSERT_EQ(g_failed.size(), 1u);
  EXPECT_EQ(g_failed[0].status, 501);
  EXPECT_EQ(g_failed[0].text, "Domain Missing");
  connector_failcurrent(cc);  // nothing current: nothing failed
  EXPECT_EQ(g_failed.size(), 1u);

  struct Connect {
    int msgtype;
    bool dropped;
  } const connects[] = {
      {OZM_MSGTYPE_LOGIN, true}, {OZM_MSGTYPE_RAW, true}, {OZM_MSGTYPE_NORMAL, false}};
  ASSERT_TRUE(qe_db_queue_internally());
  for (const Connect &k : connects) {
    qe_option_replaceint(current, OZM_KEY_MSGTYPE, k.msgtype);
    cc_swap_qe(cc, current);
    connector_clear_connect_qe(cc);
    EXPECT_EQ(cc->qe == nullptr, k.dropped) << k.msgtype;
    cc_swap_qe(cc, nullptr);
  }
  qe_free(current);
}

}  // namespace
