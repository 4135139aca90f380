// Ending sessions on real instances with loopback connections: the disconnect gives back what the
// session held (unanswered submits retried, the current message untouched), logs one
// "Disconnected from" line and releases exactly the owner's reference of the connection; the
// hold after a disconnect only ever rises; a reader is stopped cooperatively (a polite one within
// the gentle close's grace, a blocked one by the socket shutdown); and the shutdown of all
// connectors pauses between its passes only while threads are still alive.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/thread/deadline.h"
#include "base/net/dnstype.h"
#include "base/io.h"
#include "base/list.h"
#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/group/group.h"
#include "connector/send/qepdu.h"
#include "connector/queue/queue.h"
#include "connector/receive/seams.h"
#include "connector/session/session.h"
#include "message/ozm.h"
#include "message/store/qe-db.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "tests/base/loopback.h"
#include "tests/config/conf_fixture.h"
#include "tests/connector/connectors_fixture.h"

namespace {

using namespace std::chrono_literals;

// A connected pair on 127.0.0.1: the gateway's end and the peer's end.
struct LoopbackPair {
  int gateway = -1, peer = -1;
};

LoopbackPair Connect() {
  LoopbackPair p;
  EXPECT_EQ(loopback_connect(AF_INET, &p.gateway, &p.peer), 0);
  return p;
}

// Whether the peer sees the gateway's end closed within a second.
bool PeerSeesClose(int peer) {
  struct pollfd pfd = {peer, POLLIN, 0};
  if (poll(&pfd, 1, 1000) != 1) return false;
  char c;
  return recv(peer, &c, 1, 0) == 0;
}

// Whether the gateway's end is still open (the peer reads nothing and no end of file).
bool StillOpen(int peer) {
  struct pollfd pfd = {peer, POLLIN, 0};
  return poll(&pfd, 1, 50) == 0;
}

void SetRemote(connectorchild_t *cc, const char *ip) {
  mutex_lock(&cc->userlock);
  vbuf_set_slice(&cc->remoteip_buf, slice_from_str(ip));
  cc->remoteip = const_cast<char *>(vbuf_tostring(&cc->remoteip_buf));
  mutex_unlock(&cc->userlock);
}

time_t MonotonicNow() { return get_timing_secs(nullptr); }

constexpr const char *kConfig =
    "PERSISTFILES=1\nREFRESH_SLEEP=5\n"
    "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=2\nADDRESS=127.0.0.1:2775\n"
    "RETRYTIME=30\n>\n"
    "CONNECTOR fixed <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n"
    "TCPSOURCEPORT=5000\n>\n"
    "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n>\n";

class Close : public ConnectorsTest {
 protected:
  void SetUp() override {
    ConnectorsTest::SetUp();
    connector_install_hooks();
    ASSERT_EQ(Create(kConfig), 0);
    for (const char *name : {"out", "fixed", "in"}) ASSERT_NE(Instance(name), nullptr);
  }
  void TearDown() override {
    for (int fd : peers_) close(fd);
    ConnectorsTest::TearDown();
  }
  static connector_t *Find(const char *name) { return connector_find(slice_from_str(name)); }
  // A new instance of the connector, bound over a loopback connection counted as a session; the
  // peer's end is closed by the fixture.
  connectorchild_t *Session(const char *name, int *peer = nullptr) {
    connectorchild_t *cc = connector_createchild(Find(name));
    LoopbackPair p = Connect();
    cc_new_connection(cc, p.gateway);
    SetRemote(cc, "127.0.0.1");
    cc_register_instance(cc);
    cc_setstate(cc, ZRTTHREADSTATE_BOUND);
    peers_.push_back(p.peer);
    if (peer != nullptr) *peer = p.peer;
    return cc;
  }
  // A message of "out" as an instance took it from the queue, stored; held until long ago.
  QE *TakenOut(int refused = 0) {
    QE *qe = Taken("out");
    qe->holduntil = {1000, 0};
    qe->npdusnaked = static_cast<uint8_t>(refused);
    return qe;
  }
  // A submit written for the message and waiting for its response.
  static void Unanswered(connectorchild_t *cc, QE *qe, int trn) {
    opsent_t *op = opsent_create();
    op->trn = trn;
    op->qepdu = qepdu_create();
    op->qepdu->qe = qe;
    op->qepdu->seqno = 1;
    pbuf_append(&cc->opssent, op);
  }
  // Every entry of the queue of "out", taken out, by id.
  static std::map<std::string, QE *> Drain() {
    std::map<std::string, QE *> out;
    list_t *list = connector_getqueue_for(Find("out"), 0, nullptr, nullptr);
    while (QE *qe = list != nullptr ? static_cast<QE *>(list_extractfirst(list)) : nullptr)
      out[qe_id_s(qe)] = qe;
    return out;
  }
  std::string PduLog(const char *name) const {
    return spool_.read(std::string("log/pdu.") + name);
  }

  std::vector<int> peers_;
};

// Three submits without answer go back retried, the message that only waited for the link goes
// back untouched (a dropped link is not its failure), the session is logged off once, and the
// connection closes.
TEST_F(Close, DisconnectGivesBackTheSessionAndLogsItOnce) {
  int peer = -1;
  connectorchild_t *cc = Session("out", &peer);
  std::vector<std::string> unanswered;
  for (int trn = 1; trn <= 3; trn++) {
    QE *qe = TakenOut();
    unanswered.push_back(qe_id_s(qe));
    Unanswered(cc, qe, trn);
  }
  QE *current = TakenOut();
  const std::string current_id = qe_id_s(current);
  cc_swap_qe(cc, current);

  connector_disconnect(cc);

  EXPECT_EQ(cc_getstate(cc), ZRTTHREADSTATE_IDLE);
  EXPECT_EQ(cc->qe, nullptr);
  EXPECT_EQ(pbuf_size(&cc->opssent), 0);
  EXPECT_STREQ(cc->remoteip, "");
  int inuse = -1;
  connector_instances_inuse(Find("out"), &inuse, nullptr);
  EXPECT_EQ(inuse, 0);
  EXPECT_TRUE(PeerSeesClose(peer));

  std::map<std::string, QE *> back = Drain();
  ASSERT_EQ(back.size(), 4u);
  for (const std::string &id : unanswered) {
    ASSERT_EQ(back.count(id), 1u) << id;
    EXPECT_EQ(back[id]->tries, 1) << "an unanswered submit is a failed attempt";
  }
  ASSERT_EQ(back.count(current_id), 1u);
  EXPECT_EQ(back[current_id]->tries, 0);
  EXPECT_EQ(back[current_id]->holduntil.tv_sec, 1000) << "not held again";
  for (auto &e : back) qe_free(e.second);

  EXPECT_EQ(CountOf(PduLog("out"), "Disconnected from 127.0.0.1"), 1);
  EXPECT_EQ(CountOf(EventLog("out"), "DISCONNECT OK"), 1);
  connector_disconnect(cc);  // nothing left to tear down: no second line
  EXPECT_EQ(CountOf(PduLog("out"), "Disconnected from"), 1);
}

// An instance counted for a connect that never got a connection (refused, or its TLS failed)
// is uncounted without a "Disconnected" line or event; one whose connection closes logs both.
TEST_F(Close, OnlyAClosedConnectionIsLoggedAsDisconnected) {
  struct Case {
    const char *what;
    bool connected;
    int lines;
  } const cases[] = {
      {"refused connect", false, 0},
      {"connection closed", true, 1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const int pdu_before = CountOf(PduLog("out"), "Disconnected");
    const int events_before = CountOf(EventLog("out"), "DISCONNECT OK");
    connectorchild_t *cc = nullptr;
    if (k.connected) {
      cc = Session("out");
    } else {
      cc = connector_createchild(Find("out"));
      cc_register_instance(cc);  // as the connect does before it tries
    }
    connector_disconnect(cc);
    EXPECT_EQ(CountOf(PduLog("out"), "Disconnected") - pdu_before, k.lines);
    EXPECT_EQ(CountOf(EventLog("out"), "DISCONNECT OK") - events_before, k.lines);
    int inuse = -1;
    connector_instances_inuse(Find("out"), &inuse, nullptr);
    EXPECT_EQ(inuse, 0) << "still counted";
  }
}

// A current message one of whose PDUs the peer refused takes the failure decision instead of
// going back untouched.
TEST_F(Close, CurrentMessageWithARefusedPduIsNotPutBackUntouched) {
  connectorchild_t *cc = Session("out");
  QE *qe = TakenOut(1);
  const std::string id = qe_id_s(qe);
  cc_swap_qe(cc, qe);
  connector_disconnect(cc);
  std::map<std::string, QE *> back = Drain();
  if (back.count(id)) {
    EXPECT_GT(back[id]->tries, 0) << "went back as if untouched";
  }
  for (auto &e : back) qe_free(e.second);
}

// The owner's reference goes with the disconnect, once: a reference someone else took (a reader,
// a read event) keeps the connection open through a second disconnect, and its release closes it.
TEST_F(Close, DisconnectReleasesOnlyTheOwnersReference) {
  int peer = -1;
  connectorchild_t *cc = Session("out", &peer);
  KIVSocket *reader = fd_fb_get(cc->FD);
  ASSERT_NE(reader, nullptr);
  connector_disconnect(cc);
  EXPECT_TRUE(StillOpen(peer));
  connector_disconnect(cc);
  EXPECT_TRUE(StillOpen(peer)) << "a second disconnect took the reader's reference";
  EXPECT_EQ(fd_fb_get(cc->FD), nullptr) << "a disconnected handle hands out no new references";
  fd_fb_release(reader);
  EXPECT_TRUE(PeerSeesClose(peer));

  // A new connection on the same handle has an owner again, released once whoever asks first.
  LoopbackPair p = Connect();
  peers_.push_back(p.peer);
  cc_new_connection(cc, p.gateway);
  EXPECT_EQ(connector_release_owner_ref(cc->FD), 1);
  EXPECT_EQ(connector_release_owner_ref(cc->FD), 0);
  EXPECT_TRUE(PeerSeesClose(p.peer));
  connector_disconnect(cc);
  EXPECT_EQ(connector_release_owner_ref(nullptr), 0);
}

// After a disconnect of an incoming connector, or of one binding fixed source ports, new
// connections wait REFRESH_SLEEP seconds; a longer hold already set is never lowered.
TEST_F(Close, HoldAfterDisconnectOnlyRises) {
  struct Case {
    const char *what;
    const char *connector;
    time_t held_for;  // the hold before, from now; 0 none
    time_t expect;    // the hold after, from now; 0 none
  } const cases[] = {
      {"incoming", "in", 0, 5},
      {"fixed source port", "fixed", 0, 5},
      {"outgoing without fixed port", "out", 0, 0},
      {"a longer hold stays", "in", 600, 600},
      {"a shorter hold rises", "fixed", 2, 5},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    connector_t *c = Find(k.connector);
    const time_t now = MonotonicNow();
    c->holduntil = {k.held_for > 0 ? now + k.held_for : 0, 0};
    connector_disconnect(Session(k.connector));
    if (k.expect == 0) {
      EXPECT_EQ(c->holduntil.tv_sec, 0);
    } else {
      EXPECT_GE(c->holduntil.tv_sec, now + k.expect);
      EXPECT_LE(c->holduntil.tv_sec, MonotonicNow() + k.expect);
    }
  }
}

// An MX instance gives the mail-domain session it took back once, however often its session is
// torn down (a failure's close, then the close at MAXFAILEDCONNECTS): another instance's session
// of the same domain stays counted.
TEST_F(Close, MailDomainSessionIsGivenBackOnce) {
  connector_setflags(Find("out"), CONNECTOR_FLAGS_WORD0, CONNECTOR_FLAG_ADDRESS_MX);
  dns_init(nullptr);
  vbuf_t name;
  vbuf_init_slice(&name, slice_from_str("mx.test"));
  domaininfo_t *d = dns_getlockeddomain(&name, nullptr);
  ASSERT_NE(d, nullptr);
  d->sessions = 2;  // this instance's, counted when its message was selected, and another one's
  dns_domainunlock(d);
  connectorchild_t *cc = connector_createchild(Find("out"));
  connectorthread_t *ct = connectorthread_create(cc, CT_FLAG_WRITER);
  ASSERT_EQ(connector_usedomain(ct, d), 0);
  connector_disconnect(cc);
  connector_disconnect(cc);
  dns_domainlock(d);
  EXPECT_EQ(d->sessions, 1) << "another instance's session was given back too";
  dns_domainunlock(d);
  connectorthread_free(ct);
  vbuf_freeptr(&name);
  cc->domaininfo = nullptr;
  dns_destroy();
}

// ---- the reader ----

zrtthread_t reader_handle;  // stands for the reader's thread handle

// A reader on the instance's connection: a polite one polls and ends when the instance is aborted;
// a blocked one sits in a read without time limit.
class Reader {
 public:
  // The handle reference is taken before the thread starts, as a started reader holds it: a close
  // coming at once must find a reader that has it (a reference asked for after the close began is
  // refused).
  Reader(connectorchild_t *cc, bool polite) : cc_(cc), ref_(fd_fb_get(cc->FD)) {
    cc_setreaderstate(cc, ZRTTHREADSTATE_CONNECTED);
    mutex_lock(&cc->readerlock);
    cc->readerthread = &reader_handle;
    mutex_unlock(&cc->readerlock);
    thread_ = std::thread([this, polite] { Run(polite); });
  }
  ~Reader() {
    if (thread_.joinable()) thread_.join();
  }
  bool read_ended_by_close() const { return ended_by_close_; }

 private:
  void Run(bool polite) {
    KIVSocket *ref = ref_;
    char buf[64];
    if (polite) {
      while (!(cc_getflags(cc_) & CC_FLAG_ABORT)) {
        struct pollfd pfd = {ref->fd, POLLIN, 0};
        poll(&pfd, 1, 20);
      }
    } else {
      ended_by_close_ = recv(ref->fd, buf, sizeof buf, 0) == 0;
    }
    fd_fb_release(ref);
    cc_setreaderstate(cc_, ZRTTHREADSTATE_DEAD);
  }

  connectorchild_t *cc_;
  KIVSocket *ref_;
  std::atomic<bool> ended_by_close_{false};
  std::thread thread_;
};

TEST_F(Close, GentleCloseLetsAPoliteReaderFinishThenDisconnects) {
  int peer = -1;
  connectorchild_t *cc = Session("out", &peer);
  Reader reader(cc, true);
  const time_t start = MonotonicNow();
  connector_gentleclose(cc);
  EXPECT_LT(MonotonicNow() - start, 10) << "waited out the whole grace";
  EXPECT_EQ(cc_getreaderstate(cc), ZRTTHREADSTATE_DEAD);
  EXPECT_EQ(cc->readerthread, nullptr);
  EXPECT_EQ(cc_getstate(cc), ZRTTHREADSTATE_IDLE);
  EXPECT_TRUE(PeerSeesClose(peer));
}

// A reader blocked in a read is woken by the shutdown of the socket, not cancelled; its reference
// goes only once it is DEAD.
TEST_F(Close, CloseReaderWakesABlockedReadAndWaitsForDead) {
  int peer = -1;
  connectorchild_t *cc = Session("out", &peer);
  auto reader = std::make_unique<Reader>(cc, false);
  auto closing = std::async(std::launch::async, [cc] { cc_closereader(cc); });
  if (closing.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the blocked reader was never woken";
    shutdown(cc->FD->fd, SHUT_RDWR);
  }
  closing.get();
  reader.reset();
  EXPECT_EQ(cc_getreaderstate(cc), ZRTTHREADSTATE_DEAD);
  EXPECT_EQ(cc->readerthread, nullptr);
  connector_disconnect(cc);
}

// A reader that says DEAD just as the close asks it to stop (here: while the close logs that it
// is closing it) must not be left in a state that is never exactly DEAD again.
std::atomic<connectorchild_t *> dies_at_next_log{nullptr};

void DieAtNextLog(time_t *secs, int *usecs) {
  if (connectorchild_t *cc = dies_at_next_log.exchange(nullptr)) {
    mutex_lock(&cc->threadlock);
    cc->readerthreadstate = ZRTTHREADSTATE_DEAD;
    mutex_unlock(&cc->threadlock);
  }
  xgettime2(secs, usecs);
}

TEST_F(Close, CloseReaderReturnsForAReaderThatEndsAsItIsAsked) {
  connectorchild_t *cc = Session("out");
  cc_setreaderstate(cc, ZRTTHREADSTATE_CONNECTED);
  mutex_lock(&cc->readerlock);
  cc->readerthread = &reader_handle;
  mutex_unlock(&cc->readerlock);
  log_set_clock(DieAtNextLog);
  dies_at_next_log = cc;
  auto closing = std::async(std::launch::async, [cc] { cc_closereader(cc); });
  const bool returned = closing.wait_for(3s) == std::future_status::ready;
  log_set_clock(nullptr);
  if (!returned) cc_setreaderstate(cc, ZRTTHREADSTATE_DEAD);  // let the waiting close go
  closing.get();
  EXPECT_TRUE(returned) << "waits for ever for a reader that has ended";
  EXPECT_EQ(cc_getreaderstate(cc), ZRTTHREADSTATE_DEAD);
  EXPECT_EQ(cc->readerthread, nullptr);
  connector_disconnect(cc);
}

// ---- shutdown ----

// An instance thread that ends (DEAD) some time after its instance is asked to terminate.
class InstanceThread {
 public:
  InstanceThread(connectorchild_t *cc, std::chrono::milliseconds linger) : cc_(cc) {
    thread_ = std::thread([this, linger] {
      while (!(cc_getflags(cc_) & CC_FLAG_TERMINATE)) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(linger);
      cc_setstate(cc_, ZRTTHREADSTATE_DEAD);
    });
  }
  ~InstanceThread() {
    cc_setflags(cc_, CC_FLAG_TERMINATE);
    thread_.join();
  }

 private:
  connectorchild_t *cc_;
  std::thread thread_;
};

class Shutdown : public testing::Test {
 protected:
  void SetUp() override { connectors_init(); }
  void TearDown() override {
    threads_.clear();
    connectors_free();
  }
  void Add(const char *name, int type, std::chrono::milliseconds linger = 0ms) {
    connector_t *c = connector_create(name);
    c->type = type;
    connector_add(c);
    connectorchild_t *cc = connector_createchild(c);
    cc_setstate(cc, ZRTTHREADSTATE_BOUND);
    threads_.push_back(std::make_unique<InstanceThread>(cc, linger));
  }

  KivDir dir_;
  std::vector<std::unique_ptr<InstanceThread>> threads_;
};

TEST_F(Shutdown, PausesBetweenPassesOnlyWhileThreadsAreAlive) {
  struct Case {
    const char *what;
    std::chrono::milliseconds outgoing_linger;
    bool pause;
  } const cases[] = {
      {"all end at once", 0ms, false},
      {"an outgoing thread outlives the first check", 600ms, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Add("in", 1);
    Add("out", 2, k.outgoing_linger);
    LogLines log;
    connector_shutdown();
    const std::string &text = log.text();
    EXPECT_EQ(CountOf(text, "connector_shutdown: Shutting down 2 connectors\n"), 1);
    EXPECT_EQ(CountOf(text, "Leftover threads"), 0);
    EXPECT_EQ(CountOf(text, "pausing before closing outgoing"), 0) << "no proxy connector";
    EXPECT_EQ(CountOf(text, "pausing before closing incoming"), k.pause ? 1 : 0);
    TearDown();
    SetUp();
  }
}

TEST_F(Shutdown, WithoutConnectorsSaysSo) {
  LogLines log;
  connector_shutdown();
  EXPECT_EQ(log.count("connector_shutdown: No connectors defined.\n"), 1);
}

}  // namespace
