// The operations over all connectors: pausing for a refresh on real instance threads that loop on
// the pause point, releasing them, the shutdown of one connector type (and connectors whose
// threads outlive it), the gentle close of all connections and its per-instance steps, the
// redirect, the queue entry taken by identity, and the walk over all instances.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/thread/deadline.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "connector/group/group.h"
#include "connector/receive/receive.h"
#include "connector/send/qepdu.h"
#include "message/storage.h"
#include "services/proxy.h"
#include "tests/config/conf_fixture.h"

namespace {

using namespace std::chrono_literals;

zrtthread_t reader_handle;  // stands for a running reader thread; never used as a thread

// One instance thread: loops on the pause point of its kind (a stuck one never reaches it) and,
// unless stubborn, ends (DEAD) once its instance is asked to terminate.
class InstanceThread {
 public:
  enum Kind { kWriter, kReader, kStuck };

  InstanceThread(connectorchild_t *cc, Kind kind, bool stubborn = false)
      : cc_(cc), kind_(kind), stubborn_(stubborn) {
    if (kind_ == kReader) {
      cc_->readerthread = &reader_handle;
      cc_setreaderstate(cc_, ZRTTHREADSTATE_CONNECTED);
    }
    thread_ = std::thread([this] { Loop(); });
  }
  ~InstanceThread() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int rounds() const { return rounds_; }
  int pauses() const { return pauses_; }
  bool ended() const { return ended_; }

 private:
  void Loop() {
    while (!stop_) {
      if (kind_ != kStuck && connector_checkrefresh(cc_, kind_ == kReader)) pauses_++;
      rounds_++;
      if (!stubborn_ && (cc_getflags(cc_) & CC_FLAG_TERMINATE)) {
        if (kind_ == kReader)
          cc_setreaderstate(cc_, ZRTTHREADSTATE_DEAD);
        else
          cc_setstate(cc_, ZRTTHREADSTATE_DEAD);
        ended_ = true;
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  connectorchild_t *cc_;
  Kind kind_;
  bool stubborn_;
  std::atomic<bool> stop_{false}, ended_{false};
  std::atomic<int> rounds_{0}, pauses_{0};
  std::thread thread_;
};

class Bulk : public testing::Test {
 protected:
  void SetUp() override {
    connectors_init();
    pbuf_init(&children_, 4, 4, PBUF_NOFREE);
  }
  void TearDown() override {
    threads_.clear();
    pbuf_destroy(&children_);
    connectors_free();
  }
  connector_t *Add(const char *name, int type) {
    connector_t *c = connector_create(name);
    c->type = type;
    connector_add(c);
    return c;
  }
  // A new instance of the connector in state, served by a thread of that kind.
  connectorchild_t *Run(connector_t *c, InstanceThread::Kind kind, bool stubborn = false,
                        thread_state_t state = ZRTTHREADSTATE_BOUND) {
    connectorchild_t *cc = connector_createchild(c);
    cc_setstate(cc, state);
    threads_.push_back(std::make_unique<InstanceThread>(cc, kind, stubborn));
    return cc;
  }
  InstanceThread &Thread(size_t i) { return *threads_[i]; }
  // The rounds of every thread, twice 50 ms apart: equal while all are blocked.
  bool AllBlocked(const std::vector<size_t> &which) {
    std::vector<int> before;
    for (size_t i : which) before.push_back(Thread(i).rounds());
    std::this_thread::sleep_for(50ms);
    for (size_t k = 0; k < which.size(); k++)
      if (Thread(which[k]).rounds() != before[k]) return false;
    return true;
  }
  static bool Eventually(const std::function<bool()> &cond) {
    for (int i = 0; i < 400; i++, std::this_thread::sleep_for(5ms))
      if (cond()) return true;
    return false;
  }

  KivDir dir_;  // KIVLOGDIR for the lines logged
  pbuf_t children_;
  std::vector<std::unique_ptr<InstanceThread>> threads_;
};

constexpr int kRefreshBits = CC_FLAG_REFRESH_LOCKED | CC_FLAG_REFRESH_WRITER |
                             CC_FLAG_REFRESH_READER | CC_FLAG_WRITER_PAUSED |
                             CC_FLAG_READER_PAUSED;

// Writers, a reader and an instance of a removed connector all stop at their pause point and
// stay there until the release; the initiator keeps running and its refreshlock stays free; the
// operations written before the pause are due no earlier than OPSENTEXPIRES + 10 s after it.
TEST_F(Bulk, LockallPausesEveryThreadUntilUnlockall) {
  connector_t *out = Add("out", 2);
  out->opsentexpires = 30;
  connector_t *in = Add("in", 1);
  connector_t *gone = Add("gone", 2);
  connector_setflags(gone, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_REMOVED);

  connectorchild_t *w0 = Run(out, InstanceThread::kWriter);           // thread 0
  connectorchild_t *w1 = Run(out, InstanceThread::kWriter);           // thread 1
  connectorchild_t *initiator = Run(in, InstanceThread::kWriter);     // thread 2
  connectorchild_t *inw = Run(in, InstanceThread::kWriter);           // thread 3
  threads_.push_back(std::make_unique<InstanceThread>(inw, InstanceThread::kReader));  // 4
  connectorchild_t *gw = Run(gone, InstanceThread::kWriter);          // thread 5

  opsent_t *op = opsent_create();
  op->trn = 7;
  op->expires = get_timing_secs(nullptr);
  mutex_lock(&w0->opssent_lock);
  pbuf_append(&w0->opssent, op);
  mutex_unlock(&w0->opssent_lock);

  ASSERT_TRUE(connector_lockall(initiator, &children_));
  EXPECT_EQ(pbuf_size(&children_), 5);  // every instance, the initiator's too
  for (connectorchild_t *cc : {w0, w1, gw})
    EXPECT_EQ(cc_getflags(cc) & kRefreshBits, CC_FLAG_REFRESH_LOCKED | CC_FLAG_WRITER_PAUSED)
        << cc->nameno;
  EXPECT_EQ(cc_getflags(inw) & kRefreshBits,
            CC_FLAG_REFRESH_LOCKED | CC_FLAG_WRITER_PAUSED | CC_FLAG_READER_PAUSED);
  EXPECT_EQ(cc_getflags(initiator), 0);
  ASSERT_EQ(pthread_mutex_trylock(&initiator->refreshlock.mutex), 0);
  pthread_mutex_unlock(&initiator->refreshlock.mutex);
  EXPECT_TRUE(AllBlocked({0, 1, 3, 4, 5}));
  int initiator_rounds = Thread(2).rounds();
  EXPECT_TRUE(Eventually([&] { return Thread(2).rounds() > initiator_rounds; }));

  time_t released = get_timing_secs(nullptr);
  connector_unlockall(initiator, &children_);
  for (size_t i : {0, 1, 3, 4, 5}) {
    int start = Thread(i).rounds();
    EXPECT_TRUE(Eventually([&] { return Thread(i).rounds() > start; })) << "thread " << i;
    EXPECT_EQ(Thread(i).pauses(), 1) << "thread " << i;
  }
  EXPECT_EQ(Thread(2).pauses(), 0);
  for (connectorchild_t *cc : {w0, w1, inw, gw}) EXPECT_EQ(cc_getflags(cc) & kRefreshBits, 0);
  mutex_lock(&w0->opssent_lock);
  EXPECT_GE(op->expires, released + 40);
  mutex_unlock(&w0->opssent_lock);
  threads_.clear();
  pbuf_clear(&w0->opssent);
  opsent_free(op);
}

// A writer that never reaches its pause point: tolerated for an incoming connector, not for an
// outgoing one. Either way the release lets it go.
TEST_F(Bulk, LockallToleratesOnlyIncomingLaggards) {
  struct {
    const char *name;
    int type;
    InstanceThread::Kind laggard;
    bool want;
  } cases[] = {
      {"incoming writer", 1, InstanceThread::kStuck, true},
      {"outgoing writer", 2, InstanceThread::kStuck, false},
  };
  for (const auto &tc : cases) {
    threads_.clear();
    pbuf_clear(&children_);
    connectors_free();
    connectors_init();
    connector_t *paused = Add("paused", 2);
    connector_t *lagging = Add("lagging", tc.type);
    Run(paused, InstanceThread::kWriter);
    connectorchild_t *laggard = Run(lagging, tc.laggard);
    LogLines log;
    EXPECT_EQ(connector_lockall(nullptr, &children_), tc.want) << tc.name;
    EXPECT_EQ(log.count("connector_lockall: 1 thread and 0 readers still running"), 1) << tc.name;
    EXPECT_EQ(log.count("connector_lockall: only incoming connectors remain, that's ok"),
              tc.want ? 1 : 0)
        << tc.name;
    EXPECT_EQ(log.count(tc.want ? "done, returning `yes'" : "done, returning `no'"), 1) << tc.name;
    EXPECT_TRUE(AllBlocked({0})) << tc.name;
    connector_unlockall(nullptr, &children_);
    EXPECT_EQ(cc_getflags(laggard) & kRefreshBits, 0) << tc.name;
    int start = Thread(0).rounds();
    EXPECT_TRUE(Eventually([&] { return Thread(0).rounds() > start; })) << tc.name;
  }
}

TEST_F(Bulk, LockallToleratesAReaderThatDoesNotPause) {
  connector_t *out = Add("out", 2);
  connectorchild_t *cc = Run(out, InstanceThread::kWriter);
  cc->readerthread = &reader_handle;  // a reader that never reaches its pause point
  cc_setreaderstate(cc, ZRTTHREADSTATE_CONNECTED);
  EXPECT_TRUE(connector_lockall(nullptr, &children_));
  EXPECT_TRUE(cc_getflags(cc) & CC_FLAG_REFRESH_READER);
  connector_unlockall(nullptr, &children_);
  EXPECT_EQ(cc_getflags(cc) & kRefreshBits, 0);
  cc->readerthread = nullptr;
}

// An instance waiting for its connector's accept lock cannot touch connector data: it counts as
// paused at the first check.
TEST_F(Bulk, WaitingForTheAcceptLockCountsAsPaused) {
  connector_t *out = Add("out", 2);
  connectorchild_t *cc = Run(out, InstanceThread::kStuck);
  cc_setflags(cc, CC_FLAG_WAIT_ACCEPT);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(connector_lockall(nullptr, &children_));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  connector_unlockall(nullptr, &children_);
}

proxyconfig_t *ProxyConfig() {
  proxyconfig_t *p = static_cast<proxyconfig_t *>(calloc(1, sizeof(proxyconfig_t)));
  mutex_init(&p->lock);
  pbuf_init(&p->entries, 1, 1, free);
  pbuf_append(&p->entries, strdup("partner"));
  return p;
}

// Only the threads of the type and the proxy configuration asked for are ended; the result says
// whether any of them was still alive after the first pause.
TEST_F(Bulk, ShutdownByTypeEndsTheThreadsOfOneKind) {
  connector_t *out = Add("out", 2);
  connector_t *in = Add("in", 1);
  connector_t *proxied = Add("proxied", 1);
  proxied->proxies = ProxyConfig();
  Run(out, InstanceThread::kWriter);                               // 0
  connectorchild_t *outr = Run(out, InstanceThread::kWriter);      // 1
  threads_.push_back(std::make_unique<InstanceThread>(outr, InstanceThread::kReader));  // 2
  Run(in, InstanceThread::kWriter);                                // 3
  Run(proxied, InstanceThread::kWriter);                           // 4

  connector_shutdownbytype(2, 0);
  for (size_t i : {0, 1, 2}) EXPECT_TRUE(Thread(i).ended()) << "thread " << i;
  for (size_t i : {3, 4}) EXPECT_FALSE(Thread(i).ended()) << "thread " << i;
  EXPECT_EQ(outr->readerthread, nullptr);  // the ended reader was joined
  EXPECT_FALSE(connector_shutdownbytype(2, 0));  // nothing left alive

  connector_shutdownbytype(1, 1);
  EXPECT_TRUE(Thread(4).ended());
  EXPECT_FALSE(Thread(3).ended());
  connector_shutdownbytype(1, 0);
  EXPECT_TRUE(Thread(3).ended());
  EXPECT_EQ(pbuf_size(connectors), 3);
}

// Threads that ignore the shutdown: after the attempts their connector leaves the registry's list
// and is not freed with the registry, so the threads keep working on valid memory.
TEST_F(Bulk, ConnectorWithLeftoverThreadsIsNotFreed) {
  connector_t *out = Add("stubborn", 2);
  connector_t *fine = Add("fine", 2);
  connectorchild_t *cc = Run(out, InstanceThread::kWriter, /*stubborn=*/true);
  Run(fine, InstanceThread::kWriter);
  LogLines log;
  EXPECT_TRUE(connector_shutdownbytype(2, 0));
  EXPECT_EQ(log.count("connector_shutdownbytype: Leftover threads: 1 or more"), 1);
  EXPECT_EQ(log.count("Connector stubborn keeps 1 running thread, not freed"), 1);
  EXPECT_EQ(log.count("Connector stubborn has 1 threads still active"), 60);
  EXPECT_TRUE(Thread(1).ended());
  ASSERT_EQ(pbuf_size(connectors), 1);
  EXPECT_EQ(pbuf_getat(connectors, 0), fine);
  connectors_free();
  // The stubborn thread still runs on its instance (the sanitizer build reports any use after
  // free) and can still be paused and released.
  int start = Thread(0).rounds();
  EXPECT_TRUE(Eventually([&] { return Thread(0).rounds() > start + 5; }));
  EXPECT_TRUE(cc_getflags(cc) & CC_FLAG_TERMINATE);
  threads_.clear();
}

void AddWritten(connectorchild_t *cc, std::initializer_list<int> flags) {
  mutex_lock(&cc->opssent_lock);
  for (int f : flags) {
    opsent_t *op = opsent_create();
    op->flags = f;
    pbuf_append(&cc->opssent, op);
  }
  mutex_unlock(&cc->opssent_lock);
}

int Written(connectorchild_t *cc) {
  mutex_lock(&cc->opssent_lock);
  int n = pbuf_size(&cc->opssent);
  mutex_unlock(&cc->opssent_lock);
  return n;
}

void FreeWritten(connectorchild_t *cc) {
  mutex_lock(&cc->opssent_lock);
  for (int i = 0; i < pbuf_size(&cc->opssent); i++) opsent_free(pbuf_getat(&cc->opssent, i));
  pbuf_clear(&cc->opssent);
  mutex_unlock(&cc->opssent_lock);
}

// Logouts and logins are dropped (a dropped logout tells the machine its answer will not come);
// other operations are counted, except on an instance paused for the refresh.
TEST_F(Bulk, OutstandingOperations) {
  connector_t *c = Add("out", 2);
  connectorchild_t *cc = connector_createchild(c);
  cc->csm = csm_create(&cc->cond);
  AddWritten(cc, {0, OPSENT_LOGIN, OPSENT_LOGOUT, 0, OPSENT_LOGIN});
  int total = 1;
  cc_count_outstanding(cc, &total);
  EXPECT_EQ(total, 3);
  EXPECT_EQ(Written(cc), 2);
  ASSERT_EQ(csm_posted_count(cc->csm), 1);
  EXPECT_EQ(csm_posted_event(cc->csm, 0), CSM_EVENT_GOT_UNBIND_RESPONSE);
  cc_clear_logouts(cc);  // none left: nothing posted
  EXPECT_EQ(csm_posted_count(cc->csm), 1);

  AddWritten(cc, {OPSENT_LOGIN});
  cc_setflags(cc, CC_FLAG_WRITER_PAUSED);
  total = 0;
  cc_count_outstanding(cc, &total);
  EXPECT_EQ(total, 0);
  EXPECT_EQ(Written(cc), 3);
  EXPECT_EQ(cc_clear_logins(cc), 2);
  cc_count_outstanding(nullptr, &total);
  FreeWritten(cc);
}

TEST_F(Bulk, NotIdleYet) {
  connector_t *c = Add("out", 2);
  connectorchild_t *initiator = connector_createchild(c);
  cc_setstate(initiator, ZRTTHREADSTATE_BOUND);
  const thread_state_t B = ZRTTHREADSTATE_BOUND, C = ZRTTHREADSTATE_CONNECTED,
                       I = ZRTTHREADSTATE_IDLE, E = ZRTTHREADSTATE_ERROR;
  struct {
    thread_state_t state;
    int flags;
    int counted;
  } cases[] = {
      {B, 0, 1},
      {C, 0, 1},
      {I, 0, 0},
      {E, 0, 0},
      {B, CC_FLAG_WAIT_ACCEPT, 0},
      {B, CC_FLAG_WRITER_PAUSED, 0},
      {B, CC_FLAG_WRITER_PAUSED | CC_FLAG_REFRESH_READER, 1},  // its reader still runs
      {B, CC_FLAG_WRITER_PAUSED | CC_FLAG_REFRESH_READER | CC_FLAG_READER_PAUSED, 0},
      {C, CC_FLAG_REFRESH_WRITER, 1},  // asked but not yet paused
  };
  for (const auto &tc : cases) {
    connectorchild_t *cc = connector_createchild(c);
    cc_setstate(cc, tc.state);
    cc_setflags(cc, tc.flags);
    connector_closeall_t close = {2, 0, 0, initiator};
    connectorchild_closeall2(cc, &close);
    connectorchild_closeall2(initiator, &close);
    connectorchild_closeall2(nullptr, &close);
    EXPECT_EQ(close.count, tc.counted) << "state " << tc.state << " flags 0x" << std::hex
                                       << tc.flags;
    connector_childexit(cc);
  }
}

std::vector<int> Posted(connectorchild_t *cc) {
  std::vector<int> events;
  for (int i = 0; i < csm_posted_count(cc->csm); i++)
    events.push_back(csm_posted_event(cc->csm, i));
  return events;
}

// The gentle close over idle instances: what each kind of instance is asked to do, with and
// without a state machine, ending or only closing.
TEST_F(Bulk, GentleCloseAll) {
  for (int terminate : {1, 0}) {
    connectors_free();
    connectors_init();
    connector_t *out = Add("out", 2);
    connector_t *in = Add("in", 1);
    connector_t *gone = Add("gone", 2);
    connector_setflags(gone, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_REMOVED);
    connector_setflags(in, CONNECTOR_FLAGS_WORD0, CONNECTOR_FLAG_STATIC);
    connectorchild_t *out_csm = connector_createchild(out);
    out_csm->csm = csm_create(&out_csm->cond);
    connectorchild_t *out_plain = connector_createchild(out);
    connectorchild_t *out_proxy = connector_createchild(out);
    out_proxy->csm = csm_create(&out_proxy->cond);
    auto *partner = static_cast<proxyentryinfo_t *>(calloc(1, sizeof(proxyentryinfo_t)));
    partner->connector = in;
    pbuf_append(&out_proxy->proxyinfo->entries, partner);
    connectorchild_t *in_csm = connector_createchild(in);
    in_csm->csm = csm_create(&in_csm->cond);
    connectorchild_t *in_plain = connector_createchild(in);
    connectorchild_t *gone_csm = connector_createchild(gone);
    gone_csm->csm = csm_create(&gone_csm->cond);
    AddWritten(in_csm, {OPSENT_LOGOUT});

    connector_gentlecloseall(terminate, nullptr);
    const int T = CSM_EVENT_TERMINATE, N = CSM_EVENT_NONE, U = CSM_EVENT_UNBIND,
              R = CSM_EVENT_GOT_UNBIND_RESPONSE;
    if (terminate) {
      // First step, the signal of the close (flag TERMINATE), the wake-up.
      EXPECT_EQ(Posted(out_csm), (std::vector<int>{T, T, T}));
      EXPECT_EQ(Posted(in_csm), (std::vector<int>{R, T, T}));
      EXPECT_EQ(cc_getflags(out_plain) & (CC_FLAG_TERMINATE | CC_FLAG_BOUNCE), CC_FLAG_TERMINATE);
      EXPECT_EQ(cc_getflags(in_plain), CC_FLAG_TERMINATE);
    } else {
      EXPECT_EQ(Posted(out_csm), (std::vector<int>{N, U, N}));
      EXPECT_EQ(Posted(in_csm), (std::vector<int>{R, U, N}));
      EXPECT_EQ(cc_getflags(out_plain), CC_FLAG_ABORT);  // bounced first; the bounce is cleared
      EXPECT_EQ(cc_getflags(in_plain), CC_FLAG_ABORT);
    }
    EXPECT_EQ(Posted(out_proxy), (std::vector<int>{terminate ? T : N}));  // only the wake-up
    EXPECT_EQ(Posted(gone_csm), std::vector<int>{});
    EXPECT_EQ(Written(in_csm), 0);
    EXPECT_FALSE(connector_getflags(in, CONNECTOR_FLAGS_WORD0) & CONNECTOR_FLAG_STATIC);
  }
}

void AddPartner(connectorchild_t *cc, connector_t *partner) {
  auto *entry = static_cast<proxyentryinfo_t *>(calloc(1, sizeof(proxyentryinfo_t)));
  entry->connector = partner;
  mutex_lock(&cc->proxyinfo->lock);
  pbuf_append(&cc->proxyinfo->entries, entry);
  mutex_unlock(&cc->proxyinfo->lock);
}

// The first step of the close, one instance per case on a STATIC connector: only an instance of
// the close's type is acted on (its machine gets TERMINATE or NONE, without a machine it is
// bounced); every instance but an outgoing proxy partner clears its connector's STATIC bit.
TEST_F(Bulk, FirstCloseStep) {
  const int T = CSM_EVENT_TERMINATE, N = CSM_EVENT_NONE;
  struct {
    const char *name;
    int type, close_type, terminate;
    bool csm, partner;
    std::vector<int> posted;
    int flags;
    bool static_kept;
  } cases[] = {
      {"outgoing, machine, ending", 2, 2, 1, true, false, {T}, 0, false},
      {"outgoing, machine, closing", 2, 2, 0, true, false, {N}, 0, false},
      {"outgoing, no machine", 2, 2, 1, false, false, {}, CC_FLAG_BOUNCE, false},
      {"incoming in an outgoing close", 1, 2, 1, true, false, {}, 0, false},
      {"incoming, no machine, incoming close", 1, 1, 0, false, false, {}, CC_FLAG_BOUNCE, false},
      {"outgoing proxy partner", 2, 2, 1, true, true, {}, 0, true},
      {"outgoing proxy partner, no machine", 2, 2, 1, false, true, {}, 0, true},
      {"incoming with a partner entry", 1, 1, 1, true, true, {T}, 0, false},
  };
  for (const auto &tc : cases) {
    connectors_free();
    connectors_init();
    connector_t *c = Add("c", tc.type);
    connector_t *other = Add("other", tc.type == 2 ? 1 : 2);
    connector_setflags(c, CONNECTOR_FLAGS_WORD0, CONNECTOR_FLAG_STATIC);
    connectorchild_t *cc = connector_createchild(c);
    if (tc.csm) cc->csm = csm_create(&cc->cond);
    if (tc.partner) AddPartner(cc, other);
    connector_closeall_t close = {tc.close_type, tc.terminate, 0, nullptr};
    connector_foreach(connectorchild_closeall0, &close);
    if (tc.csm) {
      EXPECT_EQ(Posted(cc), tc.posted) << tc.name;
    }
    EXPECT_EQ(cc_getflags(cc), tc.flags) << tc.name;
    EXPECT_EQ((connector_getflags(c, CONNECTOR_FLAGS_WORD0) & CONNECTOR_FLAG_STATIC) != 0,
              tc.static_kept)
        << tc.name;
  }
  connectorchild_closeall0(nullptr, nullptr);
}

// The shutdown's count of live instances: an instance is alive while its thread or its reader
// runs or a reader is still referenced; a reader that ended is joined first. An alive instance is
// counted and told to end (an outgoing proxy partner is counted but left to its session).
TEST_F(Bulk, CountAlive) {
  const thread_state_t N = ZRTTHREADSTATE_NULL, I = ZRTTHREADSTATE_IDLE,
                       B = ZRTTHREADSTATE_BOUND, E = ZRTTHREADSTATE_ERROR,
                       D = ZRTTHREADSTATE_DEAD, C = ZRTTHREADSTATE_CONNECTED;
  struct {
    thread_state_t state, reader;
    bool referenced, partner;
    bool alive, told, still_referenced;
  } cases[] = {
      {N, N, false, false, false, false, false},
      {D, N, false, false, false, false, false},
      {D, D, true, false, false, false, false},  // the ended reader is joined
      {D, N, true, false, true, true, true},     // a reader that has not started yet
      {D, C, false, false, true, true, false},
      {D, C, true, false, true, true, true},
      {I, N, false, false, true, true, false},
      {E, D, false, false, true, true, false},
      {B, N, false, false, true, true, false},
      {B, N, false, true, true, false, false},   // an outgoing proxy partner
  };
  connector_t *out = Add("out", 2);
  connector_t *in = Add("in", 1);
  for (const auto &tc : cases) {
    connectorchild_t *cc = connector_createchild(out);
    cc_setstate(cc, tc.state);
    cc_setreaderstate(cc, tc.reader);
    if (tc.referenced) cc->readerthread = &reader_handle;
    if (tc.partner) AddPartner(cc, in);
    int alive = 5;
    cc_countalive(cc, &alive);
    std::string name = "state " + std::to_string(tc.state) + " reader " +
                       std::to_string(tc.reader) + (tc.referenced ? " referenced" : "") +
                       (tc.partner ? " partner" : "");
    EXPECT_EQ(alive, tc.alive ? 6 : 5) << name;
    EXPECT_EQ((cc_getflags(cc) & CC_FLAG_TERMINATE) != 0, tc.told) << name;
    EXPECT_EQ(cc->readerthread != nullptr, tc.still_referenced) << name;
    cc->readerthread = nullptr;
    connector_childexit(cc);
  }
  cc_countalive(nullptr, nullptr);
}

TEST_F(Bulk, ForeachAndWakeup) {
  connector_t *a = Add("a", 2);
  connector_t *gone = Add("gone", 2);
  connector_setflags(gone, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_REMOVED);
  connectorchild_t *a0 = connector_createchild(a);
  connectorchild_t *a1 = connector_createchild(a);
  connector_createchild(gone);
  connector_childexit(a0);  // leaves an empty slot
  std::vector<void *> seen;
  connector_foreach(
      [](void *cc, void *arg) { static_cast<std::vector<void *> *>(arg)->push_back(cc); }, &seen);
  EXPECT_EQ(seen, (std::vector<void *>{nullptr, a1}));

  a1->csm = csm_create(&a1->cond);
  connector_wakeup(a, CSM_EVENT_ENTRY_IN_QUEUE);
  EXPECT_EQ(Posted(a1), std::vector<int>{CSM_EVENT_ENTRY_IN_QUEUE});
  connector_wakeup(nullptr, CSM_EVENT_ENTRY_IN_QUEUE);
  connector_verifyall();

  // Without a machine the instance's condition is signalled: a waiter wakes long before its
  // time-out of 5 s.
  connectorchild_t *plain = connector_createchild(a);
  std::atomic<int> result{-1};
  std::thread waiter([&] {
    zrtcond_lock(&plain->cond);
    result = zrtcond_wait(&plain->cond, 5000);
    zrtcond_unlock(&plain->cond);
  });
  auto start = std::chrono::steady_clock::now();
  while (result < 0) {
    cc_wakeup(plain, CSM_EVENT_ENTRY_IN_QUEUE);
    std::this_thread::sleep_for(10ms);
  }
  waiter.join();
  EXPECT_EQ(result, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(Bulk, FollowRedirect) {
  connector_t *c = Add("c", 2);
  connector_t *target = Add("target", 2);
  connector_t *gone = Add("gone", 2);
  connector_setflags(gone, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_REMOVED);
  connectorchild_t *cc = connector_createchild(c);
  QE *qe = qe_create();
  struct {
    const char *redirect;
    connector_t *want;
  } cases[] = {
      {"", c}, {"target", target}, {"target ", target}, {"missing", c}, {"gone", c},
  };
  for (const auto &tc : cases) {
    vbuf_set_slice(&c->redirect, slice_from_str(tc.redirect));
    EXPECT_EQ(connector_follow_redirect(cc, c, qe), tc.want) << tc.redirect;
    EXPECT_EQ(connector_follow_redirect(nullptr, c, nullptr), tc.want) << tc.redirect;
  }
  EXPECT_EQ(connector_follow_redirect(cc, nullptr, qe), nullptr);
  qe_free0(qe);
}

// Entries of a connector queue all compare equal here: only identity picks the one asked for.
TEST_F(Bulk, ExtractQeTakesThatVeryEntry) {
  connector_t *c = Add("c", 2);
  QE *qes[3] = {qe_create(), qe_create(), qe_create()};
  for (QE *qe : qes) list_insert(c->queue, qe);
  QE *other = qe_create();
  EXPECT_EQ(connector_queue_extractqe(c->queue, qes[1]), qes[1]);
  EXPECT_EQ(connector_queue_extractqe(c->queue, qes[1]), nullptr);
  EXPECT_EQ(connector_queue_extractqe(c->queue, other), nullptr);
  EXPECT_EQ(connector_queue_extractqe(nullptr, other), nullptr);
  EXPECT_EQ(list_size(c->queue), 2);
  for (QE *qe : {qes[0], qes[2]}) EXPECT_EQ(connector_queue_extractqe(c->queue, qe), qe);
  for (QE *qe : {qes[0], qes[1], qes[2], other}) qe_free0(qe);
}

}  // namespace
