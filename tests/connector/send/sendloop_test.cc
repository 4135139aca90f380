// The sending loop on connectors built from server.cfg, with the LevelDB message store: the window
// and the session conditions that keep an instance from taking a message, the hold and its
// release, an MX instance without a mail domain, the pre-split of a received message, the route
// workers and the start lock, and the delay of incoming throttling.
#include <gtest/gtest.h>

#include <stdio.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/thread/deadline.h"
#include "base/net/dnstype.h"
#include "base/text/gsmchar.h"
#include "base/list.h"
#include "base/mutex.h"
#include "base/pbuf.h"
#include "config/ozmstatus.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/csm.h"
#include "connector/group/group.h"
#include "connector/receive/receive.h"
#include "connector/send/qepdu.h"
#include "connector/queue/queue.h"
#include "connector/receive/seams.h"
#include "connector/send/send.h"
#include "message/ozm.h"
#include "message/store/qe-db.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "message/option/udh.h"
#include "policy/throttling.h"
#include "tests/connector/connectors_fixture.h"
#include "tests/connector/log_texts.h"
#include "tests/connector/line_driver.h"
#include "tests/support/serving_loops.h"
#include "tests/support/waiting.h"

namespace {

// What the doubles below saw, and what they answer.
struct Seen {
  std::vector<QE *> sent;       // messages the driver was handed (one entry per message)
  std::vector<int> credit_for;  // PDU counts of the credit checks
  int credit_refusal = 0;       // the credit check's answer
  struct Ended {
    ozm_status_t status;
    int error;
    std::string text;
  };
  std::vector<Ended> ended;
  int throttle_delay = 0;       // delay a passing incoming rule asks for
};
Seen g_seen;

// The driver: takes every PDU (the message stays the test's).
int record_send(connectorthread_t *, qepdu_t **pdup) {
  QE *qe = (*pdup)->qe;
  if (g_seen.sent.empty() || g_seen.sent.back() != qe) g_seen.sent.push_back(qe);
  return 0;
}

}  // namespace

// Doubles: the user's credit, the end of a message, the incoming throttling rules.
int access_checkcredit_for_pdus(connectorchild_t *, int npdus, const char *) {
  g_seen.credit_for.push_back(npdus);
  return g_seen.credit_refusal;
}
void connector_terminateqe2(connectorchild_t *, QE *qe, connector_event_t, int, ozm_status_t status,
                            int errorcode, const char *errbuf) {
  g_seen.ended.push_back({status, errorcode, errbuf != nullptr ? errbuf : ""});
  qe_free(qe);
}
throttling_verdict_t throttling_check(slice_t, QE *, int, time_t, throttling_result_t *result) {
  result->delay = g_seen.throttle_delay;
  return THROTTLING_PASS;
}
throttling_verdict_t throttling_check_list(const pbuf_t *, QE *, int, time_t,
                                           throttling_result_t *) {
  return THROTTLING_PASS;
}

namespace {

constexpr const char *kConfig =
    "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=2\nADDRESS=127.0.0.1:2775\n>\n"
    "CONNECTOR mail <\nPROTOCOL=SMTP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=MX\n>\n"
    "CONNECTOR web <\nPROTOCOL=HTTP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=http://127.0.0.1:18080/\n"
    "PRE_SPLIT=1\nROUTE=out\n>\n"
    "CONNECTOR plain <\nPROTOCOL=HTTP\nTYPE=INCOMING\nINSTANCES=1\n"
    "ADDRESS=http://127.0.0.1:18081/\n>\n"
    "CONNECTOR line <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2776\n>\n"
    "CONNECTOR strict <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2777\n"
    "LONGMESSAGE=1\nLONGMODE=REJECT\n>\n";

using testwait::Clock;
using testwait::MsecsSince;

// One line the peer reads within timeout_ms (without its line end); "" when none came.
std::string ReadLine(int fd, int timeout_ms = 2000) {
  std::string line;
  char ch = 0;
  while (true) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0 || read(fd, &ch, 1) != 1) return "";
    if (ch == '\n') return line;
    line += ch;
  }
}

class SendLoop : public ConnectorsTest {
 protected:
  void SetUp() override {
    ConnectorsTest::SetUp();
    g_seen = Seen();
    ASSERT_EQ(Create(kConfig), 0);
    for (const char *name : {"out", "mail", "web", "plain", "line", "strict"}) {
      connector_t *c = Conn(name);
      ASSERT_NE(c, nullptr) << name;
      connector_set_loglevels(c, XLOG_DEBUG2, XLOG_DEBUG2);
      c->func_send = record_send;
      for (int i = 0; i < c->instances; i++) ASSERT_NE(connector_createchild(c), nullptr);
    }
  }
  void TearDown() override {
    for (connectorthread_t *ct : contexts_) connectorthread_free(ct);
    for (QE *qe : g_seen.sent) qe_free(qe);
    for (const char *name : {"out", "mail", "web", "plain", "line", "strict"})
      FreeQueuedMessages(name);
    ConnectorsTest::TearDown();
  }
  static int Queued(const char *name) {
    return list_size(connector_getqueue_for(Conn(name), 0, nullptr, nullptr));
  }
  static QE *Message(const std::string &text = "hello") {
    QE *qe = qe_create();
    qe_option_add(qe, OZM_KEY_SOURCEADDR, "4711");
    qe_option_add(qe, OZM_KEY_DESTADDR, "4915100000");
    qe_option_add2(qe, OZM_KEY_MESSAGE, text.data(), static_cast<int>(text.size()));
    qe_option_replaceint(qe, OZM_KEY_CHARCODE, CHARCODE_GSM);
    return qe;
  }
  // A queued message for the connector (with an id, unsaved).
  static void Enqueue(const char *name, const std::string &text = "hello") {
    QE *qe = Message(text);
    ASSERT_EQ(qe_db_getid(qe), 0);
    ASSERT_EQ(connector_add_to_list(Cc(name), qe, nullptr, 0, 0), 0);
  }
  // The writer context of a bound instance, refreshed; waits of a pass end at once.
  connectorthread_t *Writer(connectorchild_t *cc, int bindtype = BINDTYPE_TRX) {
    cc_setstate(cc, ZRTTHREADSTATE_BOUND);
    cc_setbindtype(cc, bindtype);
    connectorthread_t *ct = connectorthread_create(cc, CT_FLAG_WRITER);
    contexts_.push_back(ct);
    Refresh(ct);
    return ct;
  }
  static void Refresh(connectorthread_t *ct) {
    ct_update(ct);
    ct->next = ct->now.monotonic;  // an only-wait pass waits about a millisecond
  }
  // The lines of every log written so far.
  std::string Logs() const { return logtexts::All(spool_); }

  std::vector<connectorthread_t *> contexts_;
};

// With a window of one, an unanswered PDU keeps the next message in its queue (and says so); once
// it is answered the next pass hands the message to the driver.
TEST_F(SendLoop, WindowOfOneWaitsForTheAnswer) {
  connectorchild_t *cc = Cc("out");
  Enqueue("out");
  opsent_t *unanswered = opsent_create();
  unanswered->trn = 7;
  cc_opssent_append(cc, unanswered);
  connectorthread_t *ct = Writer(cc);
  int docontinue = -1;
  EXPECT_EQ(connector_queue_message(ct, &docontinue), 0);
  EXPECT_EQ(docontinue, 0);
  EXPECT_EQ(Queued("out"), 1);
  EXPECT_TRUE(g_seen.sent.empty());
  EXPECT_NE(Logs().find("maxpending reached (pending 0, sent 1, max 1)"), std::string::npos);
  EXPECT_EQ(connector_send_all_messages(ct, nullptr), -1);  // no room for pending PDUs either

  opsent_free(connector_queue_extractopsent(cc, 7, 0));
  Refresh(ct);
  EXPECT_EQ(connector_queue_message(ct, &docontinue), 1);
  EXPECT_EQ(Queued("out"), 0);
  EXPECT_EQ(g_seen.sent.size(), 1u);
  EXPECT_EQ(cc->nopssentsession, 1);
}

// A two-part message on a window of one, over a socket pair with the line driver: the first part
// is written at once, the second waits among the pending PDUs while the first is unanswered (and
// no further message is taken); the answer makes room and the writer sends the second part; the
// second answer finishes the message.
TEST_F(SendLoop, WritesPendingPartsWithinTheWindow) {
  connector_t *c = Conn("line");
  line_driver_install(c);
  connectorchild_t *cc = Cc("line");
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  cc_new_connection(cc, fds[0]);
  Enqueue("line", std::string(161, 'x'));
  Enqueue("line");
  connectorthread_t *ct = Writer(cc);

  ASSERT_EQ(connector_queue_message(ct, nullptr), 1);
  EXPECT_EQ(ReadLine(fds[1]).rfind("SUBMIT 1 ", 0), 0u);
  EXPECT_EQ(ct->pending_messages, 1);  // the second part waits for room
  int close_after = 0;
  EXPECT_EQ(connector_send_all_messages(ct, &close_after), -1);
  Refresh(ct);
  EXPECT_EQ(connector_queue_message(ct, nullptr), 0);
  EXPECT_EQ(Queued("line"), 1);

  ASSERT_EQ(write(fds[1], "RESP 1 0\n", 9), 9);
  ASSERT_EQ(line_driver_read(ct), 0);
  EXPECT_EQ(connector_send_all_messages(ct, &close_after), 1);
  EXPECT_EQ(close_after, 0);
  EXPECT_EQ(ct->pending_messages, 0);
  EXPECT_EQ(ReadLine(fds[1]).rfind("SUBMIT 2 ", 0), 0u);
  EXPECT_TRUE(g_seen.ended.empty());
  ASSERT_EQ(write(fds[1], "RESP 2 0\n", 9), 9);
  ASSERT_EQ(line_driver_read(ct), 0);
  ASSERT_EQ(g_seen.ended.size(), 1u);
  const bool reports = connector_getflags(c, CONNECTOR_FLAGS_WORD1) & CONNECTOR_FLAG2_DLR_SUPPORT;
  EXPECT_EQ(g_seen.ended[0].status, reports ? OZM_STATUS_RELAYED : OZM_STATUS_DELIVERED);
  connector_ccops_flush(cc);
  close(fds[1]);
}

// A message the instance cannot send as it is (more parts than LONGMESSAGE with LONGMODE REJECT)
// goes to the retry decision, which ends it with the refusal's code; the session count stays.
TEST_F(SendLoop, RefusedBeforeSendingEndsTheMessage) {
  connectorchild_t *cc = Cc("strict");
  Enqueue("strict", std::string(161, 'x'));
  connectorthread_t *ct = Writer(cc);
  EXPECT_EQ(connector_queue_message(ct, nullptr), 1);
  ASSERT_EQ(g_seen.ended.size(), 1u);
  EXPECT_EQ(g_seen.ended[0].status, OZM_STATUS_FAILED);
  EXPECT_EQ(g_seen.ended[0].error, 18);
  EXPECT_EQ(cc->nopssentsession, 0);
  EXPECT_TRUE(g_seen.sent.empty());
}

// The session and connector conditions of taking: an instance not bound, an outgoing instance
// bound as receiver only, a connector on hold or forced closed, a bouncing instance, a held
// connector queue, and the per-session limit take nothing; a transmitter takes the message.
TEST_F(SendLoop, WhoMayTakeAMessage) {
  struct Case {
    const char *what;
    thread_state_t state;
    int bindtype;
    int flags0, flags1;  // connector flag words set for the case
    int ccflags;         // instance flags set for the case
    long hold_msecs;     // the connector's hold time ahead of now
    int persession;      // the per-session limit (one message already sent)
    bool taken;
  } const cases[] = {
      {"bound transmitter", ZRTTHREADSTATE_BOUND, BINDTYPE_TX, 0, 0, 0, 0, -1, true},
      {"bound both ways", ZRTTHREADSTATE_BOUND, BINDTYPE_TRX, 0, 0, 0, 0, -1, true},
      {"bound receiver only", ZRTTHREADSTATE_BOUND, BINDTYPE_RX, 0, 0, 0, 0, -1, false},
      {"connected, not bound", ZRTTHREADSTATE_CONNECTED, BINDTYPE_TRX, 0, 0, 0, 0, -1, false},
      {"connector on hold", ZRTTHREADSTATE_BOUND, BINDTYPE_TRX, CONNECTOR_FLAG_HOLD, 0, 0, 0, -1,
       false},
      {"forced closed", ZRTTHREADSTATE_BOUND, BINDTYPE_TRX, 0, CONNECTOR_FLAG2_FORCED_CLOSED, 0, 0,
       -1, false},
      {"bouncing", ZRTTHREADSTATE_BOUND, BINDTYPE_TRX, 0, 0, CC_FLAG_BOUNCE, 0, -1, false},
      {"queue held for a while", ZRTTHREADSTATE_BOUND, BINDTYPE_TRX, 0, 0, 0, 30000, -1, false},
      {"session limit reached", ZRTTHREADSTATE_BOUND, BINDTYPE_TRX, 0, 0, 0, 0, 1, false},
      {"session limit not reached", ZRTTHREADSTATE_BOUND, BINDTYPE_TRX, 0, 0, 0, 0, 2, true},
  };
  connector_t *c = Conn("out");
  connectorchild_t *cc = Cc("out");
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    g_seen.sent.clear();
    Enqueue("out");
    connector_setflags(c, CONNECTOR_FLAGS_WORD0, k.flags0);
    connector_setflags(c, CONNECTOR_FLAGS_WORD1, k.flags1);
    cc_setflags(cc, k.ccflags);
    c->opsmaxpersession = k.persession;
    cc->nopssentsession = 1;
    struct timeval until;
    get_timing_tv(&until);
    struct timeval ahead = {k.hold_msecs / 1000, (k.hold_msecs % 1000) * 1000};
    tv_add(&until, &ahead);
    c->holduntil = k.hold_msecs > 0 ? until : timeval{0, 0};
    connectorthread_t *ct = Writer(cc, k.bindtype);
    cc_setstate(cc, k.state);
    Refresh(ct);
    EXPECT_EQ(connector_queue_message(ct, nullptr), k.taken ? 1 : 0);
    EXPECT_EQ(Queued("out"), k.taken ? 0 : 1);
    EXPECT_EQ(g_seen.sent.size(), k.taken ? 1u : 0u);
    for (QE *qe : g_seen.sent) qe_free(qe);
    g_seen.sent.clear();
    QE *left = static_cast<QE *>(list_extractfirst(connector_getqueue_for(c, 0, nullptr, nullptr)));
    qe_free(left);
    connector_clearflags(c, CONNECTOR_FLAGS_WORD0, k.flags0);
    connector_clearflags(c, CONNECTOR_FLAGS_WORD1, k.flags1);
    cc_clearflags(cc, k.ccflags);
  }
  EXPECT_NE(Logs().find("Connector on hold for "), std::string::npos);
}

// Holding wakes nobody; the release wakes every instance at once, and the next pass takes the
// message that waited.
TEST_F(SendLoop, ReleaseOfAHoldWakesEveryInstance) {
  connector_t *c = Conn("out");
  Enqueue("out");
  connectorthread_t *ct = Writer(Cc("out", 1));
  for (int i = 0; i < c->instances; i++) Cc("out", i)->csm = csm_create(&Cc("out", i)->cond);

  connector_hold(Cc("out", 0), nullptr, 1);
  EXPECT_NE(connector_getflags(c, CONNECTOR_FLAGS_WORD0) & CONNECTOR_FLAG_HOLD, 0);
  EXPECT_EQ(connector_queue_message(ct, nullptr), 0);
  EXPECT_EQ(Queued("out"), 1);
  for (int i = 0; i < c->instances; i++) EXPECT_EQ(csm_posted_count(Cc("out", i)->csm), 0) << i;

  connector_hold(nullptr, c, 0);
  EXPECT_EQ(connector_getflags(c, CONNECTOR_FLAGS_WORD0) & CONNECTOR_FLAG_HOLD, 0);
  for (int i = 0; i < c->instances; i++) {
    ASSERT_EQ(csm_posted_count(Cc("out", i)->csm), 1) << i;
    EXPECT_EQ(csm_posted_event(Cc("out", i)->csm, 0), CSM_EVENT_ENTRY_IN_QUEUE) << i;
  }
  connector_hold(nullptr, c, 0);  // releasing a connector not held wakes nobody again
  EXPECT_EQ(csm_posted_count(Cc("out", 0)->csm), 1);
  Refresh(ct);
  EXPECT_EQ(connector_queue_message(ct, nullptr), 1);
  EXPECT_EQ(g_seen.sent.size(), 1u);
  const std::string logs = Logs();
  EXPECT_NE(logs.find("now on hold: out"), std::string::npos);
  EXPECT_NE(logs.find("no longer on hold: out"), std::string::npos);
}

// An MX instance holding a message but no mail domain to serve fails that very message with 501
// "Domain Missing" and asks the loop to go on; nothing is left current or lost.
TEST_F(SendLoop, MxInstanceWithoutDomainFailsTheMessageItTook) {
  connectorchild_t *cc = Cc("mail");
  QE *qe = Message();
  ASSERT_EQ(qe_db_getid(qe), 0);
  cc_swap_qe(cc, qe);  // brought by a connect
  connectorthread_t *ct = Writer(cc);
  int docontinue = 0;
  EXPECT_EQ(connector_queue_message(ct, &docontinue), 0);
  EXPECT_EQ(docontinue, 1);
  ASSERT_EQ(g_seen.ended.size(), 1u);
  EXPECT_EQ(g_seen.ended[0].status, OZM_STATUS_FAILED);
  EXPECT_EQ(g_seen.ended[0].error, 501);
  EXPECT_EQ(g_seen.ended[0].text, "Domain Missing");
  EXPECT_EQ(cc->qe, nullptr);
  EXPECT_TRUE(g_seen.sent.empty());
}

// A bound MX instance that takes a message for another mail domain switches to that domain and
// leaves its session: the message does not go out over the old one; it is back in the queue
// untouched for the connection to its own domain.
TEST_F(SendLoop, MxInstanceSwitchingDomainPutsTheMessageBack) {
  connectorchild_t *cc = Cc("mail");
  vbuf_t name, port;
  vbuf_init_slice(&name, slice_from_str("a.example"));
  vbuf_init0(&port);
  domaininfo_t *served = dns_getlockeddomain(&name, &port);
  ASSERT_NE(served, nullptr);
  dns_domainunlock(served);
  cc->domaininfo = served;
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  cc_new_connection(cc, fds[0]);
  QE *qe = Message();
  qe_option_replace(qe, OZM_KEY_DESTADDR, "user@b.example");
  ASSERT_EQ(qe_db_getid(qe), 0);
  ASSERT_EQ(connector_add_to_list(cc, qe, nullptr, 0, 0), 0);
  connectorthread_t *ct = Writer(cc);

  int docontinue = 0;
  EXPECT_EQ(connector_queue_message(ct, &docontinue), 0);
  EXPECT_NE(cc->domaininfo, served) << "the instance serves the message's domain now";
  EXPECT_TRUE(g_seen.sent.empty()) << "nothing handed to the driver of the old session";
  EXPECT_EQ(Queued("mail"), 1);
  EXPECT_EQ(cc->qe, nullptr);
  EXPECT_EQ(cc->failedconnects, 0);
  EXPECT_EQ(qe_gettries(qe), 0) << "no try counted";
  cc->domaininfo = nullptr;
  close(fds[1]);
  vbuf_freeptr(&name);
  vbuf_freeptr(&port);
}

// PRE_SPLIT: a three-part text becomes three entries with one PDU's text and header each and no
// id (each gets its own at hand-off); the credit check counts three. A refused check leaves the
// message untouched and the list unchanged; without PRE_SPLIT the message itself is the entry.
TEST_F(SendLoop, PreSplitMakesOneEntryPerPdu) {
  const std::string text = std::string(153, 'a') + std::string(153, 'b') + "c";
  connectorchild_t *cc = Cc("web");
  pbuf_t qes;
  pbuf_init(&qes, 4, 4, PBUF_NOFREE);
  vbuf_t source, dest;
  vbuf_init_slice(&source, slice_from_str("4711"));
  vbuf_init_slice(&dest, slice_from_str("4915100000"));

  QE *qe = Message(text);
  ASSERT_EQ(qe_db_getid(qe), 0);
  const std::string id = qe_id_s(qe);
  g_seen.credit_refusal = 17;
  EXPECT_EQ(connector_pre_split(cc, qe, &source, &dest, &qes, nullptr), 17);
  EXPECT_EQ(pbuf_size(&qes), 0);
  EXPECT_EQ(qe_id_s(qe), id);
  EXPECT_EQ(qe_option_get_slice(qe, OZM_KEY_MESSAGE).len, text.size());

  g_seen.credit_refusal = 0;
  g_seen.credit_for.clear();
  ASSERT_EQ(connector_pre_split(cc, qe, &source, &dest, &qes, nullptr), 0);
  EXPECT_EQ(g_seen.credit_for, std::vector<int>{3});
  ASSERT_EQ(pbuf_size(&qes), 3);
  EXPECT_EQ(pbuf_getat(&qes, 2), qe);  // the last part is the message itself
  const char *want[] = {"a", "b", "c"};
  std::set<std::string> ids;
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    QE *part = static_cast<QE *>(pbuf_getat(&qes, i));
    EXPECT_STREQ(qe_id_s(part), "");
    slice_t body = qe_option_get_slice(part, OZM_KEY_MESSAGE);
    EXPECT_EQ(std::string(body.ptr, body.len), std::string(i < 2 ? 153 : 1, want[i][0]));
    ASSERT_NE(part->udh, nullptr);
    EXPECT_EQ(part->udh->concatmax, 3);
    EXPECT_EQ(part->udh->concatseq, i + 1);
    EXPECT_EQ(qe_option_get_slice(part, OZM_KEY_DESTADDR).len, 10u);
    ASSERT_EQ(qe_db_getid(part), 0);
    ids.insert(qe_id_s(part));
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids.count(id), 0u);
  EXPECT_NE(Logs().find("request became 3 qe's"), std::string::npos);
  for (int i = 0; i < 3; i++) qe_free(static_cast<QE *>(pbuf_getat(&qes, i)));
  pbuf_clear(&qes);

  QE *whole = Message(text);
  ASSERT_EQ(connector_pre_split(Cc("plain"), whole, &source, &dest, &qes, nullptr), 0);
  ASSERT_EQ(pbuf_size(&qes), 1);
  EXPECT_EQ(pbuf_getat(&qes, 0), whole);
  qe_free(whole);
  pbuf_destroy(&qes);
  vbuf_freeptr(&source);
  vbuf_freeptr(&dest);
}

// A route worker waits for the start lock, then routes what the receivers left on the unrouted
// list (to the connector's ROUTE), and ends soon after its instance is told to terminate.
TEST_F(SendLoop, RouteWorkerStartsAfterTheStartLockAndEndsWhenTerminated) {
  connector_t *web = Conn("web");
  connectorchild_t *cc = Cc("web");
  web->unrouted =
      list_create(LISTTYPE_LL, nullptr, [](void *qe) { qe_free(static_cast<QE *>(qe)); });
  mutex_t startlock;
  mutex_init(&startlock);
  mutex_lock(&startlock);
  connector_set_startlock(&startlock);
  QE *qe = Message();
  ASSERT_EQ(qe_db_getid(qe), 0);
  const std::string id = qe_id_s(qe);
  list_insertx(web->unrouted, qe);

  std::atomic<bool> ended{false};
  std::thread worker([&] {
    connector_routeworker(cc, nullptr);
    ended = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(list_size(web->unrouted), 1);  // held by the start lock
  mutex_unlock(&startlock);
  for (auto start = Clock::now(); Queued("out") == 0 && MsecsSince(start) < 5000;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Queued("out"), 1);
  EXPECT_EQ(list_size(web->unrouted), 0);
  EXPECT_FALSE(ended);

  const auto told = Clock::now();
  cc_setflags(cc, CC_FLAG_TERMINATE);
  worker.join();
  EXPECT_LT(MsecsSince(told), 1000);  // it looks every 100 ms; loose on a loaded machine
  connector_set_startlock(nullptr);
  mutex_destroy(&startlock);
  EXPECT_NE(Logs().find("Routing " + id), std::string::npos);
}

// A throttling delay pauses the receiving thread and ends early, refusing, once the instance is
// told to end; without a delay the message passes at once.
TEST_F(SendLoop, ThrottleDelayEndsWhenTheInstanceEnds) {
  connectorchild_t *cc = Cc("web");
  QE *qe = Message();
  throttling_result_t result;
  throttling_result_init(&result);
  EXPECT_EQ(cc_throttle_in(cc, qe, &result), THROTTLING_PASS);

  g_seen.throttle_delay = 5;
  std::thread stopper([cc] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cc_setflags(cc, CC_FLAG_TERMINATE);
  });
  const auto start = Clock::now();
  EXPECT_EQ(cc_throttle_in(cc, qe, &result), THROTTLING_REJECT);
  EXPECT_LT(MsecsSince(start), 3000);  // well before the 5 seconds
  stopper.join();
  cc_clearflags(cc, CC_FLAG_TERMINATE);
  throttling_result_cleanup(&result);
  qe_free(qe);
}

}  // namespace
