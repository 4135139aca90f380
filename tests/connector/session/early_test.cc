// The pause and exit points of instance threads on connectors built from server.cfg: the hold
// of a connector pausing its writers, the reload pause (connector_lockall / connector_unlockall)
// with a real writer thread and the expiries it moves, and the early exits after a terminate
// request, a removed connector or a lowered INSTANCES.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/thread/deadline.h"
#include "base/mutex.h"
#include "base/pbuf.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/group/group.h"
#include "connector/send/qepdu.h"
#include "connector/queue/queue.h"
#include "connector/send/send.h"
#include "connector/session/session.h"
#include "message/ozm.h"
#include "tests/connector/connectors_fixture.h"
#include "tests/connector/log_texts.h"
#include "tests/support/waiting.h"

namespace {

using testwait::Clock;
using testwait::MsecsSince;

constexpr const char *kConfig =
    "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=4\nADDRESS=127.0.0.1:2775\n"
    "OPSENTEXPIRES=5\n>\n"
    "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:2779\n>\n";

// One instance only: a reload waits for every instance of an outgoing connector to pause.
constexpr const char *kOneInstance =
    "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n"
    "OPSENTEXPIRES=5\n>\n";

class Early : public ConnectorsTest {
 protected:
  void SetUp() override {
    ConnectorsTest::SetUp();
    ASSERT_EQ(Create(Config()), 0);
    for (const char *name : {"out", "in"}) {
      connector_t *c = Conn(name);
      if (c == nullptr) continue;
      connector_set_loglevels(c, XLOG_DEBUG2, XLOG_DEBUG2);
      for (int i = 0; i < c->instances; i++) ASSERT_NE(connector_createchild(c), nullptr);
    }
  }
  void TearDown() override {
    for (connectorthread_t *ct : contexts_) connectorthread_free(ct);
    for (int fd : fds_) close(fd);
    ConnectorsTest::TearDown();
  }
  virtual const char *Config() const { return kConfig; }
  connectorthread_t *Context(connectorchild_t *cc, int flags = CT_FLAG_WRITER) {
    connectorthread_t *ct = connectorthread_create(cc, flags);
    contexts_.push_back(ct);
    ct_update(ct);
    return ct;
  }
  // A sent operation of the instance, due at that monotonic second.
  static opsent_t *Sent(connectorchild_t *cc, int trn, time_t expires) {
    opsent_t *op = opsent_create();
    op->trn = trn;
    op->created = get_timing_secs(nullptr);
    op->expires = expires;
    cc_opssent_append(cc, op);
    return op;
  }
  static void Hold(connector_t *c, long usecs) {
    mutex_lock(c->reroutelock);
    get_timing_tv(&c->holduntil);
    struct timeval extra = {usecs / 1000000, usecs % 1000000};
    tv_add(&c->holduntil, &extra);
    mutex_unlock(c->reroutelock);
  }
  std::string Logs() const { return logtexts::All(spool_); }

  std::vector<connectorthread_t *> contexts_;
  std::vector<int> fds_;
};

// A hold of 2.5 more seconds pauses the writer 1000 ms a pass, one of 0.3 seconds the 300 ms
// left; both say they hold. Without a hold nothing pauses, and an instance left in ERROR becomes
// IDLE with its last failure forgotten.
TEST_F(Early, HoldPausesAtMostASecondAPass) {
  connector_t *c = Conn("out");
  connectorchild_t *cc = Cc("out");
  struct Row {
    long hold_usecs;
    long low_ms, high_ms;
  };
  const Row rows[] = {{2500000, 950, 1300}, {300000, 260, 600}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.hold_usecs);
    Hold(c, r.hold_usecs);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(connector_blocked(cc, nullptr), 1);
    const long waited = MsecsSince(start);
    EXPECT_GE(waited, r.low_ms);
    EXPECT_LE(waited, r.high_ms);
  }
  EXPECT_NE(Logs().find("connector_blocked: (out,0) Holding for 2."), std::string::npos);

  Hold(c, 0);
  cc_setstate(cc, ZRTTHREADSTATE_ERROR);
  cc->lastlevel = 0;
  cc->lastcommand = OZM_SMSCOP_SEND;
  cc->lasterror = 111;
  const Clock::time_point start = Clock::now();
  struct timeval now;
  get_timing_tv(&now);
  EXPECT_EQ(connector_blocked(cc, &now), 0);
  EXPECT_LT(MsecsSince(start), 100);
  EXPECT_EQ(cc_getstate(cc), ZRTTHREADSTATE_IDLE);
  EXPECT_EQ(cc->lastlevel, -1);
  EXPECT_EQ(cc->lastcommand, OZM_SMSCOP_NONE);
  EXPECT_EQ(cc->lasterror, 0);
}

class EarlyReload : public Early {
 protected:
  const char *Config() const override { return kOneInstance; }
};

// A writer thread paused for 3 seconds by a reload: once running again none of its unanswered
// operations is due before OPSENTEXPIRES + 10 seconds from then, so none expires because of the
// pause; one already due later keeps its time.
TEST_F(EarlyReload, PauseMovesExpiriesPastIt) {
  connectorchild_t *cc = Cc("out");
  const time_t start = get_timing_secs(nullptr);
  opsent_t *soon = Sent(cc, 1, start + 1);   // would expire during the pause
  opsent_t *late = Sent(cc, 2, start + 100);  // far beyond it

  std::atomic<bool> stop{false}, paused_once{false};
  std::thread writer([&] {
    while (!stop) {
      if (connector_checkrefresh(cc, 0)) paused_once = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  pbuf_t children;
  pbuf_init(&children, 8, 8, PBUF_NOFREE);
  const bool all_paused = connector_lockall(nullptr, &children);
  EXPECT_TRUE(all_paused);
  EXPECT_NE(cc_getflags(cc) & CC_FLAG_WRITER_PAUSED, 0);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const time_t resumed = get_timing_secs(nullptr);
  connector_unlockall(nullptr, &children);
  for (int i = 0; i < 200 && !paused_once; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop = true;
  writer.join();
  pbuf_destroy(&children);

  ASSERT_TRUE(paused_once);
  const int opsentexpires = Conn("out")->opsentexpires;
  ASSERT_EQ(opsentexpires, 5);
  mutex_lock(&cc->opssent_lock);
  EXPECT_GE(soon->expires, resumed + opsentexpires + 10);
  EXPECT_LE(soon->expires, resumed + opsentexpires + 11);
  EXPECT_EQ(late->expires, start + 100);
  mutex_unlock(&cc->opssent_lock);
  connectorthread_t *ct = Context(cc);
  EXPECT_EQ(connector_ccops_expired(ct), 0) << "nothing expired because of the pause";
  const std::string logs = Logs();
  EXPECT_NE(logs.find("connector_checkrefresh: (out,0) flags 0x820 -> bit 0x800 was set (is a "
                      "writer), hanging on the refreshlock"),
            std::string::npos);
  EXPECT_NE(logs.find("connector_checkrefresh: (out,0) moving trn 1 to expire at"),
            std::string::npos);
  EXPECT_EQ(logs.find("moving trn 2"), std::string::npos);
  EXPECT_NE(logs.find("connector_checkrefresh: (out,0) running again"), std::string::npos);
  connector_ccops_flush(cc);
}

// When a thread leaves early, after a reload lowered INSTANCES from 4 to 2 on "out" (and with 2
// on "in"): a terminate request or a removed connector at once; a surplus instance when idle, or
// when busy once nothing is outstanding and its last operation is more than 5 seconds old; an
// idle incoming instance unless operations are outstanding and its reader still runs.
TEST_F(Early, EarlyExitTable) {
  Conn("out")->instances = 2;
  struct Row {
    const char *what;
    const char *connector;
    int instance;
    int idle;
    bool terminate, removed;
    int outstanding;   // unanswered sent operations
    long quiet;        // seconds since the last operation
    thread_state_t reader;
    int ct_exit, cc_exit;  // ct_early_exit, connector_early_exit
    const char *logged;
  };
  const thread_state_t alive = ZRTTHREADSTATE_BOUND, dead = ZRTTHREADSTATE_DEAD;
  const Row rows[] = {
      {"terminate requested", "out", 0, 0, true, false, 1, 0, alive, 1, 1,
       "connector_early_exit: (out,0) terminating"},
      {"connector removed", "out", 1, 0, false, true, 0, 0, alive, 1, 1, nullptr},
      {"surplus, idle", "out", 2, 1, false, false, 0, 0, alive, 1, 1,
       "ct_early_exit: (out,2) max 2 instances, closing down"},
      {"surplus, idle with work", "out", 3, 1, false, false, 1, 0, alive, 1, 1, nullptr},
      {"surplus, busy, outstanding", "out", 2, 0, false, false, 1, 10, alive, 0, 0, nullptr},
      {"surplus, busy, quiet 6 s", "out", 3, 0, false, false, 0, 6, alive, 1, 0,
       "ct_early_exit: (out,3) max 2 instances, closing down an idle instance"},
      {"surplus, busy, quiet 5 s", "out", 3, 0, false, false, 0, 5, alive, 0, 0, nullptr},
      {"kept, idle outgoing", "out", 1, 1, false, false, 0, 100, alive, 0, 0, nullptr},
      {"kept, busy outgoing", "out", 0, 0, false, false, 0, 100, alive, 0, 0, nullptr},
      {"incoming idle, nothing outstanding", "in", 0, 1, false, false, 0, 0, alive, 1, 0,
       nullptr},
      {"incoming idle, outstanding, reader runs", "in", 1, 1, false, false, 1, 0, alive, 0, 0,
       nullptr},
      {"incoming idle, outstanding, reader dead", "in", 1, 1, false, false, 1, 0, dead, 1, 0,
       nullptr},
      {"incoming busy", "in", 0, 0, false, false, 0, 0, alive, 0, 0, nullptr},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    connector_t *c = Conn(r.connector);
    connectorchild_t *cc = Cc(r.connector, r.instance);
    ASSERT_NE(cc, nullptr);
    if (r.terminate) {
      mutex_lock(&cc->threadlock);
      cc->flags |= CC_FLAG_TERMINATE;  // without waking anything
      mutex_unlock(&cc->threadlock);
    }
    if (r.removed) connector_setflags(c, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_REMOVED);
    for (int i = 0; i < r.outstanding; i++) Sent(cc, 100 + i, get_timing_secs(nullptr) + 60);
    cc_setreaderstate(cc, r.reader);
    connectorthread_t *ct = Context(cc);
    cc->lastop = ct->now.monotonic.tv_sec - r.quiet;

    EXPECT_EQ(ct_early_exit(ct, r.idle), r.ct_exit);
    EXPECT_EQ(connector_early_exit(cc, r.idle), r.cc_exit);
    if (r.logged != nullptr) {
      EXPECT_NE(Logs().find(r.logged), std::string::npos);
    }

    cc_clearflags(cc, CC_FLAG_TERMINATE);
    connector_clearflags(c, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_REMOVED);
    connector_ccops_flush(cc);
    cc_setreaderstate(cc, ZRTTHREADSTATE_NULL);
  }
}

// A reader stops at once when its connection is closed; the writer of the same instance does
// not, nor a reader on an open connection.
TEST_F(Early, ReaderStopsOnClosedSocket) {
  connectorchild_t *cc = Cc("out");
  EXPECT_EQ(ct_is_terminating(Context(cc, CT_FLAG_READER)), 1) << "no connection";
  EXPECT_EQ(ct_is_terminating(Context(cc, CT_FLAG_WRITER)), 0);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  cc_new_connection(cc, fds[0]);
  fds_.push_back(fds[1]);
  EXPECT_EQ(ct_is_terminating(Context(cc, CT_FLAG_READER)), 0) << "open connection";
  EXPECT_NE(Logs().find("ct_is_terminating: (out,0) is a reader"), std::string::npos);
}

}  // namespace
