// Sending over a socket pair with a line driver: the test thread is the instance's writer (and
// its reader of responses) on one end, a peer thread on the other end records what arrives and
// the test answers through it. Connectors come from server.cfg, messages are stored in the
// LevelDB store (a finished message leaves it, a retried one stays). Covered: the window and the
// logout that passes it, operations handed over by other threads, MSGDELAY, a multi-part message
// with a refused part, a response waiting for the sender's message lock, unknown responses, the
// SMSC id and the final status, expiry of unanswered operations (the message queued again once,
// however its PDUs end), a driver refusing half way, and lost connections that put messages back.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/thread/deadline.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/pbuf.h"
#include "config/ozmstatus.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/csm.h"
#include "connector/group/group.h"
#include "connector/queue/queue.h"
#include "connector/receive/seams.h"
#include "connector/send/send.h"
#include "message/ozm.h"
#include "message/store/qe-db.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "tests/connector/connectors_fixture.h"
#include "tests/connector/line_driver.h"

namespace {

// Route-log updates: every status a message passes through, with its SMSCID and REASON then.
struct Update {
  std::string id;
  int status;
  std::string smscid;
  int reason;
  bool unlocked;  // the message's lock was free at the update
  std::string reasontext;
};
std::mutex g_mu;
std::vector<Update> g_updates;

}  // namespace

void routelog_update(QE *qe, int status, const char *, int, int) {
  const bool unlocked = pthread_mutex_trylock(&qe->lock.mutex) == 0;
  if (unlocked) pthread_mutex_unlock(&qe->lock.mutex);
  std::lock_guard<std::mutex> lock(g_mu);
  g_updates.push_back({qe_id_s(qe), status, qe_option_get(qe, OZM_KEY_SMSCID) != nullptr
                                                 ? qe_option_get(qe, OZM_KEY_SMSCID)
                                                 : "",
                       qe_option_getint(qe, OZM_KEY_REASON, 0), unlocked,
                       qe_option_get(qe, OZM_KEY_REASONTEXT) != nullptr
                           ? qe_option_get(qe, OZM_KEY_REASONTEXT)
                           : ""});
}

namespace {

using Clock = std::chrono::steady_clock;

// The peer end of the pair: a thread collects the lines that arrive, with their arrival time.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd), thread_([this] { Run(); }) {}
  ~Peer() { Close(); }
  void Close() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // A paused peer reads nothing, so that the writer's socket fills up.
  void Pause(bool paused) { paused_ = paused; }
  void Send(const std::string &line) {
    std::string text = line + "\n";
    ASSERT_EQ(write(fd_, text.data(), text.size()), (ssize_t)text.size());
  }
  // Wait up to timeout_ms until n lines have arrived; the lines so far.
  std::vector<std::string> Lines(size_t n, int timeout_ms = 2000) {
    auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < until) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (lines_.size() >= n) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  std::vector<Clock::time_point> Times() {
    std::lock_guard<std::mutex> lock(mu_);
    return times_;
  }

 private:
  void Run() {
    std::string partial;
    while (!stop_) {
      if (paused_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      char buf[4096];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      partial.append(buf, n);
      for (size_t at; (at = partial.find('\n')) != std::string::npos;) {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.push_back(partial.substr(0, at));
        times_.push_back(Clock::now());
        partial.erase(0, at + 1);
      }
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<Clock::time_point> times_;
  std::thread thread_;
};

// The trn of a "SUBMIT <trn> <hex>" or "LOGOUT <trn>" line.
int TrnOf(const std::string &line) {
  size_t sp = line.find(' ');
  return sp == std::string::npos ? -1 : atoi(line.c_str() + sp + 1);
}

const std::string kOut = "PROTOCOL=UCP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:3000\n";

std::string Section(const char *name, const std::string &extra) {
  return std::string("CONNECTOR ") + name + " <\n" + kOut + extra + ">\n";
}

const std::string kConfig =
    Section("w1", "WINDOWSIZE=1\nDLR_SUPPORT=0\n") +
    Section("delay", "WINDOWSIZE=10\nMSGDELAY=2\nDLR_SUPPORT=0\n") +
    Section("plain", "WINDOWSIZE=10\nDLR_SUPPORT=0\n") +
    Section("dlr", "WINDOWSIZE=10\nDLR_SUPPORT=1\n") +
    Section("exp", "WINDOWSIZE=10\nOPSENTEXPIRES=1\nDLR_SUPPORT=0\n");

class Send : public ConnectorsTest {
 protected:
  void SetUp() override {
    ConnectorsTest::SetUp();
    signal(SIGPIPE, SIG_DFL);  // a write that raised SIGPIPE would end the test program
    {
      std::lock_guard<std::mutex> lock(g_mu);
      g_updates.clear();
    }
    saved_level_ = thread_loglevel;
    thread_loglevel = XLOG_DEBUG2;
    ASSERT_EQ(Create(kConfig), 0);
  }
  void TearDown() override {
    if (cc_ != nullptr) {
      connector_ccops_flush(cc_);  // nothing may be left in flight
      ct_destroy(&ct_);
    }
    peer_.reset();
    thread_loglevel = saved_level_;
    ConnectorsTest::TearDown();
  }
  static connector_t *Find(const char *name) { return connector_find(slice_from_str(name)); }
  // A bound session of the connector on a socket pair, the line driver installed.
  void Open(const char *name) {
    if (cc_ != nullptr) {  // the previous session ends; its instance stays with its connector
      connector_ccops_flush(cc_);
      ct_destroy(&ct_);
      peer_.reset();
    }
    Instance(name);
    connector_ = Find(name);
    line_driver_install(connector_);
    cc_ = connector_createchild(connector_);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    cc_new_connection(cc_, fds[0]);
    cc_setstate(cc_, ZRTTHREADSTATE_BOUND);
    ct_init(&ct_, cc_, CT_FLAG_WRITER | CT_FLAG_READER);
    ct_update(&ct_);
    peer_ = std::make_unique<Peer>(fds[1]);
  }
  // A stored message with text, as the instance took it from the queue.
  QE *Message(const std::string &text) {
    QE *qe = qe_create();
    qe_option_add(qe, OZM_KEY_SOURCEADDR, "4930123");
    qe_option_add(qe, OZM_KEY_DESTADDR, "4915100000");
    qe_option_add(qe, OZM_KEY_MESSAGE, text.c_str());
    EXPECT_EQ(qe_db_getid(qe), 0);
    EXPECT_EQ(qe_db_save(connector_, qe, nullptr), 0);
    return qe;
  }
  int SendQe(QE *qe) {
    connector_event_t event = CONNECTOR_EVENT_SEND;
    vbuf_t text;
    vbuf_init0(&text);
    int rc = connector_send(&ct_, qe, &event, &text);
    vbuf_freeptr(&text);
    return rc;
  }
  int Sent() {
    mutex_lock(&cc_->opssent_lock);
    int n = pbuf_size(&cc_->opssent);
    mutex_unlock(&cc_->opssent_lock);
    return n;
  }
  int Pending() {
    mutex_lock(&cc_->pending_messages_lock);
    int n = pbuf_size(&cc_->pending_messages);
    mutex_unlock(&cc_->pending_messages_lock);
    return n;
  }
  int Queued() { return connector_queuesize(connector_, get_timing_secs(nullptr), 0); }
  // The route-log statuses of a message, in order.
  static std::vector<int> Statuses(const std::string &id) {
    std::lock_guard<std::mutex> lock(g_mu);
    std::vector<int> out;
    for (const Update &u : g_updates)
      if (u.id == id) out.push_back(u.status);
    return out;
  }
  static Update Last(const std::string &id) {
    std::lock_guard<std::mutex> lock(g_mu);
    for (auto it = g_updates.rbegin(); it != g_updates.rend(); ++it)
      if (it->id == id) return *it;
    return {id, -1, "", 0, false, ""};
  }
  // Every log file's text (debug lines and event logs).
  std::string AllLogs() const {
    std::string all;
    for (const auto &e : std::filesystem::directory_iterator(spool_.path("log")))
      if (e.is_regular_file()) all += spool_.read("log/" + e.path().filename().string());
    return all;
  }
  // Answer the n-th line the peer received.
  void Answer(size_t n, int status, const std::string &smscid = "") {
    auto lines = peer_->Lines(n + 1);
    ASSERT_GT(lines.size(), n);
    std::string resp = "RESP " + std::to_string(TrnOf(lines[n])) + " " + std::to_string(status);
    if (!smscid.empty()) resp += " " + smscid;
    peer_->Send(resp);
    ASSERT_EQ(line_driver_read(&ct_), 0);
  }

  int saved_level_ = 0;
  connector_t *connector_ = nullptr;
  connectorchild_t *cc_ = nullptr;
  connectorthread_t ct_{};
  std::unique_ptr<Peer> peer_;
};

// Window 1: the second submit waits in pending_messages until the first is answered, while a
// logout passes the window at once; the waiting submit goes out when the writer drains the list.
TEST_F(Send, WindowHoldsSubmitsButNotLogout) {
  Open("w1");
  QE *first = Message("one");
  QE *second = Message("two");
  const std::string id1 = qe_id_s(first), id2 = qe_id_s(second);
  ASSERT_EQ(SendQe(first), 0);
  ASSERT_EQ(SendQe(second), 0);
  EXPECT_EQ(Sent(), 1);
  EXPECT_EQ(Pending(), 1) << "the second submit waits behind the window";
  ASSERT_EQ(line_driver_logout(&ct_), 0);
  auto lines = peer_->Lines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("SUBMIT ", 0), 0u);
  EXPECT_EQ(lines[1].rfind("LOGOUT ", 0), 0u) << "the logout is never held back";
  EXPECT_EQ(Pending(), 1);

  Answer(0, 0);
  Answer(1, 0);
  EXPECT_EQ(Last(id1).status, OZM_STATUS_DELIVERED);
  EXPECT_EQ(Sent(), 0);
  int close_after = 0, activity = 0;
  mutex_lock(&cc_->pending_messages_lock);
  EXPECT_EQ(connector_send_pendings(&ct_, &cc_->pending_messages, &close_after, &activity, 1), 0);
  mutex_unlock(&cc_->pending_messages_lock);
  EXPECT_EQ(activity, 1);
  EXPECT_EQ(close_after, 0);
  lines = peer_->Lines(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "SUBMIT " + std::to_string(TrnOf(lines[2])) + " 74776F");  // "two"
  Answer(2, 0);
  EXPECT_EQ(Last(id2).status, OZM_STATUS_DELIVERED);
  EXPECT_EQ(qe_leveldb_count(), 0) << "both finished";
}

// Threads other than the writer only queue: a reply handed over by the reader waits in
// pending_replies, and the writer's next write sends it first.
TEST_F(Send, OtherThreadsQueueAndTheWriterSendsRepliesFirst) {
  Open("plain");
  std::thread([this] {
    connectorthread_t reader;
    ct_init(&reader, cc_, CT_FLAG_READER);
    oppending_t *reply = oppending_create();
    reply->flags = OPPENDING_ACTIVITY;
    vbuf_append(&reply->vbuf, "ACK 5\n");
    EXPECT_EQ(ct_add_pending(&reader, reply), 0);
    ct_destroy(&reader);
  }).join();
  mutex_lock(&cc_->pending_replies_lock);
  EXPECT_EQ(pbuf_size(&cc_->pending_replies), 1);
  mutex_unlock(&cc_->pending_replies_lock);
  EXPECT_TRUE(peer_->Lines(1, 100).empty()) << "nothing written by the reader";
  ASSERT_EQ(SendQe(Message("x")), 0);
  auto lines = peer_->Lines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "ACK 5");
  EXPECT_EQ(lines[1].rfind("SUBMIT ", 0), 0u);
  Answer(1, 0);
  EXPECT_EQ(qe_leveldb_count(), 0);
}

// MSGDELAY 2 (tenths of a second) spaces the PDUs of a message by at least 200 ms.
TEST_F(Send, MsgDelaySpacesSubmits) {
  Open("delay");
  EXPECT_EQ(connector_->msgdelay, 200);
  QE *qe = Message(std::string(200, 'a'));  // two parts
  const auto start = Clock::now();
  ASSERT_EQ(SendQe(qe), 0);
  const auto took = Clock::now() - start;
  auto lines = peer_->Lines(2);
  ASSERT_EQ(lines.size(), 2u);
  // Bounds that a loaded machine cannot break: the second PDU cannot arrive before its write,
  // which follows the first PDU's pause; each PDU is followed by one.
  EXPECT_GE(peer_->Times()[1] - start, std::chrono::milliseconds(200));
  EXPECT_GE(took, std::chrono::milliseconds(400));
  Answer(0, 0);
  Answer(1, 0);
  EXPECT_EQ(qe_leveldb_count(), 0);
}

// A three-part message whose second part is refused ends FAILED with REASON = that status, only
// after the third response; each PDU's response is its own SEND event.
TEST_F(Send, RefusedPartFailsMessageAfterLastResponse) {
  Open("plain");
  QE *qe = Message(std::string(400, 'b'));  // 153 + 153 + 94
  const std::string id = qe_id_s(qe);
  const std::string events = EventLog("plain");
  ASSERT_EQ(SendQe(qe), 0);
  ASSERT_EQ(peer_->Lines(3).size(), 3u);
  EXPECT_EQ(Sent(), 3);
  Answer(0, 0, "X1");
  Answer(1, 88);
  EXPECT_EQ(qe_leveldb_count(), 1) << "not finished before the third response";
  Answer(2, 0);
  EXPECT_EQ(qe_leveldb_count(), 0);
  const Update last = Last(id);
  EXPECT_EQ(last.status, OZM_STATUS_FAILED);
  EXPECT_EQ(last.reason, 88);
  const std::string added = EventLog("plain").substr(events.size());
  EXPECT_EQ(CountOf(added, "SEND"), 4) << "three PDU events and the message's end:\n" << added;
  EXPECT_EQ(CountOf(added, "SEND ERR"), 2) << added;
  EXPECT_NE(added.find(" 103:88 "), std::string::npos) << added;
  EXPECT_EQ(CountOf(added, "SEND ERR (info=\"88 refused\")"), 1)
      << "the message ends on the refused part's code:\n" << added;
}

// A part refused without a text leaves no text of an earlier attempt on the message: the end
// (on that part's code, after the last response) does not report the old text.
TEST_F(Send, RefusalWithoutTextDropsAnEarlierText) {
  Open("plain");
  QE *qe = Message(std::string(400, 'e'));  // three parts
  qe_option_replace(qe, OZM_KEY_REASONTEXT, "from an earlier attempt");
  const std::string id = qe_id_s(qe);
  const std::string events = EventLog("plain");
  ASSERT_EQ(SendQe(qe), 0);
  auto lines = peer_->Lines(3);
  ASSERT_EQ(lines.size(), 3u);
  Answer(0, 0);
  connector_handle_response(&ct_, TrnOf(lines[1]), OZM_SMSCOP_SEND, 88, slice_t{0, nullptr}, 88,
                            nullptr, 0);
  EXPECT_EQ(Last(id).reasontext, "") << "the refusal's own (empty) text";
  Answer(2, 0);
  const Update last = Last(id);
  EXPECT_EQ(last.status, OZM_STATUS_FAILED);
  EXPECT_EQ(last.reason, 88);
  const std::string added = EventLog("plain").substr(events.size());
  const size_t at = added.rfind("SEND ERR (info=");  // the message's own end
  ASSERT_NE(at, std::string::npos) << added;
  const std::string end = added.substr(at, added.find('\n', at) - at);
  EXPECT_EQ(end.rfind("SEND ERR (info=\"88\")", 0), 0u) << end;
  EXPECT_EQ(end.find("earlier attempt"), std::string::npos) << end;
  EXPECT_EQ(qe_leveldb_count(), 0);
}

// A response that arrives while the sender holds the message lock waits with its operation still
// listed, and the message is finished only after the sender lets go; a sender that takes the
// message's operations out meanwhile (to put it back) leaves the response nothing to touch.
TEST_F(Send, ResponseWaitsForTheSendersMessageLock) {
  Open("plain");
  for (const bool take_back : {false, true}) {
    SCOPED_TRACE(take_back ? "operations taken back" : "sender lets go");
    QE *qe = Message("m");
    const std::string id = qe_id_s(qe);
    const size_t n = peer_->Lines(0).size();
    ASSERT_EQ(SendQe(qe), 0);
    auto lines = peer_->Lines(n + 1);
    ASSERT_EQ(lines.size(), n + 1);
    mutex_lock(&qe->lock);  // the sender still holds the message
    std::atomic<bool> done{false};
    std::thread reader([&] {
      connectorthread_t rt;
      ct_init(&rt, cc_, CT_FLAG_READER);
      line_driver_response(&rt, "RESP " + std::to_string(TrnOf(lines[n])) + " 0");
      ct_destroy(&rt);
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done);
    EXPECT_EQ(Sent(), 1) << "the operation stays listed while the message is locked";
    if (take_back) {
      EXPECT_EQ(cc_clear_qe_ops(cc_, qe), 1);
    }
    mutex_unlock(&qe->lock);
    reader.join();
    if (take_back) {
      EXPECT_TRUE(Statuses(id).empty()) << "the response found nothing";
      connector_addqe(connector_, qe);
    } else {
      EXPECT_EQ(Last(id).status, OZM_STATUS_DELIVERED);
    }
  }
}

// Transaction numbers wrap (CIMD2 counts modulo 256), so two sent operations may share one: a
// response takes the oldest and leaves the other for its own response.
TEST_F(Send, ResponseTakesTheOldestOperationWithItsTrn) {
  Open("plain");
  opsent_t *older = opsent_create(), *newer = opsent_create();
  older->trn = newer->trn = 9;
  older->operation = 1;
  newer->operation = 2;
  EXPECT_EQ(cc_opssent_append(cc_, older), 1);
  EXPECT_EQ(cc_opssent_append(cc_, newer), 2);
  EXPECT_EQ(connector_queue_extractopsent(cc_, 9, 1), older);
  EXPECT_EQ(Sent(), 1);
  EXPECT_EQ(connector_queue_extractopsent(cc_, 9, 0), newer);
  EXPECT_EQ(connector_queue_extractopsent(cc_, 9, 0), nullptr);
  opsent_free(older);
  opsent_free(newer);
}

// A response for an unknown trn is logged at WARNING and changes nothing.
TEST_F(Send, UnknownTrnIsLoggedAndIgnored) {
  Open("plain");
  QE *qe = Message("hello");
  const std::string id = qe_id_s(qe);
  ASSERT_EQ(SendQe(qe), 0);
  ASSERT_EQ(peer_->Lines(1).size(), 1u);
  ASSERT_NE(TrnOf(peer_->Lines(1)[0]), 77);
  peer_->Send("RESP 77 0");
  ASSERT_EQ(line_driver_read(&ct_), 0);
  EXPECT_EQ(Sent(), 1);
  EXPECT_TRUE(Statuses(id).empty());
  EXPECT_EQ(qe_leveldb_count(), 1);
  bool found = false;
  std::string logs = AllLogs();
  for (size_t at = 0, end; (end = logs.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = logs.substr(at, end - at);
    if (line.find("Could not find operation with trn 77, invalid trn or response received too "
                  "late") != std::string::npos)
      found = line.find("WARNING") != std::string::npos;
  }
  EXPECT_TRUE(found) << logs.substr(logs.size() > 3000 ? logs.size() - 3000 : 0);
  Answer(0, 0);
  EXPECT_EQ(Last(id).status, OZM_STATUS_DELIVERED);
}

// The final status and the SMSC id: DLR_SUPPORT gives RELAYED, else DELIVERED; a response
// without an SMSC id on a connector without DLR_SUPPORT gives the message its own id.
TEST_F(Send, FinalStatusAndSmscId) {
  struct Case {
    const char *connector;
    const char *smscid;  // in the response
    int status;
    bool own_id;         // SMSCID is the message's own id
  } const cases[] = {
      {"plain", "", OZM_STATUS_DELIVERED, true},
      {"plain", "S42", OZM_STATUS_DELIVERED, false},
      {"dlr", "", OZM_STATUS_RELAYED, false},
      {"dlr", "S43", OZM_STATUS_RELAYED, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(std::string(k.connector) + " '" + k.smscid + "'");
    if (connector_ != Find(k.connector)) Open(k.connector);
    QE *qe = Message("hi");
    const std::string id = qe_id_s(qe);
    const size_t n = peer_->Lines(0).size();
    ASSERT_EQ(SendQe(qe), 0);
    Answer(n, 0, k.smscid);
    const Update last = Last(id);
    EXPECT_EQ(last.status, k.status);
    EXPECT_EQ(last.smscid, k.own_id ? id : std::string(k.smscid));
  }
}

// OPSENTEXPIRES 1: an unanswered submit is dropped with the "expired" line and its message queued
// again exactly once, whatever then happens to its sibling PDUs (their own expiry a second later,
// or the flush of the session); a late response finds nothing.
TEST_F(Send, ExpiredMessageIsQueuedAgainOnce) {
  Open("exp");
  for (const bool flush : {true, false}) {
    SCOPED_TRACE(flush ? "then the session is flushed" : "then the siblings expire");
    const size_t seen = peer_->Lines(0).size();
    const int queued_before = Queued();
    QE *qe = Message(std::string(400, 'c'));  // three parts
    const std::string id = qe_id_s(qe);
    ASSERT_EQ(SendQe(qe), 0);
    ASSERT_EQ(peer_->Lines(seen + 3).size(), seen + 3);
    // The siblings were written a second later than the first.
    mutex_lock(&cc_->opssent_lock);
    for (int i = 1; i < pbuf_size(&cc_->opssent); i++)
      static_cast<opsent_t *>(pbuf_getat(&cc_->opssent, i))->expires += 1;
    mutex_unlock(&cc_->opssent_lock);
    Answer(seen + 1, 0);  // one sibling is answered

    const int cleared = line_driver::cleared_trns();
    int expired = 0;
    for (int i = 0; i < 300 && expired == 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      expired = connector_ccops_expired(&ct_);
    }
    EXPECT_EQ(expired, 1);
    EXPECT_EQ(Sent(), 0) << "the message's other sent PDU left with it";
    EXPECT_GE(line_driver::cleared_trns() - cleared, 2) << "driver records cleared";
    EXPECT_NE(AllLogs().find("(no response received), will disconnect"), std::string::npos);
    EXPECT_EQ(Queued(), queued_before + 1);

    if (flush) {
      connector_ccops_flush(cc_);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2100));
      EXPECT_EQ(connector_ccops_expired(&ct_), 0) << "the sibling does not expire again";
    }
    int queued = 0;
    for (int s : Statuses(id)) queued += s == OZM_STATUS_QUEUED;
    EXPECT_EQ(queued, 1) << "queued again exactly once";
    Answer(seen + 2, 0);  // too late
    EXPECT_EQ(Queued(), queued_before + 1);
  }
  EXPECT_EQ(qe_leveldb_count(), 2) << "both stay stored for their next attempt";
}

// A driver that refuses the second PDU of three: the code is returned for the caller's retry
// decision and the first PDU, already written, is no longer in flight (its late response finds
// nothing).
int RefuseSecond(connectorthread_t *ct, qepdu_t **pdup) {
  return (*pdup)->seqno == 2 ? 5 : line_driver::send(ct, pdup);
}

TEST_F(Send, DriverRefusalHalfWayLeavesNothingInFlight) {
  Open("plain");
  connector_->func_send = RefuseSecond;
  QE *qe = Message(std::string(400, 'd'));
  EXPECT_EQ(SendQe(qe), 5);
  ASSERT_EQ(peer_->Lines(1).size(), 1u);
  EXPECT_TRUE(peer_->Lines(2, 100).size() == 1) << "the third PDU is not sent";
  EXPECT_EQ(Sent(), 0);
  EXPECT_EQ(Pending(), 0);
  connector_retry_or_terminate(cc_, qe, OZM_SMSCOP_BEFORESEND, CONNECTOR_EVENT_SEND, 0, 5,
                               nullptr);
  Answer(0, 0);  // too late: nothing is touched
  EXPECT_EQ(qe_leveldb_count(), 0);
}

// A driver that finishes or frees the message while sending it (under its lock) asks for it in
// op_after_unlock; the work is done once the lock is released.
qe_op_after_unlock_t g_after_unlock = QE_OP_NONE;
int FinishUnderLock(connectorthread_t *, qepdu_t **pdup) {
  (*pdup)->qe->op_after_unlock = g_after_unlock;
  return 0;
}

TEST_F(Send, WorkDeferredUntilTheMessageIsUnlocked) {
  Open("plain");
  connector_->func_send = FinishUnderLock;
  for (const qe_op_after_unlock_t op : {QE_OP_AFTER_SEND, QE_OP_FREE}) {
    SCOPED_TRACE(op == QE_OP_FREE ? "free" : "after send");
    g_after_unlock = op;
    const int stored = qe_leveldb_count();
    QE *qe = Message("done by the driver");
    const std::string id = qe_id_s(qe);
    EXPECT_EQ(SendQe(qe), 0);
    if (op == QE_OP_AFTER_SEND) {
      const Update last = Last(id);
      EXPECT_EQ(last.status, OZM_STATUS_DELIVERED);
      EXPECT_TRUE(last.unlocked) << "finished after the lock was released";
      EXPECT_EQ(qe_leveldb_count(), stored);
    } else {
      EXPECT_TRUE(Statuses(id).empty()) << "freed without an end";
      EXPECT_EQ(Queued(), 0);
    }
  }
}

// A closed peer: the write gives -2 without SIGPIPE, the message goes back to its queue (not
// FAILED, no try counted) and the instance fails at the connection level.
TEST_F(Send, ClosedPeerPutsMessageBack) {
  Open("plain");
  peer_->Close();
  QE *qe = Message("lost");
  const std::string id = qe_id_s(qe);
  EXPECT_EQ(SendQe(qe), -2);
  EXPECT_EQ(Queued(), 1);
  EXPECT_EQ(Sent(), 0);
  EXPECT_EQ(Pending(), 0);
  for (int s : Statuses(id)) EXPECT_NE(s, OZM_STATUS_FAILED);
  EXPECT_EQ(qe_leveldb_count(), 1);
  EXPECT_EQ(cc_->failedconnects, 1) << "a connection-level failure";
  EXPECT_NE(cc_getstate(cc_), ZRTTHREADSTATE_BOUND);

  // The writer's own write of an operation on the lost connection gives -2.
  ct_update(&ct_);
  ct_.state = ZRTTHREADSTATE_BOUND;
  oppending_t *op = oppending_create();
  op->flags = OPPENDING_ACTIVITY;
  vbuf_append(&op->vbuf, "PING\n");
  EXPECT_EQ(connector_send_pending(&ct_, op, 0), -2);
}

// A write that blocks on a peer reading nothing while the thread tearing the session down flushes
// the instance: the flush took (and freed) the operation's sent record, so the failed write
// leaves it alone.
TEST_F(Send, FlushDuringABlockedWriteLeavesTheRecordToTheFlush) {
  Open("plain");
  peer_->Pause(true);
  oppending_t *op = oppending_create();
  op->flags = OPPENDING_RESPONSE | OPPENDING_ACTIVITY;
  op->trn = 99;
  const std::string big(8 << 20, 'z');  // far more than the socket pair buffers
  vbuf_append(&op->vbuf, big.c_str());
  std::thread teardown([this] {
    for (int i = 0; i < 500 && Sent() == 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the write is blocked now
    connector_ccops_flush(cc_);
    peer_->Close();
  });
  EXPECT_EQ(connector_send_pending(&ct_, op, 0), -2);
  teardown.join();
  EXPECT_EQ(Sent(), 0);
}

// A submit waiting behind the window whose write fails on a lost connection stays listed for the
// flush of the session: the writer is told to close, the state machine hears READ_FATAL, and the
// flush puts the waiting message back untouched beside the unanswered one, which is retried.
TEST_F(Send, QueuedSubmitOnLostConnectionGoesBackWithTheFlush) {
  Open("w1");
  cc_->csm = csm_create(&cc_->cond);
  QE *answered_never = Message("one");
  QE *waiting = Message("two");
  const std::string id1 = qe_id_s(answered_never), id2 = qe_id_s(waiting);
  ASSERT_EQ(SendQe(answered_never), 0);
  ASSERT_EQ(SendQe(waiting), 0);
  ASSERT_EQ(Pending(), 1);
  ASSERT_EQ(peer_->Lines(1).size(), 1u);
  peer_->Close();

  int close_after = 0, activity = 0;
  mutex_lock(&cc_->pending_messages_lock);
  EXPECT_EQ(connector_send_pendings(&ct_, &cc_->pending_messages, &close_after, &activity, -1),
            1);
  mutex_unlock(&cc_->pending_messages_lock);
  EXPECT_EQ(close_after, 1);
  EXPECT_EQ(activity, 0);
  EXPECT_EQ(Sent(), 1) << "the failed write left no sent record";
  bool fatal = false;
  for (int i = 0; i < csm_posted_count(cc_->csm); i++)
    fatal = fatal || csm_posted_event(cc_->csm, i) == CSM_EVENT_READ_FATAL;
  EXPECT_TRUE(fatal);

  connector_ccops_flush(cc_);
  EXPECT_EQ(Queued(), 2) << "neither message is lost";
  EXPECT_EQ(qe_leveldb_count(), 2);
  for (const std::string &id : {id1, id2})
    for (int s : Statuses(id)) EXPECT_NE(s, OZM_STATUS_FAILED) << id;
}

}  // namespace
