// The completion form of receive processing: a refusal completes at once on the caller's thread
// with the blocking form's code; an accepted message completes once, on the commit thread, after
// the synced write that holds it, queued and stored; messages in flight together share syncs; a
// failed write refuses every message in it and queues nothing; a session's end waits for its
// completions, and only for its own: another instance's completions and wait go on meanwhile.
//
// Connectors come from a small server.cfg through connector creation (no threads). The store is
// LevelDB in a temporary spool; a completion can be held at a gate (the later ones wait behind it).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/list.h"
#include "config/dynconf3.h"
#include "connector/connector.h"
#include "connector/config/creation.h"
#include "connector/core/core.h"
#include "connector/group/group.h"
#include "connector/receive/receive.h"
#include "connector/receive/route.h"
#include "connector/receive/seams.h"
#include "connector/session/session.h"
#include "message/backend.h"
#include "message/ozm.h"
#include "message/store/qe-db.h"
#include "message/store/qe_commit.h"
#include "message/option/qeops.h"
#include "message/store/seqno.h"
#include "policy/access.h"
#include "services/proxy.h"
#include "tests/config/conf_fixture.h"
#include "tests/connector/queue_fixture.h"
#include "tests/connector/receive_fixture.h"
#include "tests/message/store_fixture.h"
#include "tests/support/serving_loops.h"

namespace {

std::atomic<int> g_flood{0};
std::atomic<int> g_charged{0};

}  // namespace

int flood_isok(connectorchild_t *, QE *, time_t) { return g_flood; }
void access_charge(connectorchild_t *) { g_charged++; }

namespace {

const char *const kConfig =
    "PERSISTFILES=1\n"
    "IDWINDOW=10000\n"
    "ORPHANSSIZE=-1\n"
    "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n>\n"
    "CONNECTOR in <\nPROTOCOL=OZM\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:17210\n"
    "ROUTE=out\n>\n"
    "CONNECTOR lost <\nPROTOCOL=OZM\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:17212\n>\n";

// A gate a completion can be held at (it holds the later completions of its instance behind it).
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false, entered = false;
};
Gate gate;

connector_t *find(const char *name) { return connector_find(slice_t{(uint32_t)strlen(name), name}); }

// One completion as it ran.
struct Done {
  std::atomic<int> calls{0};
  int result = -99;
  qeid_t id = {};
  std::string info;
  std::thread::id thread;
  int queued_at_done = -1;  // entries queued on "out" when it ran
  bool hold = false;        // wait at the gate
  static void cb(void *arg, int result, const qeid_t *id, const vbuf_t *info) {
    Done *d = static_cast<Done *>(arg);
    d->result = result;
    if (id != nullptr) d->id = *id;
    if (info != nullptr) d->info.assign(vbuf_notnull(info), vbuf_length(info));
    d->thread = std::this_thread::get_id();
    d->queued_at_done = connector_queuesize(find("out"), 0, 0);
    if (d->hold) {
      std::unique_lock<std::mutex> l(gate.mu);
      gate.entered = true;
      gate.cv.notify_all();
      gate.cv.wait(l, [] { return !gate.closed; });
    }
    d->calls++;
  }
};

class ReceiveAsync : public testing::Test {
 protected:
  void SetUp() override {
    g_flood = 0;
    g_charged = 0;
    gate.closed = gate.entered = false;
    receive_stores_setup(spool_, kConfig);
    if (HasFatalFailure()) return;
    cc_ = connector_createchild(Find("in"));
    ASSERT_NE(cc_, nullptr);
    if (cc_->proxyinfo == nullptr) cc_->proxyinfo = proxyinfo_create();
  }
  void TearDown() override {
    Release();
    qe_db_commit_flush();
    while (QE *qe = TakeFirst("out")) qe_free(qe);
    qe_db_shutdown();
    qe_db_setbackend(BACKEND_TC);
    connector_totalqueuesize_clear();
    connectors_free();
    qe_seqno_shutdown();
    dynconf3_destroy();
    unsetenv("KIVDIR");
  }
  static connector_t *Find(const char *name) { return find(name); }
  static QE *Typical(connectorchild_t *cc) {
    QE *qe = connector_createqe(cc);
    qe_option_replace(qe, OZM_KEY_SOURCEADDR, "4711");
    qe_option_replace(qe, OZM_KEY_DESTADDR, "4917612345678");
    qe_option_replace(qe, OZM_KEY_MESSAGE, "Hello, this is a typical message.");
    return qe;
  }
  static int Queued(const char *name) { return connector_queuesize(Find(name), 0, 0); }
  // The first entry of the connector's list " ", taken out.
  static QE *TakeFirst(const char *name) {
    list_t *l = QueueList(Find(name), " ", 0);
    return l != nullptr ? static_cast<QE *>(list_extractfirst(l)) : nullptr;
  }
  // The next completion stops at the gate until Release (the commit's later ones wait behind it).
  static void Close() {
    std::lock_guard<std::mutex> l(gate.mu);
    gate.closed = true;
    gate.entered = false;
  }
  static void WaitEntered() {
    std::unique_lock<std::mutex> l(gate.mu);
    gate.cv.wait(l, [] { return gate.entered; });
  }
  static void Release() {
    std::lock_guard<std::mutex> l(gate.mu);
    gate.closed = false;
    gate.cv.notify_all();
  }

  SpoolDir spool_;
  connectorchild_t *cc_ = nullptr;
};

// Each refusal: the blocking form's code, given at once on the caller's thread, nothing queued.
TEST_F(ReceiveAsync, RefusalCompletesAtOnceOnTheCallerWithTheBlockingCode) {
  struct Case {
    const char *what;
    const char *connector;
    int expected;
    void (*setup)(connectorchild_t *cc, QE *qe);
  };
  const Case cases[] = {
      {"flood control", "in", 8, [](connectorchild_t *, QE *) { g_flood = 8; }},
      {"proxied partner gone", "in", 10,
       [](connectorchild_t *cc, QE *) { cc_setproxyflag(cc, PROXY_FLAG_PARTNER_GONE); }},
      {"expired on arrival", "in", 19,
       [](connectorchild_t *, QE *qe) { qe_option_replaceint(qe, OZM_KEY_VP, 0); }},
      {"no route with orphans off", "lost", 20, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    int codes[2] = {-99, -99};
    for (int async = 0; async < 2; async++) {
      g_flood = 0;
      connectorchild_t *cc = connector_createchild(Find(c.connector));
      ASSERT_NE(cc, nullptr);
      if (cc->proxyinfo == nullptr) cc->proxyinfo = proxyinfo_create();
      QE *qe = Typical(cc);
      const std::string own = qe_id_s(qe);
      if (c.setup != nullptr) c.setup(cc, qe);
      if (async == 0) {
        codes[0] = connector_handle_received(cc, qe, nullptr, nullptr);
      } else {
        Done d;
        connector_handle_received_async(cc, qe, Done::cb, &d);
        EXPECT_EQ(d.calls.load(), 1) << "completed before the call returned";
        EXPECT_EQ(d.thread, std::this_thread::get_id());
        EXPECT_EQ(d.id.i, 0);
        EXPECT_EQ(own, d.id.s);
        EXPECT_EQ(connector_receives_in_flight(cc), 0);
        codes[1] = d.result;
      }
      cc_clearproxyflag(cc, PROXY_FLAG_PARTNER_GONE);
    }
    EXPECT_EQ(codes[1], c.expected);
    EXPECT_EQ(codes[0], codes[1]);
    EXPECT_EQ(Queued("out"), 0);
  }
  EXPECT_EQ(g_charged.load(), 0) << "only a queued message is charged";
}

// Accepted: one completion, on the commit thread, after the entry is written and queued, with
// the stored id; charged once.
TEST_F(ReceiveAsync, AcceptedCompletesOnceAfterItsWriteWithTheStoredId) {
  const long syncs0 = qe_db_commit_syncs();
  Done d;
  connector_handle_received_async(cc_, Typical(cc_), Done::cb, &d);
  connector_receive_wait(cc_);
  EXPECT_EQ(connector_receives_in_flight(cc_), 0);
  EXPECT_EQ(d.calls.load(), 1);
  EXPECT_EQ(d.result, 0);
  EXPECT_NE(d.thread, std::this_thread::get_id());
  EXPECT_EQ(d.queued_at_done, 1);
  EXPECT_GE(qe_db_commit_syncs() - syncs0, 1);
  QE *queued = TakeFirst("out");
  ASSERT_NE(queued, nullptr);
  EXPECT_STREQ(qe_id_s(queued), d.id.s);
  EXPECT_NE(queued->flags & QE_FLAG_STORED_LEVELDB, 0);
  qe_free(queued);
  EXPECT_EQ(g_charged.load(), 1);
}

// 100 messages in flight share syncs: each completes once, all are queued, far fewer syncs than
// messages.
TEST_F(ReceiveAsync, HundredInFlightShareSyncs) {
  constexpr int kN = 100;
  const long syncs0 = qe_db_commit_syncs(), entries0 = qe_db_commit_entries();
  std::vector<Done> done(kN);
  std::vector<QE *> qes;
  for (int i = 0; i < kN; i++) qes.push_back(Typical(cc_));
  for (int i = 0; i < kN; i++) connector_handle_received_async(cc_, qes[i], Done::cb, &done[i]);
  connector_receive_wait(cc_);
  EXPECT_EQ(connector_receives_in_flight(cc_), 0);
  int bad = 0;
  for (Done &d : done)
    if (d.calls.load() != 1 || d.result != 0) bad++;
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(Queued("out"), kN);
  const long syncs = qe_db_commit_syncs() - syncs0, entries = qe_db_commit_entries() - entries0;
  EXPECT_EQ(entries, kN);
  EXPECT_LT(syncs, kN / 2) << "messages in flight together share syncs";
}

// A write that fails (the store's file may not grow) refuses each of its messages with 1 on the
// commit thread: nothing queued, nothing charged.
TEST_F(ReceiveAsync, FailedCommitRefuses) {
  constexpr int kN = 10;
  uintmax_t biggest = 0;
  std::error_code ec;
  for (auto &e : std::filesystem::directory_iterator(spool_.path("leveldb/qe"), ec))
    if (e.path().extension() == ".log") biggest = std::max(biggest, e.file_size());
  ASSERT_FALSE(ec);
  struct rlimit old = {};
  getrlimit(RLIMIT_FSIZE, &old);
  void (*oldsig)(int) = signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = old;
  lim.rlim_cur = biggest + 1024;  // no record of 4 KB fits
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  std::vector<Done> done(kN);
  const std::string big(4000, 'x');
  for (int i = 0; i < kN; i++) {
    QE *qe = Typical(cc_);
    qe_option_replace(qe, OZM_KEY_MESSAGE, big.c_str());
    connector_handle_received_async(cc_, qe, Done::cb, &done[i]);
  }
  connector_receive_wait(cc_);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldsig);
  int bad = 0;
  for (Done &d : done)
    if (d.calls.load() != 1 || d.result != 1 || d.thread == std::this_thread::get_id()) bad++;
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(Queued("out"), 0);
  EXPECT_EQ(g_charged.load(), 0);
}

// The session's end waits for the completions still outstanding.
TEST_F(ReceiveAsync, DisconnectWaitsForOutstandingCompletions) {
  Close();
  Done held, later;
  held.hold = true;
  connector_handle_received_async(cc_, Typical(cc_), Done::cb, &held);
  WaitEntered();
  connector_handle_received_async(cc_, Typical(cc_), Done::cb, &later);
  std::atomic<bool> ended{false};
  std::thread session([&] {
    connector_disconnect(cc_);
    ended = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(ended.load()) << "ended with completions outstanding";
  EXPECT_EQ(connector_receives_in_flight(cc_), 2);
  Release();
  session.join();
  EXPECT_EQ(held.calls.load(), 1);
  EXPECT_EQ(later.calls.load(), 1);
  EXPECT_EQ(later.result, 0);
}

// A completion of one instance held: a second instance's receive completes, and its wait returns,
// while the first still has its receive in flight.
TEST_F(ReceiveAsync, AnotherInstancesReceivesAndWaitGoOnBesideAHeldCompletion) {
  connectorchild_t *other = connector_createchild(Find("in"));
  ASSERT_NE(other, nullptr);
  if (other->proxyinfo == nullptr) other->proxyinfo = proxyinfo_create();
  Close();
  Done held, beside;
  held.hold = true;
  connector_handle_received_async(cc_, Typical(cc_), Done::cb, &held);
  WaitEntered();
  std::atomic<bool> waited{false};
  std::thread session([&] {
    connector_handle_received_async(other, Typical(other), Done::cb, &beside);
    connector_receive_wait(other);
    waited = true;
  });
  for (int i = 0; i < 10000 && !waited; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(waited.load()) << "the other instance waited for the held completion";
  EXPECT_EQ(connector_receives_in_flight(cc_), 1);
  Release();
  session.join();
  connector_receive_wait(cc_);
  EXPECT_EQ(beside.calls.load(), 1);
  EXPECT_EQ(beside.result, 0);
  EXPECT_EQ(held.calls.load(), 1);
  EXPECT_EQ(connector_receives_in_flight(other), 0);
}

}  // namespace
