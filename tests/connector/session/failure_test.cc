// Termination, failure and retry on connectors built from server.cfg, with the LevelDB message
// store: a refused message ends FAILED or is put back by the retry scheme (up to MAXTRIES), the
// instance side of a failure (error limit, failed connects, pause, the long sleep), failures seen
// on the reader thread parked for the instance thread, messages put back untouched, and the end
// of merged and split messages (one event line, charging of the parts).
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/thread/deadline.h"
#include "base/net/dnstype.h"
#include "base/log.h"
#include "base/pbuf.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/group/group.h"
#include "connector/receive/msgbody.h"
#include "connector/send/qepdu.h"
#include "connector/queue/queue.h"
#include "connector/receive/route.h"
#include "connector/receive/seams.h"
#include "connector/send/send.h"
#include "connector/session/session.h"
#include "message/ozm.h"
#include "message/store/qe-db.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "services/proxy.h"
#include "tests/connector/connectors_fixture.h"
#include "tests/connector/log_texts.h"
#include "tests/support/serving_loops.h"

namespace {

// What the services at the end of a message saw.
struct Charge {
  std::string id;
  int pduseqmax, nacked, acked;
};
struct Seen {
  std::vector<Charge> charged;
  int reports = 0;
  int partner_told = 0;  // proxy_disconnect_me
};
Seen g_seen;

}  // namespace

// Doubles of the services the end reports to.
void access_chargemore(connectorchild_t *, QE *qe) {
  g_seen.charged.push_back({qe_id_s(qe), qe_option_getint(qe, OZM_KEY_PDUSEQMAX, -1),
                            qe->npdusnaked, qe->npdusacked});
}
void dlr_send(connectorchild_t *, QE *, int, int, const char *) { g_seen.reports++; }
void proxy_disconnect_me(connectorchild_t *) { g_seen.partner_told++; }

namespace {

std::string Fixture(const char *name) {
  const char *src = getenv("KIV_TEST_SRCDIR");
  return std::string(src != nullptr ? src : ".") + "/tests/connector/data/retryscheme/" + name;
}

const std::string kOut = "PROTOCOL=UCP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:3000\n";

class Failure : public ConnectorsTest {
 protected:
  void SetUp() override {
    ConnectorsTest::SetUp();
    g_seen = Seen();
    saved_level_ = thread_loglevel;
    thread_loglevel = XLOG_DEBUG2;
  }
  void TearDown() override {
    thread_loglevel = saved_level_;
    ConnectorsTest::TearDown();
    if (dns_used_) dns_destroy();  // the instances went first
  }
  static connector_t *Find(const char *name) { return connector_find(slice_from_str(name)); }
  // A session instance of the connector, logging everything.
  static connectorchild_t *Session(const char *name) {
    Instance(name);  // sets the log levels
    return connector_createchild(Find(name));
  }
  // Every log file's text so far (event logs and the debug lines), by name.
  std::map<std::string, std::string> Logs() const { return logtexts::ByFile(spool_); }
  // What was written to the log files since before.
  std::string Since(const std::map<std::string, std::string> &before) const {
    return logtexts::Since(spool_, before);
  }
  static time_t Held(const char *connector) { return Find(connector)->holduntil.tv_sec; }
  static time_t Now() { return get_timing_secs(nullptr); }

  int saved_level_ = 0;
  bool dns_used_ = false;
};

// A refused message without rule and without driver classification ends FAILED at once with
// the peer's code as REASON; a message-level rule for error 88 with flag 1 puts it back at once
// instead, until MAXTRIES 3 is used up; the instance stays up either way.
TEST_F(Failure, RefusedMessageEndsOrIsRetriedUpToMaxTries) {
  ASSERT_EQ(Create("CONNECTOR plain <\n" + kOut + "MAXTRIES=3\n>\nCONNECTOR schemed <\n" + kOut +
                   "MAXTRIES=3\nRETRYSCHEME=" + Fixture("basic") + "\n>\n"),
            0);
  struct Case {
    const char *connector;
    int status;
    int tries;              // attempts already made
    const char *log;        // a line the decision writes
    const char *event;      // in the event log; null: no FAILED end
  } const cases[] = {
      {"plain", 88, 0, nullptr, "SEND ERR (info=\"88 refused\")"},
      {"schemed", 89, 0, nullptr, "SEND ERR (info=\"89 refused\")"},
      {"schemed", 88, 0, "attempt 1 of 3, delay 0.000000", nullptr},
      {"schemed", 88, 1, "attempt 2 of 3, delay 0.000000", nullptr},
      {"schemed", 88, 2, "attempt 3 of 3", "SEND ERR (info=\"0 maxtries reached\")"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(std::string(k.connector) + " status " + std::to_string(k.status) + " tries " +
                 std::to_string(k.tries));
    connectorchild_t *cc = Session(k.connector);
    cc_setstate(cc, ZRTTHREADSTATE_BOUND);
    QE *qe = Taken(k.connector, k.tries);
    const std::string id = qe_id_s(qe);
    const auto before = Logs();
    const std::string events = EventLog(k.connector);
    const long stored = qe_leveldb_count();
    const int queued = connector_queuesize(Find(k.connector), 0, 0);
    connector_retry_or_terminate(cc, qe, OZM_SMSCOP_SEND, CONNECTOR_EVENT_SEND, 0, k.status,
                                 "refused");
    const std::string added = Since(before);
    const std::string event = EventLog(k.connector).substr(events.size());
    if (k.log != nullptr) {
      EXPECT_NE(added.find(k.log), std::string::npos) << added;
    }
    if (k.event != nullptr) {
      EXPECT_NE(event.find(k.event), std::string::npos) << event;
      EXPECT_NE(event.find(" 103:" + std::to_string(k.status) + " "), std::string::npos)
          << "REASON: " << event;
      EXPECT_NE(event.find(" 170:refused"), std::string::npos) << "REASONTEXT: " << event;
      EXPECT_EQ(qe_leveldb_count(), stored - 1) << "the end removes the stored copy";
      EXPECT_EQ(connector_queuesize(Find(k.connector), 0, 0), queued);
    } else {
      EXPECT_EQ(qe_leveldb_count(), stored) << "a retried entry stays stored";
      EXPECT_EQ(connector_queuesize(Find(k.connector), 0, 0), queued + 1) << "queued again";
      EXPECT_EQ(CountOf(event, "SEND ERR (info=\"88 refused\")"), 1) << "the refusal is logged";
      EXPECT_EQ(added.find("maxtries reached"), std::string::npos);
    }
    EXPECT_EQ(cc_getstate(cc), ZRTTHREADSTATE_BOUND) << "the instance stays up";
    EXPECT_EQ(cc->failedconnects, 0);
    EXPECT_EQ(Held(k.connector), 0);
  }
}

// Connection failures: each counted one pauses the queue for the retry time; at
// maxfailedconnects the instance disconnects and the queue sleeps maxfailedsleep. MAXFAILEDCONNECTS
// 0 never sleeps; ERROR_LIMIT 60:5 lets four failures pass without closing or counting.
TEST_F(Failure, ConnectionFailuresPauseCountAndSleep) {
  ASSERT_EQ(Create("CONNECTOR sleepy <\n" + kOut + "RETRYSCHEME=" + Fixture("sleepy") +
                   "\n>\nCONNECTOR tireless <\n" + kOut +
                   "RETRYTIME=2\nMAXFAILEDCONNECTS=0\nMAXFAILEDSLEEP=50\n>\n"
                   "CONNECTOR tolerant <\n" + kOut + "ERROR_LIMIT=60:5\n>\n"),
            0);
  struct Step {
    int failedconnects;  // after this failure
    bool maxfail;        // this failure logs MAXFAIL
    bool limited;        // this failure stays within the error limit
    int held;            // the queue is held this many seconds from now
  };
  struct Case {
    const char *connector;
    std::vector<Step> steps;
  } const cases[] = {
      {"sleepy", {{1, false, false, 1}, {0, true, false, 3}, {1, false, false, 1}}},
      {"tireless", {{1, false, false, 2}, {2, false, false, 2}, {3, false, false, 2},
                    {4, false, false, 2}, {5, false, false, 2}}},
      // Within the limit the instance stays up; the scheme's default hold delay (RETRYTIME)
      // still holds the queue.
      {"tolerant", {{0, false, true, 30}, {0, false, true, 30}, {0, false, true, 30},
                    {0, false, true, 30}, {1, false, false, 30}}},
  };
  for (const Case &k : cases) {
    connectorchild_t *cc = Session(k.connector);
    for (size_t i = 0; i < k.steps.size(); i++) {
      const Step &s = k.steps[i];
      SCOPED_TRACE(std::string(k.connector) + " failure " + std::to_string(i + 1));
      cc_setstate(cc, ZRTTHREADSTATE_BOUND);
      Find(k.connector)->holduntil = timeval{0, 0};
      const auto before = Logs();
      const time_t now = Now();
      connector_connect_error(cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, 111);
      const std::string added = Since(before);
      EXPECT_EQ(cc->failedconnects, s.failedconnects);
      EXPECT_EQ(CountOf(added, "MAXFAIL ERR"), s.maxfail ? 1 : 0) << added;
      if (s.maxfail) {
        EXPECT_NE(added.find("maxfailedconnects reached, sleeping for 3 seconds"),
                  std::string::npos);
      }
      EXPECT_EQ(CountOf(added, "error limit not reached"), s.limited ? 1 : 0);
      EXPECT_EQ(CountOf(added, "CONNECT ERR (info=\"111\")"), 1) << "every failure is logged";
      EXPECT_EQ(cc_getstate(cc), s.limited ? ZRTTHREADSTATE_BOUND : ZRTTHREADSTATE_ERROR);
      EXPECT_GE(Held(k.connector), now + s.held);
      EXPECT_LE(Held(k.connector), now + s.held + 1);
    }
  }
}

// The message in hand when a connection fails is not the message's fault: it goes back (a
// message with its own URL or a proxied one counts a try), never ends FAILED.
TEST_F(Failure, MessageOfAFailedConnectionGoesBackUntouched) {
  ASSERT_EQ(Create("CONNECTOR out <\n" + kOut + "MAXTRIES=5\n>\n"), 0);
  struct Case {
    const char *what;
    void (*mark)(QE *qe);
    const char *log;
  } const cases[] = {
      {"plain", [](QE *) {}, "not busy"},
      {"proxied", [](QE *qe) { qe->flags |= QE_FLAG_PROXY_PARTNER; }, "retried"},
      {"own URL", [](QE *qe) { qe_more(qe)->url = url_create("http://example.org/x"); }, "retried"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    connectorchild_t *cc = Session("out");
    QE *qe = Taken("out");
    k.mark(qe);
    const std::string id = qe_id_s(qe);
    cc->qe = qe;  // the instance's current message
    const auto before = Logs();
    connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, 3);
    const std::string added = Since(before);
    EXPECT_EQ(cc->qe, nullptr);
    EXPECT_NE(added.find(std::string("retryornotbusy: ") + cc->nameno + " qe " + id),
              std::string::npos)
        << added;
    EXPECT_NE(added.find(k.log), std::string::npos) << added;
    EXPECT_EQ(added.find("SEND ERR (info=\"3\")"), std::string::npos);
  }
}

// A send that failed on a lost connection (a negative driver result) is not the message's fault:
// the messages go back untouched and the instance fails at connection level, once per call.
TEST_F(Failure, LostConnectionPutsTheMessagesBackAndFailsTheInstance) {
  ASSERT_EQ(Create("CONNECTOR out <\n" + kOut + ">\n"), 0);
  connectorchild_t *cc = Session("out");
  QE *sent = Taken("out");
  const std::string sent_id = qe_id_s(sent);
  auto before = Logs();
  connector_connect_error(cc, sent, CONNECTOR_EVENT_SEND, 0, 13);
  std::string added = Since(before);
  EXPECT_NE(added.find("qe " + sent_id + " at"), std::string::npos) << added;
  EXPECT_NE(added.find("not busy"), std::string::npos);
  EXPECT_EQ(added.find("SEND ERR"), std::string::npos) << "no event: the message did not fail";
  EXPECT_EQ(cc->failedconnects, 1);
  EXPECT_EQ(cc_getstate(cc), ZRTTHREADSTATE_ERROR);

  pbuf_t list;
  pbuf_init(&list, 2, 0, nullptr);
  std::vector<std::string> ids;
  for (int i = 0; i < 2; i++) {
    QE *qe = Taken("out");
    ids.push_back(qe_id_s(qe));
    pbuf_append(&list, qe);
  }
  before = Logs();
  connector_connect_error_list(cc, &list, CONNECTOR_EVENT_SEND, 0, 13);
  added = Since(before);
  EXPECT_EQ(pbuf_size(&list), 0) << "the list gives its messages up";
  for (const std::string &id : ids)
    EXPECT_NE(added.find("qe " + id + " at"), std::string::npos) << added;
  EXPECT_EQ(CountOf(added, "not busy"), 2);
  EXPECT_EQ(cc->failedconnects, 2);
  pbuf_destroy(&list);
}

// On an MX connector a connection failure pauses the mail domain instead of the queue, drops the
// failed address from the domain and counts the message in hand as a retry; no failed connect is
// counted.
TEST_F(Failure, MxFailurePausesTheDomainNotTheQueue) {
  ASSERT_EQ(Create("CONNECTOR mx <\nPROTOCOL=SMTP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=MX\n"
                   "DOMAIN=example.org\nMAXTRIES=5\n>\n"),
            0);
  dns_init(nullptr);
  dns_used_ = true;
  dns_domain_settings_t settings = {1, 0, 0, 300, 25};
  dns_configure_domain("mx.test", &settings);
  vbuf_t name;
  vbuf_init0(&name);
  vbuf_append(&name, "mx.test");
  domaininfo_t *d = dns_getlockeddomain(&name, nullptr);
  dns_domainunlock(d);
  vbuf_freeptr(&name);
  connectorchild_t *cc = Session("mx");
  cc->domaininfo = d;
  QE *qe = Taken("mx");
  const std::string id = qe_id_s(qe);
  cc->qe = qe;
  const auto before = Logs();
  const time_t now = Now();
  connector_connect_error(cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, 111);
  const std::string added = Since(before);
  EXPECT_GE(d->holduntil, now + 300);
  EXPECT_EQ(Held("mx"), 0);
  EXPECT_NE(added.find("qe " + id + " at"), std::string::npos);
  EXPECT_NE(added.find("retried"), std::string::npos) << added;
  EXPECT_NE(added.find("failing domain mx.test address"), std::string::npos) << added;
  EXPECT_EQ(cc->failedconnects, 0);
  EXPECT_NE(cc_getstate(cc), ZRTTHREADSTATE_ERROR);
  cc->domaininfo = nullptr;
}

// A session paired with a proxy partner leaves its end to the partner: it is told, and the
// instance is neither closed nor counted.
TEST_F(Failure, ProxiedSessionTellsItsPartner) {
  ASSERT_EQ(Create("CONNECTOR out <\n" + kOut + ">\n"), 0);
  connectorchild_t *cc = Session("out");
  cc_setstate(cc, ZRTTHREADSTATE_BOUND);
  cc->proxy_state = PROXY_STATE_CONNECTED;
  connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, 5);
  EXPECT_EQ(g_seen.partner_told, 1);
  EXPECT_EQ(cc_getstate(cc), ZRTTHREADSTATE_BOUND);
  EXPECT_EQ(cc->failedconnects, 0);
  cc->proxy_state = PROXY_STATE_FREE;
}

// A failure seen on the reader thread is parked for the instance thread, nothing else happens.
TEST_F(Failure, FailureOnTheReaderThreadIsParked) {
  ASSERT_EQ(Create("CONNECTOR out <\n" + kOut + ">\n"), 0);
  connectorchild_t *cc = Session("out");
  cc_setstate(cc, ZRTTHREADSTATE_BOUND);
  std::thread reader([cc] {
    pthread_t self = pthread_self();
    zrtthread_t handle = {&self, nullptr, nullptr};
    mutex_lock(&cc->readerlock);
    cc->readerthread = &handle;
    mutex_unlock(&cc->readerlock);
    connector_connect_error(cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, 111);
    connector_handle_failed(cc, CONNECTOR_EVENT_CONNECT, 0, 112);
    mutex_lock(&cc->readerlock);
    cc->readerthread = nullptr;
    mutex_unlock(&cc->readerlock);
  });
  reader.join();
  EXPECT_TRUE(cc_getflags(cc) & CC_FLAG_FAILED);
  mutex_lock(&cc->threadlock);
  ASSERT_EQ(pbuf_size(&cc->failures), 2);
  EXPECT_EQ(static_cast<cc_failure_t *>(pbuf_getat(&cc->failures, 0))->status, 111);
  EXPECT_EQ(static_cast<cc_failure_t *>(pbuf_getat(&cc->failures, 1))->status, 112);
  mutex_unlock(&cc->threadlock);
  EXPECT_EQ(cc->failedconnects, 0);
  EXPECT_EQ(cc_getstate(cc), ZRTTHREADSTATE_BOUND);
  EXPECT_EQ(Held("out"), 0);
  EXPECT_EQ(EventLog("out").find("CONNECT ERR"), std::string::npos);
}

// A message split into separate entries ends part by part; the first part carries the counts the
// message is charged by: with a failure all parts refused, unless CHARGE_SENT_PDUS charges what
// the peer answered.
TEST_F(Failure, SplitMessageChargesItsPartsAsOne) {
  ASSERT_EQ(Create("CONNECTOR plain <\n" + kOut + ">\nCONNECTOR bysent <\n" + kOut +
                   "CHARGE_SENT_PDUS=1\n>\n"),
            0);
  struct Case {
    const char *connector;
    int errorcode;
    int nacked, acked;  // on the first part
  } const cases[] = {{"plain", 88, 3, 0}, {"plain", 0, 0, 3}, {"bysent", 88, 1, 2}};
  for (const Case &k : cases) {
    SCOPED_TRACE(std::string(k.connector) + " " + std::to_string(k.errorcode));
    g_seen = Seen();
    connectorchild_t *cc = Instance(k.connector, XLOG_INFO);
    QE *message = qe_create();
    message->npdusnaked = 1;
    message->npdusacked = 2;
    qe_more(message)->parts = pbuf_create(3, 0, PBUF_NOFREE);
    std::vector<std::string> ids;
    for (int i = 0; i < 3; i++) {
      QE *part = Taken(k.connector);
      ids.push_back(qe_id_s(part));
      pbuf_append(message->more->parts, part);
    }
    const std::string events = EventLog(k.connector);
    const ozm_status_t status = k.errorcode != 0 ? OZM_STATUS_FAILED : OZM_STATUS_DELIVERED;
    connector_terminateqe2(cc, message, CONNECTOR_EVENT_SEND, 0, status, k.errorcode, nullptr);
    ASSERT_EQ(g_seen.charged.size(), 3u);
    EXPECT_EQ(g_seen.charged[0].id, ids[0]);
    EXPECT_EQ(g_seen.charged[0].pduseqmax, 3);
    EXPECT_EQ(g_seen.charged[0].nacked, k.nacked);
    EXPECT_EQ(g_seen.charged[0].acked, k.acked);
    EXPECT_EQ(CountOf(EventLog(k.connector).substr(events.size()), "SEND "), 3) << "one per part";
    EXPECT_EQ(qe_leveldb_count(), 0);
  }
}

// A message merged from three received parts ends as one: one event line, one report, one
// charge; the parts end with it quietly and leave the store.
TEST_F(Failure, MergedMessageEndsWithOneEventLine) {
  ASSERT_EQ(Create("CONNECTOR plain <\n" + kOut + ">\n"), 0);
  connectorchild_t *cc = Instance("plain", XLOG_INFO);
  QE *merged = Taken("plain");
  qe_more(merged)->merged_parts = pbuf_create(3, 0, nullptr);
  for (int i = 0; i < 3; i++) pbuf_append(merged->more->merged_parts, Taken("plain"));
  ASSERT_EQ(qe_leveldb_count(), 4);
  const std::string id = qe_id_s(merged);
  connector_terminateqe2(cc, merged, CONNECTOR_EVENT_SEND, 0, OZM_STATUS_FAILED, 88, "refused");
  const std::string events = EventLog("plain");
  EXPECT_EQ(CountOf(events, "SEND ERR"), 1) << events;
  EXPECT_EQ(g_seen.reports, 1);
  ASSERT_EQ(g_seen.charged.size(), 1u);
  EXPECT_EQ(g_seen.charged[0].id, id);
  EXPECT_EQ(qe_leveldb_count(), 0);
}


// The driver's trn records cleared by the framework.
std::vector<int> g_cleared_trns;
void record_clear_trn(connectorchild_t *, int trn) { g_cleared_trns.push_back(trn); }

// Give qe an operation written (trn) and one queued behind the window (trn + 1) on the instance.
void InFlight(connectorchild_t *cc, QE *qe, int trn) {
  opsent_t *sent = opsent_create();
  sent->trn = trn;
  sent->expires = get_timing_secs(nullptr) + 3600;
  sent->qepdu = qepdu_create();
  sent->qepdu->qe = qe;
  cc_opssent_append(cc, sent);
  oppending_t *pending = oppending_create();
  pending->trn = trn + 1;
  pending->flags = OPPENDING_MESSAGE | OPPENDING_RESPONSE;
  pending->qepdu = qepdu_create();
  pending->qepdu->qe = qe;
  mutex_lock(&cc->pending_messages_lock);
  pbuf_append(&cc->pending_messages, pending);
  mutex_unlock(&cc->pending_messages_lock);
}

int SentCount(connectorchild_t *cc) {
  mutex_lock(&cc->opssent_lock);
  const int n = pbuf_size(&cc->opssent);
  mutex_unlock(&cc->opssent_lock);
  return n;
}
int PendingCount(connectorchild_t *cc) {
  mutex_lock(&cc->pending_messages_lock);
  const int n = pbuf_size(&cc->pending_messages);
  mutex_unlock(&cc->pending_messages_lock);
  return n;
}

// A message that ends, or goes back after a failure that was not its own, leaves nothing of
// itself on the instance: its written and queued operations go with the driver's trn records, so
// a late response finds nothing and the flush of the failed session does not put it back again.
TEST_F(Failure, MessageLeavesItsOperationsWhenItEndsOrGoesBack) {
  ASSERT_EQ(Create("CONNECTOR out <\n" + kOut + ">\n"), 0);
  Find("out")->func_clear_trn = record_clear_trn;
  struct Case {
    const char *what;
    bool joined, back;
    int queued;  // entries put back
  } const cases[] = {
      {"ended", false, false, 0},
      {"joined message ended with its parts", true, false, 0},
      {"put back after a lost connection", false, true, 1},
      {"joined message put back as its parts", true, true, 2},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    g_cleared_trns.clear();
    connectorchild_t *cc = Session("out");
    cc_setstate(cc, ZRTTHREADSTATE_BOUND);
    QE *qe = Taken("out");
    if (k.joined) {
      // The joined record has no stored copy and lists its parts without owning them.
      QE *joined = qe_create();
      qe_more(joined)->parts = pbuf_create(2, 0, PBUF_NOFREE);
      pbuf_append(joined->more->parts, qe);
      pbuf_append(joined->more->parts, Taken("out"));
      qe = joined;
    }
    InFlight(cc, qe, 40);
    const int queued = connector_queuesize(Find("out"), 0, 0);
    if (k.back)
      connector_connect_error(cc, qe, CONNECTOR_EVENT_SEND, 0, 13);
    else
      connector_terminateqe2(cc, qe, CONNECTOR_EVENT_SEND, 0, OZM_STATUS_DELIVERED, 0, nullptr);
    EXPECT_EQ(SentCount(cc), 0);
    EXPECT_EQ(PendingCount(cc), 0);
    std::vector<int> trns = g_cleared_trns;
    std::sort(trns.begin(), trns.end());
    trns.erase(std::unique(trns.begin(), trns.end()), trns.end());
    EXPECT_EQ(trns, (std::vector<int>{40, 41}));
    // Put back exactly once, also after the session's flush that the failure caused.
    EXPECT_EQ(connector_queuesize(Find("out"), 0, 0), queued + k.queued);
    connector_ccops_flush(cc);
    EXPECT_EQ(connector_queuesize(Find("out"), 0, 0), queued + k.queued);
  }
}

}  // namespace
