// The end of a message part on connectors built from server.cfg, with the LevelDB message store:
// which ends send the gateway's own report, which event line is written, charging, the written
// operations of the message, the post-response hook, and that the stored copy is gone afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/thread/deadline.h"
#include "config/dynconf3.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "connector/config/creation.h"
#include "connector/receive/msgbody.h"
#include "connector/send/qepdu.h"
#include "connector/receive/seams.h"
#include "message/backend.h"
#include "message/ozm.h"
#include "message/store/qe-db.h"
#include "message/queuetype.h"
#include "tests/connector/connectors_fixture.h"

namespace {

// What the road's later services saw of the end.
struct Seen {
  // One entry per call, in call order, so comparing with a one-element vector checks both that a
  // single report went out and which status it carried; an empty vector means that no report was
  // sent.
  std::vector<int> reports;  // statuses of dlr_send
  int charged = 0;
  int cleared = 0;
  int unmerged = 0;
  std::vector<int> routelog;  // statuses of routelog_update
  std::vector<int> hook;      // statuses given to the post-response hook
};
// Shared by the doubles and the hook, which are plain functions with fixed signatures and so
// cannot reach a fixture. It keeps adding up until it is replaced by a fresh Seen, so a test that
// runs several ends must reset it before each one.
Seen g_seen;

int record_hook(connectorchild_t *, void *, int status) {
  g_seen.hook.push_back(status);
  return 0;
}

}  // namespace

// Doubles of the services the end reports to.
void dlr_send(connectorchild_t *, QE *, int status, int, const char *) {
  g_seen.reports.push_back(status);
}
// The doubles stand outside the unnamed namespaces because they need external linkage: the
// connector code calls them by name from another translation unit. Moved inside, they would no
// longer satisfy those calls.
void access_chargemore(connectorchild_t *, QE *) { g_seen.charged++; }
void routelog_update(QE *, int status, const char *, int, int) { g_seen.routelog.push_back(status); }
void connector_clearcurrent(connectorchild_t *, QE *) { g_seen.cleared++; }
void connector_queue_delete(connectorchild_t *, QE *) { g_seen.unmerged++; }

namespace {

// The three connectors differ in their report keys alone: peer has DLR_SUPPORT=1, plain has 0, and
// quiet has 0 together with NODLR=1. A case picks its reporting rule by naming one of them.
constexpr const char *kConfig =
    "CONNECTOR peer <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n"
    "DLR_SUPPORT=1\n>\n"
    "CONNECTOR plain <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n"
    "DLR_SUPPORT=0\n>\n"
    "CONNECTOR quiet <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n"
    "DLR_SUPPORT=0\nNODLR=1\n>\n";

class Terminate : public ConnectorsTest {
 protected:
  void SetUp() override {
    ConnectorsTest::SetUp();
    g_seen = Seen();
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests can rely on
    // the three connectors being there.
    ASSERT_EQ(Create(kConfig), 0);
  }
  static connectorchild_t *Instance(const char *name) {
    return ConnectorsTest::Instance(name, XLOG_INFO);
  }
  // A message stored in the message store, as one on its way out.
  static QE *Stored(int msgtype) {
    // EXPECT is used for the store calls because the ASSERT macros return without a value and do
    // not compile in a function that returns a pointer. The callers hand the entry to the
    // terminating call and neither read nor free it afterwards; a new case should keep to that.
    QE *qe = qe_create();
    qe_option_replaceint(qe, OZM_KEY_MSGTYPE, msgtype);
    qe_option_add(qe, OZM_KEY_DESTADDR, "4915100000");
    EXPECT_EQ(qe_db_getid(qe), 0);
    EXPECT_EQ(qe_db_save(nullptr, qe, nullptr), 0);
    return qe;
  }
};

// Runs one end per row and checks every effect of it. For example, DELIVERED on peer expects no
// report, while the same status on plain expects exactly one, with that status; both write "SEND
// OK" and charge once. DELETED on quiet still reports although NODLR is set, whereas FAILED there
// does not.
TEST_F(Terminate, ReportEventAndChargingByStatusTypeAndFlags) {
  struct Case {
    const char *what;
    const char *connector;
    ozm_status_t status;
    int msgtype;
    int event_flags;
    bool report;
    // Searched for as a substring of what the case added, so a row may give just the start of the
    // line, as "SEND ERR" does, or include the code and text.
    const char *line;  // in the event log; null: nothing written
    bool charged;
  } const cases[] = {
      {"delivered where the peer reports", "peer", OZM_STATUS_DELIVERED, OZM_MSGTYPE_NORMAL, 0,
       false, "SEND OK", true},
      {"delivered where the peer does not report", "plain", OZM_STATUS_DELIVERED,
       OZM_MSGTYPE_NORMAL, 0, true, "SEND OK", true},
      {"relayed where the peer reports", "peer", OZM_STATUS_RELAYED, OZM_MSGTYPE_NORMAL, 0, false,
       "SEND OK", true},
      {"deleted always reports", "peer", OZM_STATUS_DELETED, OZM_MSGTYPE_NORMAL, 0, true,
       "DELETE OK", true},
      {"deleted reports even with NODLR", "quiet", OZM_STATUS_DELETED, OZM_MSGTYPE_NORMAL, 0, true,
       "DELETE OK", true},
      {"expired is the gateway's to report", "peer", OZM_STATUS_EXPIRED, OZM_MSGTYPE_NORMAL, 0,
       true, "EXPIRE OK", true},
      {"failed with its code", "plain", OZM_STATUS_FAILED, OZM_MSGTYPE_NORMAL, 0, true,
       "SEND ERR (info=\"42 refused\")", true},
      {"NODLR suppresses a failure report", "quiet", OZM_STATUS_FAILED, OZM_MSGTYPE_NORMAL, 0,
       false, "SEND ERR", true},
      {"a login never reports", "plain", OZM_STATUS_FAILED, OZM_MSGTYPE_LOGIN, 0, false,
       "SEND ERR", true},
      {"a deleted login never reports", "plain", OZM_STATUS_DELETED, OZM_MSGTYPE_LOGIN, 0, false,
       "DELETE OK", true},
      {"a delete request never reports", "plain", OZM_STATUS_FAILED, OZM_MSGTYPE_DELETE, 0, false,
       "SEND ERR", true},
      {"quiet end: nothing logged, reported or charged", "plain", OZM_STATUS_DELETED,
       OZM_MSGTYPE_NORMAL, CONNECTOR_TERMINATE_QUIET, false, nullptr, false},
      {"quiet failure", "plain", OZM_STATUS_FAILED, OZM_MSGTYPE_NORMAL, CONNECTOR_TERMINATE_QUIET,
       false, nullptr, false},
  };
  for (const Case &k : cases) {
    // Without this reset the counters would carry over, and the second row would already find
    // charged at 2 instead of 1.
    g_seen = Seen();
    connectorchild_t *cc = Instance(k.connector);
    ASSERT_NE(cc, nullptr);
    // Several rows use the same connector and its event log keeps growing. The length before the
    // call marks where this row's output begins; otherwise "SEND OK" from an earlier row could
    // satisfy a later one.
    std::string before = EventLog(k.connector);
    QE *qe = Stored(k.msgtype);
    // Shows that the entry really was stored and that the previous row left nothing behind. The
    // count of 0 after the end would prove nothing without it.
    ASSERT_EQ(qe_leveldb_count(), 1) << k.what;
    // Every row passes code 42 and the text "refused", also those that succeed; the row "failed
    // with its code" is the one that looks for both in the event line.
    connector_terminateqepart(cc, qe, CONNECTOR_EVENT_SEND, k.event_flags, k.status, 42,
                              "refused");
    EXPECT_EQ(qe_leveldb_count(), 0) << k.what << ": the stored copy is gone";
    EXPECT_EQ(g_seen.reports, k.report ? std::vector<int>{(int)k.status} : std::vector<int>{})
        << k.what;
    std::string added = EventLog(k.connector).substr(before.size());
    if (k.line == nullptr)
      EXPECT_EQ(added, "") << k.what;
    else
      EXPECT_NE(added.find(k.line), std::string::npos) << k.what << ": " << added;
    EXPECT_EQ(g_seen.charged, k.charged ? 1 : 0) << k.what;
    // The route log update and the two cleanup calls below do not depend on the row: they are
    // expected exactly once for quiet ends too, which skip just the event line, the report and the
    // charge.
    EXPECT_EQ(g_seen.routelog, std::vector<int>{(int)k.status}) << k.what;
    EXPECT_EQ(g_seen.cleared, 1) << k.what;
    EXPECT_EQ(g_seen.unmerged, 1) << k.what;
  }
}

// Whatever the failing operation's code, here 8, the message must end with OZM_STATUS_FAILED.
// Flags 0 give one report and one charge; CONNECTOR_TERMINATE_QUIET gives none of either, which
// shows that the flags are passed on. The stored copy goes in both cases.
TEST_F(Terminate, FailedOperationEndsAsFailedKeepingTheCallersFlags) {
  struct Case {
    int event_flags;
    size_t reports;
    int charged;
  } const cases[] = {{0, 1, 1}, {CONNECTOR_TERMINATE_QUIET, 0, 0}};
  for (const Case &k : cases) {
    g_seen = Seen();
    connectorchild_t *cc = Instance("plain");
    QE *qe = Stored(OZM_MSGTYPE_NORMAL);
    connector_retry_or_terminate(cc, qe, OZM_SMSCOP_SEND, CONNECTOR_EVENT_SEND, k.event_flags, 8,
                                 "busy");
    EXPECT_EQ(g_seen.routelog, std::vector<int>{OZM_STATUS_FAILED}) << k.event_flags;
    EXPECT_EQ(g_seen.reports.size(), k.reports) << k.event_flags;
    EXPECT_EQ(g_seen.charged, k.charged) << k.event_flags;
    EXPECT_EQ(qe_leveldb_count(), 0) << k.event_flags;
  }
}

TEST_F(Terminate, EndLineCountsSecondsFromTheStart) {
  connectorchild_t *cc = Instance("plain");
  // Raises both levels of the connector so that a line written at a debug level is not filtered
  // out before the capture sees it.
  connector_set_loglevels(cc->connector, XLOG_DEBUG2, XLOG_DEBUG2);
  struct Case {
    long started_ago;  // -1: no start time
    // A format string rather than the final text: the event value is filled in by snprintf below,
    // so the expectation follows the constant.
    const char *line;
  } const cases[] = {{-1, "status 1 event 0x%04x rc 0 after 0 seconds\n"},
                     {30, "status 1 event 0x%04x rc 0 after 30 seconds\n"}};
  for (const Case &k : cases) {
    QE *qe = Stored(OZM_MSGTYPE_NORMAL);
    // Setting the start to the current second minus 30 yields "after 30 seconds" without waiting.
    // The other row deletes the option, and a missing start time must count as 0 seconds, not as
    // the time since the epoch.
    if (k.started_ago >= 0)
      qe_option_replaceint(qe, OZM_KEY_STARTSECS, (int)(xgetsecs2("test") - k.started_ago));
    else
      qe_option_delete(qe, OZM_KEY_STARTSECS);
    char line[128];
    snprintf(line, sizeof line, k.line, (int)CONNECTOR_EVENT_SEND);
    // Created right before the call so that the capture holds the lines of this end and not those
    // of storing the message.
    LogLines log;
    connector_terminateqepart(cc, qe, CONNECTOR_EVENT_SEND, 0, OZM_STATUS_DELIVERED, 0, nullptr);
    EXPECT_EQ(log.count(line), 1) << log.text();
  }
}

TEST_F(Terminate, ProxyPairedMessageIsReportedByThePairing) {
  connectorchild_t *cc = Instance("plain");
  QE *qe = Stored(OZM_MSGTYPE_NORMAL);
  // The flag is what makes the difference here: the table above expects a report for a failed
  // normal message on plain, and the same end with this flag must send none, though the stored
  // copy still goes.
  qe->flags |= QE_FLAG_PROXY_ROUTED;
  connector_terminateqepart(cc, qe, CONNECTOR_EVENT_SEND, 0, OZM_STATUS_FAILED, 1, nullptr);
  EXPECT_TRUE(g_seen.reports.empty());
  EXPECT_EQ(qe_leveldb_count(), 0);
}

TEST_F(Terminate, WrittenOperationsOfTheMessageGoAndTheHookRuns) {
  connectorchild_t *cc = Instance("peer");
  QE *qe = Stored(OZM_MSGTYPE_NORMAL);
  QE *other = qe_create();
  qe_more(qe)->dlr_post_response = record_hook;
  // Two written operations belong to the ending message, one to another message and one has no PDU
  // at all. Of the four, the two of qe must go and the other two must stay, and the null qepdu
  // must not be followed.
  const QE *owners[] = {qe, other, qe, nullptr};
  for (const QE *owner : owners) {
    opsent_t *op = opsent_create();
    if (owner != nullptr) {
      op->qepdu = qepdu_create();
      op->qepdu->qe = const_cast<QE *>(owner);
    }
    pbuf_append(&cc->opssent, op);
  }
  connector_terminateqepart(cc, qe, CONNECTOR_EVENT_SEND, 0, OZM_STATUS_DELIVERED, 0, nullptr);
  ASSERT_EQ(pbuf_size(&cc->opssent), 2);
  for (int i = 0; i < pbuf_size(&cc->opssent); i++) {
    auto *op = static_cast<opsent_t *>(pbuf_getat(&cc->opssent, i));
    EXPECT_TRUE(op->qepdu == nullptr || op->qepdu->qe == other);
    // The remaining operations are freed by hand, and the list is cleared right after the loop
    // because its entries then point at freed memory.
    opsent_free(op);
  }
  pbuf_clear(&cc->opssent);
  EXPECT_EQ(g_seen.hook, std::vector<int>{OZM_STATUS_DELIVERED});
  // This message was never ended, so it still belongs to the test.
  qe_free0(other);
}

// Uses no fixture, so it sets up the options and resets g_seen itself. Without a connector there
// is no peer that could report, so the failure is reported here, and nothing is charged.
TEST(TerminateNoInstance, EndsAndFreesWithoutConnector) {
  ozm_init_options();
  g_seen = Seen();
  QE *qe = qe_create();
  connector_terminateqepart(nullptr, qe, CONNECTOR_EVENT_SEND, 0, OZM_STATUS_FAILED, 3, nullptr);
  EXPECT_EQ(g_seen.reports, std::vector<int>{OZM_STATUS_FAILED});  // no connector: the gateway
  EXPECT_EQ(g_seen.charged, 0);
  // With neither a connector nor a message there is no result to compare; the call just has to
  // return.
  connector_terminateqepart(nullptr, nullptr, CONNECTOR_EVENT_SEND, 0, OZM_STATUS_FAILED, 3,
                            nullptr);
}

}  // namespace
