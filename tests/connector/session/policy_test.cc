// The per-pass connection policy on connectors built from server.cfg, with real instances, queues
// and the message store: keep-alives and receive polls, whether an outgoing instance connects now,
// the time-out of a session and how it ends (logout, close, a failed connect for a session that
// never read anything), expired operations, the failure pause, and the mail domain of an MX
// instance. Time is moved by setting the instance's last-operation second back, not by waiting.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/accessuser_fixture.h"
#include "base/thread/deadline.h"
#include "base/net/dnstype.h"
#include "base/list.h"
#include "base/mutex.h"
#include "base/pbuf.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/send/qepdu.h"
#include "connector/queue/queue.h"
#include "connector/send/send.h"
#include "connector/session/session.h"
#include "message/ozm.h"
#include "message/store/qe-db.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "policy/accesstype.h"
#include "services/proxy.h"
#include "tests/connector/connectors_fixture.h"
#include "tests/connector/log_texts.h"
#include "tests/support/serving_loops.h"

namespace {

// What the driver hooks below saw, and what the logout answers.
struct Hooks {
  int keepalives = 0;
  int polls = 0;
  void *poll_arg = nullptr;
  int logouts = 0;
  int logout_result = 0;
};
Hooks g_hooks;

int count_keepalive(connectorthread_t *) { return ++g_hooks.keepalives, 0; }
void count_poll(connectorthread_t *, void *arg) {
  g_hooks.polls++;
  g_hooks.poll_arg = arg;
}
int count_logout(connectorthread_t *) { return ++g_hooks.logouts, g_hooks.logout_result; }
// A login the peer accepts at once.
int bind_at_once(connectorthread_t *ct, QE *) {
  cc_setstate(ct->cc, ZRTTHREADSTATE_BOUND);
  return 0;
}

constexpr const char *kConfig =
    "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=3\nADDRESS=127.0.0.1:2775\n"
    "PERSISTENT_INSTANCES=1\nSTATIC=1\nKEEPALIVE=30\nIDLETIMEOUT=60\n>\n"
    "CONNECTOR rx <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2776\n"
    "MODE=RX\n>\n"
    "CONNECTOR tx <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2777\n>\n"
    "CONNECTOR exp <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2778\n"
    "OPS_MAXEXPIRED=3\n>\n"
    "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:2779\n>\n"
    "CONNECTOR mail <\nPROTOCOL=SMTP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=MX\n>\n";

constexpr const char *kNames[] = {"out", "rx", "tx", "exp", "in", "mail"};

class Policy : public ConnectorsTest {
 protected:
  void SetUp() override {
    ConnectorsTest::SetUp();
    g_hooks = Hooks();
    ASSERT_EQ(Create(Config()), 0);
    for (const char *name : Names()) {
      connector_t *c = Conn(name);
      ASSERT_NE(c, nullptr) << name;
      connector_set_loglevels(c, XLOG_DEBUG2, XLOG_DEBUG2);
      c->func_keepalive = count_keepalive;
      c->func_pollreceive = count_poll;
      c->func_login = bind_at_once;
      c->func_logout = nullptr;
      for (int i = 0; i < c->instances; i++) ASSERT_NE(connector_createchild(c), nullptr);
    }
  }
  void TearDown() override {
    for (connectorthread_t *ct : contexts_) connectorthread_free(ct);
    for (const char *name : Names()) FreeQueuedMessages(name);
    for (int fd : fds_) close(fd);
    ConnectorsTest::TearDown();
  }
  virtual const char *Config() const { return kConfig; }
  virtual std::vector<const char *> Names() const {
    return std::vector<const char *>(std::begin(kNames), std::end(kNames));
  }
  static int Queued(const char *name) {
    return list_size(connector_getqueue_for(Conn(name), 0, nullptr, nullptr));
  }
  // A message queued for the connector (with an id, unsaved); its id.
  static std::string Enqueue(const char *name) {
    QE *qe = qe_create();
    qe_option_add(qe, OZM_KEY_SOURCEADDR, "4711");
    qe_option_add(qe, OZM_KEY_DESTADDR, "4915100000");
    qe_option_add(qe, OZM_KEY_MESSAGE, "hello");
    EXPECT_EQ(qe_db_getid(qe), 0);
    const std::string id = qe_id_s(qe);
    EXPECT_EQ(connector_add_to_list(Cc(name), qe, nullptr, 0, 0), 0);
    return id;
  }
  // The instance in that state with a connection (the far end kept open), and its writer context,
  // refreshed, whose last operation lies idle seconds back.
  connectorthread_t *Session(connectorchild_t *cc, thread_state_t state, long idle = 0) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    cc_new_connection(cc, fds[0]);
    fds_.push_back(fds[1]);
    cc_setstate(cc, state);
    cc_setbindtype(cc, BINDTYPE_TRX);
    connectorthread_t *ct = connectorthread_create(cc, CT_FLAG_WRITER);
    contexts_.push_back(ct);
    ct_update(ct);
    cc->lastop = ct->now.monotonic.tv_sec - idle;
    return ct;
  }
  // A context without connection (an idle instance).
  connectorthread_t *Idle(connectorchild_t *cc) {
    connectorthread_t *ct = connectorthread_create(cc, CT_FLAG_WRITER);
    contexts_.push_back(ct);
    ct_update(ct);
    ct->next = ct->now.monotonic;  // a wait for the next due time ends at once
    return ct;
  }
  // A sent operation of the instance whose answer was due secs ago.
  static void Overdue(connectorchild_t *cc, int trn, int secs = 5) {
    opsent_t *op = opsent_create();
    op->trn = trn;
    op->created = get_timing_secs(nullptr) - 30;
    op->expires = get_timing_secs(nullptr) - secs;
    cc_opssent_append(cc, op);
  }
  std::string Logs() const { return logtexts::All(spool_); }

  std::vector<connectorthread_t *> contexts_;
  std::vector<int> fds_;
};

// KEEPALIVE 30 with IDLETIMEOUT 60 and PERSISTENT_INSTANCES 1: the persistent instance sends a
// keep-alive once 30 seconds have passed (which resets its last operation, so it never times
// out); the others send none, nor does an instance that is not bound, aborting or terminating.
TEST_F(Policy, KeepAliveOnlyForPersistentBoundInstancesWhenDue) {
  struct Row {
    const char *what;
    int instance;
    thread_state_t state;
    long idle;
    int flags;
    bool sent;
  };
  const Row rows[] = {
      {"persistent, due", 0, ZRTTHREADSTATE_BOUND, 30, 0, true},
      {"persistent, long overdue", 0, ZRTTHREADSTATE_BOUND, 59, 0, true},
      // 28, not 29: the keep-alive reads the clock again, and a second may tick in between.
      {"persistent, not yet due", 0, ZRTTHREADSTATE_BOUND, 28, 0, false},
      {"not persistent", 1, ZRTTHREADSTATE_BOUND, 30, 0, false},
      {"not persistent either", 2, ZRTTHREADSTATE_BOUND, 45, 0, false},
      {"only connected", 0, ZRTTHREADSTATE_CONNECTED, 30, 0, false},
      {"aborting", 0, ZRTTHREADSTATE_BOUND, 30, CC_FLAG_ABORT, false},
      {"terminating", 0, ZRTTHREADSTATE_BOUND, 30, CC_FLAG_TERMINATE, false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    connectorchild_t *cc = Cc("out", r.instance);
    cc_clearflags(cc, CC_FLAG_ABORT | CC_FLAG_TERMINATE);
    connectorthread_t *ct = Session(cc, r.state);
    mutex_lock(&cc->threadlock);
    cc->flags |= r.flags;  // without the side effects of cc_setflags
    mutex_unlock(&cc->threadlock);
    ct_update(ct);
    const time_t now = get_timing_secs(nullptr);
    cc->lastop = now - r.idle;
    const int seen = g_hooks.keepalives;
    ct_keepalive(ct);
    EXPECT_EQ(g_hooks.keepalives - seen, r.sent ? 1 : 0);
    if (r.sent) {
      EXPECT_GE(cc->lastop, now) << "the keep-alive is the last operation";
    } else {
      EXPECT_EQ(cc->lastop, now - r.idle);
    }
    if (r.state == ZRTTHREADSTATE_BOUND && r.flags == 0) {
      // 60 idle seconds: timed out unless a keep-alive reset the clock.
      cc->lastop = ct->now.monotonic.tv_sec - 60;
      ct_keepalive(ct);
      EXPECT_EQ(connector_timedout(ct), r.instance == 0 ? 0 : 1);
    }
  }
  Conn("out")->keepalive = 0;
  connector_clearflags(Conn("out"), CONNECTOR_FLAGS_WORD0, CONNECTOR_FLAG_STATIC);
  connectorthread_t *ct = Session(Cc("out"), ZRTTHREADSTATE_BOUND, 100);
  const int seen = g_hooks.keepalives;
  ct_keepalive(ct);
  EXPECT_EQ(g_hooks.keepalives, seen) << "KEEPALIVE 0 on a connector that is not STATIC sends none";
}

// A STATIC connector's persistent instance stays bound however quiet its line: no idle time-out
// ends it (nor logs it out), and without KEEPALIVE its keep-alive comes after IDLETIMEOUT, where it
// would otherwise have logged out. Its other instances, and the connector without STATIC, still
// time out.
TEST_F(Policy, StaticSessionKeepsItsBindWithKeepAlivesInsteadOfLoggingOut) {
  connector_t *c = Conn("out");
  c->keepalive = 0;  // IDLETIMEOUT 60
  connectorchild_t *cc = Cc("out", 0);
  connectorthread_t *ct = Session(cc, ZRTTHREADSTATE_BOUND, 100000);
  EXPECT_EQ(connector_timedout(ct), 0);
  int dobreak = 0;
  EXPECT_EQ(connector_disconnect_if_needed(ct, &dobreak), 0);
  EXPECT_EQ(cc_getstate(cc), ZRTTHREADSTATE_BOUND);
  const int seen = g_hooks.keepalives;
  cc->lastop = get_timing_secs(nullptr) - 58;
  ct_keepalive(ct);
  EXPECT_EQ(g_hooks.keepalives, seen) << "not yet due";
  cc->lastop = get_timing_secs(nullptr) - 60;
  ct_keepalive(ct);
  EXPECT_EQ(g_hooks.keepalives, seen + 1);
  EXPECT_EQ(connector_timedout(Session(Cc("out", 1), ZRTTHREADSTATE_BOUND, 60)), 1)
      << "not persistent";
  connector_clearflags(c, CONNECTOR_FLAGS_WORD0, CONNECTOR_FLAG_STATIC);
  EXPECT_EQ(connector_timedout(Session(cc, ZRTTHREADSTATE_BOUND, 60)), 1) << "not STATIC";
}

// A receive poll is due POLLRECEIVE seconds after the last one; checkonly only answers, a real
// poll needs a bound session and notes its time; without the key or the hook nothing is due.
TEST_F(Policy, ReceivePollWhenDue) {
  connector_t *c = Conn("tx");
  connectorchild_t *cc = Cc("tx");
  c->pollreceive = 10;
  connectorthread_t *ct = Session(cc, ZRTTHREADSTATE_CONNECTED);
  const time_t now = get_timing_secs(nullptr);
  int arg = 0;

  cc->lastpollreceive = now - 8;  // a second may pass during the test
  EXPECT_EQ(check_pollreceive(ct, 1, nullptr), 0);
  cc->lastpollreceive = now - 10;
  EXPECT_EQ(check_pollreceive(ct, 1, nullptr), 1);
  EXPECT_EQ(check_pollreceive(ct, 0, &arg), 0) << "not bound: no poll";
  EXPECT_EQ(g_hooks.polls, 0);

  cc_setstate(cc, ZRTTHREADSTATE_BOUND);
  ct_update(ct);
  EXPECT_EQ(check_pollreceive(ct, 0, &arg), 1);
  EXPECT_EQ(g_hooks.polls, 1);
  EXPECT_EQ(g_hooks.poll_arg, &arg);
  EXPECT_GE(cc->lastpollreceive, now);
  EXPECT_EQ(check_pollreceive(ct, 0, &arg), 0) << "just polled";

  cc->lastpollreceive = 0;
  c->func_pollreceive = nullptr;
  EXPECT_EQ(check_pollreceive(ct, 1, nullptr), 0) << "no hook";
  c->func_pollreceive = count_poll;
  c->pollreceive = 0;
  EXPECT_EQ(check_pollreceive(ct, 1, nullptr), 0) << "POLLRECEIVE 0";
}

// The reasons a session times out, each on its own, and an active one that has not; the
// logged-in user's own idle time-out.
TEST_F(Policy, TimedOut) {
  struct Row {
    const char *what;
    int ccflags;
    bool forced_closed;
    long idle;
    const char *logged;
  };
  const Row rows[] = {
      {"active", 0, false, 59, nullptr},
      {"abort asked", CC_FLAG_ABORT, false, 0, "connector_timedout: (out,1) abort"},
      {"bounce asked", CC_FLAG_BOUNCE, false, 0, nullptr},
      {"forced closed", 0, true, 0, nullptr},
      {"IDLETIMEOUT passed", 0, false, 60,
       "connector_timedout: (out,1) timed out with idletimeout 60, has been 60 seconds"},
  };
  connector_t *c = Conn("out");
  connectorchild_t *cc = Cc("out", 1);
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    connectorthread_t *ct = Session(cc, ZRTTHREADSTATE_BOUND, r.idle);
    mutex_lock(&cc->threadlock);
    cc->flags = (cc->flags & ~(CC_FLAG_ABORT | CC_FLAG_BOUNCE)) | r.ccflags;
    mutex_unlock(&cc->threadlock);
    if (r.forced_closed)
      connector_setflags(c, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_FORCED_CLOSED);
    else
      connector_clearflags(c, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_FORCED_CLOSED);
    const bool expected = r.ccflags != 0 || r.forced_closed || r.idle >= 60;
    EXPECT_EQ(connector_timedout(ct), expected ? 1 : 0);
    if (r.logged != nullptr) {
      EXPECT_NE(Logs().find(r.logged), std::string::npos);
    }
  }
  connector_clearflags(c, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_FORCED_CLOSED);

  // The logged-in user's own idle time-out ends the session before the connector's.
  accessuser_t *au = test_accessuser("alice");
  au->idletimeout = 20;
  mutex_lock(&cc->userlock);
  cc->au = au;
  mutex_unlock(&cc->userlock);
  EXPECT_EQ(connector_timedout(Session(cc, ZRTTHREADSTATE_BOUND, 19)), 0);
  EXPECT_EQ(connector_timedout(Session(cc, ZRTTHREADSTATE_BOUND, 20)), 1);
  EXPECT_NE(Logs().find("connector_timedout: (out,1) user `alice' timed out"), std::string::npos);
  au->idletimeout = 0;
  EXPECT_EQ(connector_timedout(Session(cc, ZRTTHREADSTATE_BOUND, 59)), 0) << "user without one";
  mutex_lock(&cc->userlock);
  cc->au = nullptr;
  mutex_unlock(&cc->userlock);
  accessuser_free(au);

  c->idletimeout = 0;
  EXPECT_EQ(connector_timedout(Session(cc, ZRTTHREADSTATE_BOUND, 100000)), 0)
      << "IDLETIMEOUT 0 never times out";
}

// Whether an idle outgoing instance connects now: never while the connector is held; a
// persistent STATIC instance always; MODE RX never for a message (which stays queued), only to
// poll; a sendable message is taken along; pending work connects; nothing to do only for a due
// poll.
TEST_F(Policy, ShouldConnectNow) {
  // No hold yet, a STATIC persistent instance connects without traffic; the others do not.
  QE *qe = reinterpret_cast<QE *>(1);
  EXPECT_EQ(connector_should_connect_now(Idle(Cc("out", 0)), &qe, nullptr), 1);
  EXPECT_EQ(qe, nullptr);
  EXPECT_EQ(connector_should_connect_now(Idle(Cc("out", 1)), &qe, nullptr), 0);
  EXPECT_EQ(connector_should_connect_now(Idle(Cc("out", 2)), &qe, nullptr), 0);

  // MODE RX: a queued message does not make it connect, and stays queued.
  Enqueue("rx");
  EXPECT_EQ(connector_should_connect_now(Idle(Cc("rx")), &qe, nullptr), 0);
  EXPECT_EQ(Queued("rx"), 1);
  Conn("rx")->func_pollreceive = count_poll;
  Conn("rx")->pollreceive = 5;
  EXPECT_EQ(connector_should_connect_now(Idle(Cc("rx")), &qe, nullptr), 1)
      << "MODE RX still connects for a due receive poll";
  EXPECT_EQ(qe, nullptr);
  EXPECT_EQ(Queued("rx"), 1);

  // A message is found and handed over, taken out of the queue.
  connectorchild_t *cc = Cc("tx");
  Enqueue("tx");
  EXPECT_EQ(connector_should_connect_now(Idle(cc), &qe, nullptr), 1);
  ASSERT_NE(qe, nullptr);
  EXPECT_EQ(Queued("tx"), 0);
  qe_free(qe);

  // Nothing at all: no; a pending reply: yes; a due receive poll: yes.
  EXPECT_EQ(connector_should_connect_now(Idle(cc), &qe, nullptr), 0);
  EXPECT_EQ(qe, nullptr);
  oppending_t *reply = oppending_create();
  mutex_lock(&cc->pending_replies_lock);
  pbuf_append(&cc->pending_replies, reply);
  mutex_unlock(&cc->pending_replies_lock);
  EXPECT_EQ(connector_should_connect_now(Idle(cc), &qe, nullptr), 1);
  mutex_lock(&cc->pending_replies_lock);
  pbuf_removebyfunc2(&cc->pending_replies, [](void *, const void *) { return 1; }, nullptr,
                     PBUF_NOFREE, 1);
  mutex_unlock(&cc->pending_replies_lock);
  oppending_free(reply);
  Conn("tx")->pollreceive = 5;
  cc->lastpollreceive = 0;
  EXPECT_EQ(connector_should_connect_now(Idle(cc), &qe, nullptr), 1);

  // Held: not even the persistent instance, nor one with a message.
  Enqueue("tx");
  for (const char *name : {"out", "tx"}) {
    connector_t *c = Conn(name);
    mutex_lock(c->reroutelock);
    get_timing_tv(&c->holduntil);
    c->holduntil.tv_sec += 30;
    mutex_unlock(c->reroutelock);
  }
  EXPECT_EQ(connector_should_connect_now(Idle(Cc("out", 0)), &qe, nullptr), 0);
  EXPECT_EQ(connector_should_connect_now(Idle(cc), &qe, nullptr), 0);
  EXPECT_EQ(Queued("tx"), 1);
  EXPECT_NE(Logs().find("connector_should_connect_now: (out,0) enter"), std::string::npos);
}

// The cases in which connector_connect_if_needed does not connect: not its kind of connector, a
// busy or forced-closed instance (0, nothing done); an abort or a gone proxy partner ends the
// loop; an instance with nothing to do waits (1) and connects nothing.
TEST_F(Policy, ConnectIfNeededWithoutConnecting) {
  int dobreak = -1;
  EXPECT_EQ(connector_connect_if_needed(Idle(Cc("in")), 1, &dobreak), 0) << "incoming";
  EXPECT_EQ(dobreak, 0);
  EXPECT_EQ(connector_connect_if_needed(Idle(Cc("tx")), 0, &dobreak), 0) << "not idle";
  connector_setflags(Conn("tx"), CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_FORCED_CLOSED);
  EXPECT_EQ(connector_connect_if_needed(Idle(Cc("tx")), 1, &dobreak), 0) << "forced closed";
  connector_clearflags(Conn("tx"), CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_FORCED_CLOSED);

  connectorchild_t *cc = Cc("tx");
  mutex_lock(&cc->threadlock);
  cc->flags |= CC_FLAG_ABORT;
  mutex_unlock(&cc->threadlock);
  EXPECT_EQ(connector_connect_if_needed(Idle(cc), 1, &dobreak), 1);
  EXPECT_EQ(dobreak, 1);
  cc_clearflags(cc, CC_FLAG_ABORT);
  EXPECT_NE(Logs().find("connector_connect_if_needed: (tx,0) we should disconnect"),
            std::string::npos);

  // MODE RX with a message queued: it waits instead of connecting; the message stays queued.
  Enqueue("rx");
  EXPECT_EQ(connector_connect_if_needed(Idle(Cc("rx")), 1, &dobreak), 1);
  EXPECT_EQ(dobreak, 0);
  EXPECT_EQ(Queued("rx"), 1);
  EXPECT_EQ(Cc("rx")->qe, nullptr);
  EXPECT_EQ(cc_getstate(Cc("rx")), ZRTTHREADSTATE_IDLE);
}

// Expired operations: with OPS_MAXEXPIRED 0 the first expiry closes the session, with 3 the third
// does; NO_DISCONNECT_ON_EXPIRE never closes; a proxied session is left to its pairing. A session
// that read nothing before it was closed so counts a failed connect.
TEST_F(Policy, ExpiredOperationsClose) {
  struct Row {
    const char *what;
    int maxexpired;
    bool no_disconnect;
    int rounds;  // expiry passes, one overdue operation each
    bool closed;
  };
  const Row rows[] = {
      {"OPS_MAXEXPIRED 0: the first", 0, false, 1, true},
      {"OPS_MAXEXPIRED 3: not at the second", 3, false, 2, false},
      {"OPS_MAXEXPIRED 3: at the third", 3, false, 3, true},
      {"NO_DISCONNECT_ON_EXPIRE", 0, true, 3, false},
  };
  connector_t *c = Conn("exp");
  connectorchild_t *cc = Cc("exp");
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    c->opsmaxexpired = r.maxexpired;
    if (r.no_disconnect)
      connector_setflags(c, CONNECTOR_FLAGS_WORD2, CONNECTOR_FLAG3_NO_DISCONNECT_ON_EXPIRE);
    else
      connector_clearflags(c, CONNECTOR_FLAGS_WORD2, CONNECTOR_FLAG3_NO_DISCONNECT_ON_EXPIRE);
    cc->nexpired = 0;
    connectorthread_t *ct = Session(cc, ZRTTHREADSTATE_BOUND);
    EXPECT_EQ(connector_handle_expired(ct), 0) << "nothing overdue";
    for (int i = 0; i < r.rounds; i++) {
      Overdue(cc, 10 + i);
      ct->last_expire_check = 0;  // the expiry looks at most once a second
      EXPECT_EQ(connector_handle_expired(ct), 1);
    }
    EXPECT_EQ(cc_getstate(cc) == ZRTTHREADSTATE_IDLE, r.closed);
    EXPECT_EQ(cc->failedconnects, 0) << "the session had read";
  }

  // Closed before its first read: a failed connect; a proxied session is not closed here.
  connector_clearflags(c, CONNECTOR_FLAGS_WORD2, CONNECTOR_FLAG3_NO_DISCONNECT_ON_EXPIRE);
  c->opsmaxexpired = 0;
  connectorthread_t *ct = Session(cc, ZRTTHREADSTATE_BOUND);
  cc_setproxystate(cc, PROXY_STATE_CONNECTED);
  Overdue(cc, 20);
  EXPECT_EQ(connector_handle_expired(ct), 0);
  EXPECT_EQ(cc_getstate(cc), ZRTTHREADSTATE_BOUND);
  cc_setproxystate(cc, PROXY_STATE_FREE);
  cc_setflags(cc, CC_FLAG_JUST_CONNECTED);
  Overdue(cc, 21);
  ct->last_expire_check = 0;
  EXPECT_EQ(connector_handle_expired(ct), 1);
  EXPECT_EQ(cc->failedconnects, 1);
  EXPECT_EQ(cc_getstate(cc), ZRTTHREADSTATE_ERROR);
  EXPECT_NE(Logs().find("connector_handle_expired: (exp,0) failedconnects=0"), std::string::npos);
}

// The end of an idle session: paused for a reload or with work outstanding it stays; a bound
// outgoing instance with a logout hook logs out first and is closed on a later pass; without one
// it is closed at once. A session dropped before its first successful read counts a failed
// connect, unless an abort was asked for; one that read once does not.
TEST_F(Policy, DisconnectIfNeeded) {
  connectorchild_t *cc = Cc("tx");
  connector_t *c = Conn("tx");
  const long idle = c->idletimeout;  // exactly timed out
  int dobreak = -1;

  connectorthread_t *ct = Session(cc, ZRTTHREADSTATE_BOUND, idle);
  cc_setflags(cc, CC_FLAG_WRITER_PAUSED);
  EXPECT_EQ(connector_disconnect_if_needed(ct, &dobreak), 0) << "paused for a reload";
  EXPECT_EQ(dobreak, 0);
  cc_clearflags(cc, CC_FLAG_WRITER_PAUSED);
  Overdue(cc, 5, -100);  // answer not yet due
  EXPECT_EQ(connector_disconnect_if_needed(ct, &dobreak), 0) << "an operation outstanding";
  connector_ccops_flush(cc);

  c->func_logout = count_logout;
  EXPECT_EQ(connector_disconnect_if_needed(ct, &dobreak), 1);
  EXPECT_EQ(g_hooks.logouts, 1);
  EXPECT_EQ(cc_getstate(cc), ZRTTHREADSTATE_BOUND) << "closed once the logout is answered";
  c->func_logout = nullptr;

  struct Row {
    const char *what;
    bool read_once, abort;
    int failedconnects;
  };
  const Row rows[] = {
      {"dropped before the first read", false, false, 1},
      {"read once", true, false, 0},
      {"aborted before the first read", false, true, 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    cc->failedconnects = 0;
    ct = Session(cc, ZRTTHREADSTATE_BOUND, idle);
    cc_setflags(cc, CC_FLAG_JUST_CONNECTED);
    if (r.read_once) connector_readok(cc);
    if (r.abort) {
      mutex_lock(&cc->threadlock);
      cc->flags |= CC_FLAG_ABORT;
      mutex_unlock(&cc->threadlock);
    }
    EXPECT_EQ(connector_disconnect_if_needed(ct, &dobreak), 1);
    EXPECT_EQ(dobreak, 0);
    EXPECT_EQ(cc->failedconnects, r.failedconnects);
    EXPECT_NE(cc_getstate(cc), ZRTTHREADSTATE_BOUND);
    EXPECT_EQ(cc_getflags(cc) & (CC_FLAG_ABORT | CC_FLAG_BOUNCE), 0);
    cc_setstate(cc, ZRTTHREADSTATE_IDLE);
  }
  EXPECT_NE(Logs().find("connector_disconnect_if_needed: (tx,0) disconnecting, idle timeout 10"),
            std::string::npos);

  // An incoming session that is only connected stops its reader and leaves; a reader that has
  // already ended stays DEAD (the close waits for DEAD).
  connectorchild_t *in = Cc("in");
  for (thread_state_t reader : {ZRTTHREADSTATE_BOUND, ZRTTHREADSTATE_DEAD}) {
    SCOPED_TRACE(reader);
    cc_setreaderstate(in, reader);
    ct = Session(in, ZRTTHREADSTATE_CONNECTED, Conn("in")->idletimeout);
    EXPECT_EQ(connector_disconnect_if_needed(ct, &dobreak), 1);
    EXPECT_EQ(dobreak, 1);
    EXPECT_EQ(cc_getreaderstate(in),
              reader == ZRTTHREADSTATE_DEAD ? ZRTTHREADSTATE_DEAD : ZRTTHREADSTATE_IDLE);
  }
}

// The logout of an outgoing instance: no hook makes it CONNECTED for the caller to disconnect
// (0); the hook's result decides the state; a proxied session without own login does not call
// it; one whose partner logged out is not logged out again.
TEST_F(Policy, LogoutOutgoing) {
  struct Row {
    const char *what;
    bool hook;
    int result;
    int proxy_flags;
    int handled, calls;
    thread_state_t after;
  };
  const Row rows[] = {
      {"no hook", false, 0, 0, 0, 0, ZRTTHREADSTATE_CONNECTED},
      {"logout written", true, 0, 0, 1, 1, ZRTTHREADSTATE_BOUND},
      {"connection lost", true, -2, 0, 1, 1, ZRTTHREADSTATE_IDLE},
      {"proxied without own login", true, -2, PROXY_FLAG_RAW, 1, 0, ZRTTHREADSTATE_BOUND},
      {"partner logged out", true, 0, PROXY_FLAG_PARTNER_GONE, 0, 0, ZRTTHREADSTATE_BOUND},
  };
  connector_t *c = Conn("tx");
  connectorchild_t *cc = Cc("tx");
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    c->func_logout = r.hook ? count_logout : nullptr;
    g_hooks.logout_result = r.result;
    g_hooks.logouts = 0;
    connectorthread_t *ct = Session(cc, ZRTTHREADSTATE_BOUND);
    mutex_lock(&cc->threadlock);
    cc->flags |= CC_FLAG_ABORT;
    mutex_unlock(&cc->threadlock);
    cc_clearproxyflag(cc, ~0);
    if (r.proxy_flags) cc_setproxyflag(cc, r.proxy_flags);
    EXPECT_EQ(connector_logout_outgoing(ct), r.handled);
    EXPECT_EQ(g_hooks.logouts, r.calls);
    EXPECT_EQ(cc_getstate(cc), r.after);
    if (r.handled && r.result != -2) {
      EXPECT_EQ(cc_getflags(cc) & CC_FLAG_ABORT, 0) << "abort cleared";
    }
    cc_clearflags(cc, CC_FLAG_ABORT);
  }
  EXPECT_EQ(connector_logout_outgoing(Session(Cc("in"), ZRTTHREADSTATE_BOUND)), 0)
      << "incoming";
}

// The protocol loops' idle close logs out and disconnects a timed-out session only.
TEST_F(Policy, CheckTimeoutClosesOnlyTimedOutSessions) {
  connector_t *c = Conn("tx");
  connectorchild_t *cc = Cc("tx");
  c->func_logout = count_logout;
  EXPECT_EQ(connector_checktimeout(Session(cc, ZRTTHREADSTATE_BOUND, c->idletimeout - 1)), 0);
  EXPECT_EQ(g_hooks.logouts, 0);
  EXPECT_EQ(connector_checktimeout(Session(cc, ZRTTHREADSTATE_BOUND, c->idletimeout)), 1);
  EXPECT_EQ(g_hooks.logouts, 1);
  EXPECT_EQ(cc_getstate(cc), ZRTTHREADSTATE_IDLE);
  EXPECT_NE(Logs().find("connector_checktimeout: (tx,0) idle timeout"), std::string::npos);
  EXPECT_EQ(connector_checktimeout(Idle(cc)), 0) << "nothing to close";
}

// In ERROR the instance sleeps off its failures (a second a pass) until maxfailedtime; then its
// last failure is forgotten and it is IDLE again. Other states do not sleep.
TEST_F(Policy, FailurePause) {
  connectorchild_t *cc = Cc("tx");
  connectorthread_t *ct = Idle(cc);
  EXPECT_EQ(connector_maxfailsleep(ct), 0);
  cc_setstate(cc, ZRTTHREADSTATE_ERROR);
  cc->lastlevel = 0;
  cc->lasterror = 111;
  cc->maxfailedtime = ct->now.monotonic.tv_sec + 1;
  EXPECT_EQ(connector_maxfailsleep(ct), 1);
  EXPECT_EQ(cc_getstate(cc), ZRTTHREADSTATE_ERROR);
  EXPECT_EQ(cc->lasterror, 111);
  ct_update(ct);
  cc->maxfailedtime = ct->now.monotonic.tv_sec;
  EXPECT_EQ(connector_maxfailsleep(ct), 0);
  EXPECT_EQ(cc_getstate(cc), ZRTTHREADSTATE_IDLE);
  EXPECT_EQ(cc->lastlevel, -1);
  EXPECT_EQ(cc->lastcommand, OZM_SMSCOP_NONE);
  EXPECT_EQ(cc->lasterror, 0);
}

// The first successful read clears the just-connected flag and the failed connects, once: a
// later read on the same connection leaves a count alone.
TEST_F(Policy, FirstReadResetsFailedConnectsOnce) {
  connectorchild_t *cc = Cc("tx");
  cc->failedconnects = 2;
  cc_setflags(cc, CC_FLAG_JUST_CONNECTED);
  connector_readok(cc);
  EXPECT_EQ(cc->failedconnects, 0);
  EXPECT_EQ(cc_getflags(cc) & CC_FLAG_JUST_CONNECTED, 0);
  cc->failedconnects = 3;
  connector_readok(cc);
  EXPECT_EQ(cc->failedconnects, 3);
  connector_readok(nullptr);
}

// A connected MX instance that must serve another mail domain logs out and closes before it
// switches; one without any domain fails its current message and has nothing to connect to.
TEST_F(Policy, MxDomainSwitchLogsOutFirst) {
  connector_t *c = Conn("mail");
  connectorchild_t *cc = Cc("mail");
  c->func_logout = count_logout;
  vbuf_t name, port;
  vbuf_init_slice(&name, slice_from_str("b.example"));
  vbuf_init0(&port);
  domaininfo_t *other = dns_getlockeddomain(&name, &port);
  ASSERT_NE(other, nullptr);
  dns_domainunlock(other);

  connectorthread_t *ct = Session(cc, ZRTTHREADSTATE_BOUND);
  EXPECT_EQ(connector_usedomain(ct, other), 0);
  EXPECT_EQ(g_hooks.logouts, 1);
  EXPECT_EQ(cc_getstate(cc), ZRTTHREADSTATE_IDLE);
  EXPECT_EQ(cc->domaininfo, other);
  EXPECT_EQ(connector_usedomain(ct, nullptr), 0) << "keeps the domain it has";
  EXPECT_EQ(connector_usedomain(ct, other), 0);
  EXPECT_EQ(g_hooks.logouts, 1) << "same domain: nothing to leave";

  cc->domaininfo = nullptr;
  EXPECT_EQ(connector_usedomain(ct, nullptr), -1);
  EXPECT_EQ(connector_usedomain(Idle(Cc("tx")), nullptr), 0) << "not MX";
  vbuf_freeptr(&name);
  vbuf_freeptr(&port);
}

// A persistent STATIC instance of an MX connector that has no mail domain to serve connects to
// nothing and waits for the next due time, instead of coming straight back (a busy loop).
TEST_F(Policy, MxInstanceWithoutDomainWaitsInsteadOfConnecting) {
  connector_t *c = Conn("mail");
  connectorchild_t *cc = Cc("mail");
  connector_setflags(c, CONNECTOR_FLAGS_WORD0, CONNECTOR_FLAG_STATIC);
  c->persistent_instances = 1;
  const auto waits = [this] {
    const std::string logs = Logs();
    const std::string line = "connector_waitfornext: (mail,0) waiting";
    int n = 0;
    for (size_t at = logs.find(line); at != std::string::npos; at = logs.find(line, at + 1)) n++;
    return n;
  };
  const int before = waits();
  int dobreak = -1;
  EXPECT_EQ(connector_connect_if_needed(Idle(cc), 1, &dobreak), 1);
  EXPECT_EQ(dobreak, 0);
  EXPECT_EQ(cc_getstate(cc), ZRTTHREADSTATE_IDLE);
  EXPECT_EQ(cc->domaininfo, nullptr);
  EXPECT_EQ(waits(), before + 1);
}

// A loopback listener on a free port, and connectors whose outgoing instances connect to it:
// "static" keeps instance 0 connected without traffic, "msgs" connects for messages only.
class PolicyConnect : public Policy {
 protected:
  void SetUp() override {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener_, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener_, 8), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len), 0);
    port_ = std::to_string(ntohs(a.sin_port));
    Policy::SetUp();
  }
  void TearDown() override {
    Policy::TearDown();
    close(listener_);
  }
  const char *Config() const override {
    config_ = "CONNECTOR static <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
              port_ + "\nPERSISTENT_INSTANCES=1\nSTATIC=1\n>\n" +
              "CONNECTOR msgs <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
              port_ + "\n>\n";
    return config_.c_str();
  }
  std::vector<const char *> Names() const override { return {"static", "msgs"}; }
  // The far end of the next connection the listener is asked for within a second, or -1.
  int Accept() {
    struct pollfd p = {listener_, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) return -1;
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }

  int listener_ = -1;
  std::string port_;
  mutable std::string config_;
};

// A persistent STATIC instance connects without traffic, the second instance does not; an
// instance of the other connector connects only once a message waits, and takes it along as its
// current message. A connection that is dropped idle before anything was read on it counts as a
// failed connect.
TEST_F(PolicyConnect, ConnectsForPersistenceOrMessages) {
  int dobreak = -1;
  connectorchild_t *persistent = Cc("static", 0);
  EXPECT_EQ(connector_connect_if_needed(Idle(persistent), 1, &dobreak), 1);
  EXPECT_EQ(dobreak, 0);
  EXPECT_GE(Accept(), 0);
  EXPECT_TRUE(connector_isconnected(persistent));
  EXPECT_EQ(connector_connect_if_needed(Idle(Cc("static", 1)), 1, &dobreak), 1);
  EXPECT_LT(Accept(), 0) << "no traffic, no persistence: it only waited";
  EXPECT_FALSE(connector_isconnected(Cc("static", 1)));

  connectorchild_t *cc = Cc("msgs");
  EXPECT_EQ(connector_connect_if_needed(Idle(cc), 1, &dobreak), 1);
  EXPECT_LT(Accept(), 0);
  const std::string id = Enqueue("msgs");
  EXPECT_EQ(connector_connect_if_needed(Idle(cc), 1, &dobreak), 1);
  EXPECT_GE(Accept(), 0);
  ASSERT_TRUE(connector_isconnected(cc));
  ASSERT_NE(cc->qe, nullptr);
  EXPECT_EQ(qe_id_s(cc->qe), id);
  EXPECT_EQ(Queued("msgs"), 0);
  EXPECT_NE(Logs().find("connector_connect_if_needed: (msgs,0) set cc->qe to"),
            std::string::npos);

  // The peer never sends anything; the session times out and is dropped.
  qe_free(cc_swap_qe(cc, nullptr));
  cc->failedconnects = 0;
  connectorthread_t *ct = Idle(cc);
  cc->lastop = ct->now.monotonic.tv_sec - Conn("msgs")->idletimeout;
  EXPECT_EQ(connector_disconnect_if_needed(ct, &dobreak), 1);
  EXPECT_FALSE(connector_isconnected(cc));
  EXPECT_EQ(cc->failedconnects, 1);
}

}  // namespace
