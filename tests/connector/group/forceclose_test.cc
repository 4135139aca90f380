// The operator's control of a connector on connectors built from server.cfg, with the connector
// state store (LevelDB) in the spool directory: a close wakes every instance with UNBIND and, like
// an opening, is kept when the connectors are created again on the same directory; a bounce never
// changes whether the connector is closed; a bounce of one user's sessions leaves the others; bad
// requests give 5.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/thread/deadline.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/group/forcedstate.h"
#include "connector/csm.h"
#include "connector/group/group.h"
#include "connector/session/session.h"
#include "message/backend.h"
#include "tests/base/loopback.h"
#include "tests/connector/connectors_fixture.h"

namespace {

// A connected pair on 127.0.0.1: the gateway's end and the peer's end.
void Connect(int *gateway, int *peer) {
  EXPECT_EQ(loopback_connect(AF_INET, gateway, peer), 0);
}

constexpr const char *kConfig =
    "CONNECTOR smsc <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=3\nADDRESS=127.0.0.1:2775\nLOGPDU=1\n>\n";

class ForceClose : public ConnectorsTest {
 protected:
  void SetUp() override {
    ConnectorsTest::SetUp();
    ASSERT_EQ(connectorstate_init(BACKEND_LEVELDB), 0);
    Start();
  }
  void TearDown() override {
    ConnectorsTest::TearDown();
    connectorstate_shutdown();
  }
  // The connectors as a (re)start creates them on the spool directory.
  void Start() {
    connectors_free();
    ASSERT_EQ(Create(kConfig), 0);
    c_ = connector_find(slice_t{4, "smsc"});
    ASSERT_NE(c_, nullptr);
  }
  bool Closed() const {
    return (connector_getflags(c_, CONNECTOR_FLAGS_WORD1) & CONNECTOR_FLAG2_FORCED_CLOSED) != 0;
  }
  // An instance with a state machine (whose posted events are recorded) and a logged-in user.
  connectorchild_t *Instance(const char *user) {
    connectorchild_t *cc = connector_createchild(c_);
    cc->csm = csm_create(&cc->cond);
    connector_set_username(cc, user);
    cc_setstate(cc, ZRTTHREADSTATE_BOUND);
    return cc;
  }
  static bool Posted(connectorchild_t *cc, int event) {
    for (int i = 0; i < csm_posted_count(cc->csm); i++)
      if (csm_posted_event(cc->csm, i) == event) return true;
    return false;
  }
  static bool Bounced(connectorchild_t *cc) { return (cc_getflags(cc) & CC_FLAG_BOUNCE) != 0; }

  connector_t *c_ = nullptr;
};

TEST_F(ForceClose, CloseWakesEveryInstanceWithUnbind) {
  std::vector<connectorchild_t *> all = {Instance("alice"), Instance("bob")};
  EXPECT_EQ(connector_force_close(c_, CONNECTOR_FORCE_CLOSE, -1, nullptr), 0);
  EXPECT_TRUE(Closed());
  for (connectorchild_t *cc : all) {
    EXPECT_TRUE(Posted(cc, CSM_EVENT_UNBIND)) << cc->instance;
    EXPECT_FALSE(Bounced(cc));
  }
  EXPECT_EQ(connector_force_close(c_, CONNECTOR_FORCE_OPEN, -1, nullptr), 0);
  EXPECT_FALSE(Closed());
  for (connectorchild_t *cc : all) EXPECT_TRUE(Posted(cc, CSM_EVENT_OK_TO_CONNECT));
}

// An instance without state machine learns of the close at its next pass of the connection policy:
// it closes its session (one "Disconnected from" line) and the connector stays closed after a
// restart.
TEST_F(ForceClose, ClosedInstanceDisconnectsAtItsNextPassAndStaysClosed) {
  connectorchild_t *cc = connector_createchild(c_);
  int gateway = -1, peer = -1;
  Connect(&gateway, &peer);
  cc_new_connection(cc, gateway);
  mutex_lock(&cc->userlock);
  vbuf_set_slice(&cc->remoteip_buf, slice_from_str("127.0.0.1"));
  cc->remoteip = const_cast<char *>(vbuf_tostring(&cc->remoteip_buf));
  mutex_unlock(&cc->userlock);
  cc_register_instance(cc);
  cc_setstate(cc, ZRTTHREADSTATE_CONNECTED);
  cc->lastop = get_timing_secs(nullptr);  // just active: no idle time-out
  connectorthread_t *ct = connectorthread_create(cc, CT_FLAG_WRITER);

  int dobreak = 0;
  ct_update(ct);
  EXPECT_EQ(connector_disconnect_if_needed(ct, &dobreak), 0) << "open: the session stays";
  ASSERT_EQ(connector_force_close(c_, CONNECTOR_FORCE_CLOSE, -1, nullptr), 0);
  ct_update(ct);
  EXPECT_EQ(connector_disconnect_if_needed(ct, &dobreak), 1);
  connectorthread_free(ct);

  EXPECT_EQ(cc_getstate(cc), ZRTTHREADSTATE_IDLE);
  struct pollfd pfd = {peer, POLLIN, 0};
  char byte;
  EXPECT_TRUE(poll(&pfd, 1, 1000) == 1 && recv(peer, &byte, 1, 0) == 0) << "still connected";
  close(peer);
  EXPECT_EQ(CountOf(spool_.read("log/pdu.smsc"), "Disconnected from 127.0.0.1"), 1);
  Start();
  EXPECT_TRUE(Closed());
}

// Each sequence of requests, then a restart: the connector comes up as the requests left it.
TEST_F(ForceClose, StateSurvivesARestartAndABounceNeverChangesIt) {
  struct Case {
    const char *what;
    std::vector<int> modes;
    bool closed;
  } const cases[] = {
      {"close", {CONNECTOR_FORCE_CLOSE}, true},
      {"close, open", {CONNECTOR_FORCE_CLOSE, CONNECTOR_FORCE_OPEN}, false},
      {"close, bounce", {CONNECTOR_FORCE_CLOSE, CONNECTOR_FORCE_BOUNCE}, true},
      {"bounce an open one", {CONNECTOR_FORCE_BOUNCE}, false},
      {"close twice", {CONNECTOR_FORCE_CLOSE, CONNECTOR_FORCE_CLOSE}, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_EQ(connector_force_close(c_, CONNECTOR_FORCE_OPEN, -1, nullptr), 0);
    Instance("alice");
    for (int mode : k.modes) ASSERT_EQ(connector_force_close(c_, mode, -1, nullptr), 0);
    EXPECT_EQ(Closed(), k.closed) << "before the restart";
    Start();
    EXPECT_EQ(Closed(), k.closed) << "after the restart";
  }
}

TEST_F(ForceClose, BounceOfOneUsersSessionsLeavesTheOthers) {
  connectorchild_t *alice1 = Instance("alice");
  connectorchild_t *bob = Instance("bob");
  connectorchild_t *alice2 = Instance("alice");
  EXPECT_EQ(connector_force_close(c_, CONNECTOR_FORCE_BOUNCE, -1, "alice"), 0);
  EXPECT_TRUE(Bounced(alice1));
  EXPECT_TRUE(Bounced(alice2));
  EXPECT_FALSE(Bounced(bob));
  EXPECT_EQ(cc_getstate(bob), ZRTTHREADSTATE_BOUND);
  EXPECT_FALSE(Closed());

  cc_clearflags(alice1, CC_FLAG_BOUNCE);
  cc_clearflags(alice2, CC_FLAG_BOUNCE);
  EXPECT_EQ(connector_force_close(c_, CONNECTOR_FORCE_BOUNCE, bob->instance, nullptr), 0);
  EXPECT_TRUE(Bounced(bob));
  EXPECT_FALSE(Bounced(alice1));
  EXPECT_FALSE(Bounced(alice2));
}

TEST_F(ForceClose, BadRequestsGiveFiveAndChangeNothing) {
  connectorchild_t *cc = Instance("alice");
  ASSERT_EQ(connector_force_close(c_, CONNECTOR_FORCE_CLOSE, -1, nullptr), 0);
  struct Case {
    const char *what;
    connector_t *connector;
    int mode, instance;
  } const cases[] = {
      {"no connector", nullptr, CONNECTOR_FORCE_CLOSE, -1},
      {"mode 3", c_, 3, -1},
      {"mode -1", c_, -1, -1},
      {"bounce of a missing instance", c_, CONNECTOR_FORCE_BOUNCE, 7},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(connector_force_close(k.connector, k.mode, k.instance, nullptr), 5);
    EXPECT_TRUE(Closed());
    EXPECT_FALSE(Bounced(cc));
  }
}

}  // namespace
