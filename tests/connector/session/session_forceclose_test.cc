// The operator's force close on running connectors, with and without the state machine: close
// (mode 1) logs the session out and keeps the connector closed, also when the connectors are
// created again on the same spool directory; bounce (mode 2) does not undo it; open (mode 0)
// reconnects and drops the stored record; a closed listener serves nobody (shown by the instance's
// passes that leave a waiting client alone).
#include <gtest/gtest.h>

#include <string>

#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/group/forcedstate.h"
#include "connector/csm.h"
#include "connector/group/group.h"
#include "message/backend.h"
#include "tests/connector/session_fixture.h"
#include "tests/connector/session_peer.h"

namespace {

using session::LinePeer;
using session::WaitUntil;

constexpr int kForcedClosed = 0x2000000;  // flags2

class SessionForceClose : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    ASSERT_EQ(connectorstate_init(BACKEND_LEVELDB), 0);
    out_port_ = session::FreePort();
    in_port_ = session::FreePort();
    ASSERT_GT(out_port_, 1024);
    ASSERT_GT(in_port_, 1024);
    ASSERT_EQ(peer_.Listen("127.0.0.1", out_port_), 0);
  }
  void TearDown() override {
    SessionTest::TearDown();
    connectorstate_shutdown();
  }
  std::string Config() const {
    return "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nCSM=@CSM@\nINSTANCES=1\nSTATIC=1\n"
           "PERSISTENT_INSTANCES=1\nRETRYTIME=1\nADDRESS=127.0.0.1:" +
           std::to_string(out_port_) +
           "\n>\n"
           "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nCSM=@CSM@\nINSTANCES=1\n"
           "ADDRESS=127.0.0.1:" +
           std::to_string(in_port_) + "\nACCESS=127.0.0.2\n>\n";
  }
  static bool ForcedClosed(const char *name) {
    connector_t *c = Conn(name);
    mutex_lock(c->flaglock);
    const bool closed = (c->flags2 & kForcedClosed) != 0;
    mutex_unlock(c->flaglock);
    return closed;
  }
  // Whether the store holds a forced-closed record for the name (read into a scratch connector).
  static bool Stored(const char *name) {
    connector_t *probe = connector_create(name);
    connectorstate_load(probe);
    const bool closed = (probe->flags2 & kForcedClosed) != 0;
    connector_free(probe);
    return closed;
  }
  // No new connection reaches the peer for ms.
  bool StaysClosed(int ms) {
    const int n = peer_.Connections();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return peer_.Connections() == n;
  }

  int out_port_ = 0, in_port_ = 0;
  LinePeer peer_;
};

TEST_P(SessionForceClose, CloseStaysAcrossBounceAndRecreationOpenReconnects) {
  ASSERT_EQ(CreateSessions(Config()), 0);
  Start();
  ASSERT_TRUE(WaitUntil([] { return InState("out", 0, ZRTTHREADSTATE_BOUND); }, 5000));
  // The machine settled too (no read of the login's answer still running).
  if (Csm() != 0) {
    ASSERT_TRUE(WaitUntil([] { return CsmState("out", 0) == CSM_STATE_ACTIVE; }, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  // Close: logout, disconnect, and no reconnection.
  ASSERT_EQ(connector_force_close(Conn("out"), 1, -1, nullptr), 0);
  EXPECT_TRUE(peer_.WaitFor("UNBIND", 1, 3000)) << "no logout";
  EXPECT_TRUE(WaitUntil([this] { return peer_.Closed(0); }, 4000));
  EXPECT_TRUE(WaitLog("pdu.out", "Disconnected from 127.0.0.1", 1, 2000)) << PduLog("out");
  EXPECT_TRUE(ForcedClosed("out"));
  EXPECT_TRUE(StaysClosed(2500)) << "reconnected while forced closed";

  // Bounce does not reopen it.
  ASSERT_EQ(connector_force_close(Conn("out"), 2, -1, nullptr), 0);
  EXPECT_TRUE(ForcedClosed("out")) << "a bounce reopened a closed connector";
  EXPECT_TRUE(Stored("out"));
  EXPECT_TRUE(StaysClosed(2000));

  // The connectors made again on the same spool directory: still closed.
  Stop();
  connectors_free();
  ASSERT_EQ(CreateSessions(Config()), 0);
  EXPECT_TRUE(ForcedClosed("out"));
  Start();
  EXPECT_TRUE(StaysClosed(2500)) << "reconnected after re-creation";

  // Open: reconnects, and the record goes.
  ASSERT_EQ(connector_force_close(Conn("out"), 0, -1, nullptr), 0);
  EXPECT_FALSE(ForcedClosed("out"));
  EXPECT_FALSE(Stored("out"));
  EXPECT_TRUE(peer_.WaitFor("BIND", 2, 5000)) << "did not reconnect";
}

TEST_P(SessionForceClose, ClosedListenerServesNobody) {
  ASSERT_EQ(CreateSessions(Config()), 0);
  Start();
  // Closed while an instance waits at the listener.
  if (Csm() != 0) {
    ASSERT_TRUE(WaitUntil([] { return CsmState("in", 0) == CSM_STATE_LISTENING; }, 3000));
  } else {
    ASSERT_TRUE(WaitLog("connector.in", "cc_poll: (in,0) poll for", 1, 3000));
  }
  ASSERT_EQ(connector_force_close(Conn("in"), 1, -1, nullptr), 0);
  // The instance has seen the close: it passes its listener by, once a second.
  const std::string idle = "forced being closed, not listening";
  ASSERT_TRUE(WaitLog("connector.in", idle, 1, 5000)) << EventLog("in");
  // The port stays open, so the connection is made (by the kernel), but nobody takes it: the
  // instance goes round twice more without a word of the client, and its login has no answer.
  const int conn = peer_.Connect("127.0.0.2", in_port_);
  ASSERT_GE(conn, 0) << "the listener of a closed connector went away";
  ASSERT_TRUE(peer_.Send(conn, "BIND 7"));
  const int passes = CountOf(EventLog("in"), idle);
  ASSERT_TRUE(WaitLog("connector.in", idle, passes + 2, 5000)) << EventLog("in");
  EXPECT_EQ(CountOf(PduLog("in"), "Incoming connection from 127.0.0.2"), 0) << PduLog("in");
  EXPECT_EQ(peer_.Count("BIND_RESP"), 0) << "a forced-closed listener served a client";
  EXPECT_FALSE(peer_.Closed(conn));
}

struct BadCall {
  const char *name;
  const char *connector;  // null: no connector
  int mode;
  int instance;
};
const BadCall kBadCalls[] = {
    {"NullConnector", nullptr, 1, -1},
    {"UnknownMode", "out", 3, -1},
    {"NegativeMode", "out", -1, -1},
    {"BounceOfMissingInstance", "out", 2, 5},
};

TEST_P(SessionForceClose, BadCallsGiveFive) {
  ASSERT_EQ(CreateSessions(Config()), 0);
  for (const BadCall &b : kBadCalls) {
    SCOPED_TRACE(b.name);
    EXPECT_EQ(connector_force_close(b.connector != nullptr ? Conn(b.connector) : nullptr, b.mode,
                                    b.instance, nullptr),
              5);
    EXPECT_FALSE(ForcedClosed("out")) << "a refused call changed the connector";
  }
}

SESSION_MODELS(SessionForceClose);

}  // namespace
