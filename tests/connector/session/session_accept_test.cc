// Incoming sessions through the real instance threads, with and without the state machine: a
// peer inside the connector's ACCESS list is accepted and bound at once, one outside it is closed
// before any byte with its refusal logged; the global deny list logs quietly, the global allow
// list passes over ACCESS; the instances of one connector take turns at the listener.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <tuple>

#include "tests/connector/session_fixture.h"
#include "tests/connector/session_peer.h"

namespace {

using session::LinePeer;
using session::WaitUntil;

class SessionAccept : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    port_ = session::FreePort();
    ASSERT_GT(port_, 1024);
  }
  // server.cfg: general keys, then the incoming SMPP connector "in" on the port.
  std::string Config(const std::string &general, int instances = 1) const {
    return general + "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nCSM=@CSM@\nINSTANCES=" +
           std::to_string(instances) + "\nADDRESS=127.0.0.1:" + std::to_string(port_) +
           "\nACCESS=127.0.0.2\n>\n";
  }
  // Connect from source until the listener takes it (the threads open it after Start).
  int ConnectFrom(const char *source) {
    int conn = -1;
    WaitUntil([&] { return (conn = peer_.Connect(source, port_)) >= 0; }, 3000);
    return conn;
  }
  int port_ = 0;
  LinePeer peer_;
};

TEST_P(SessionAccept, PeerInAccessListIsBoundAtOnceAndLogsIn) {
  ASSERT_EQ(CreateSessions(Config("")), 0);
  Start();
  const int conn = ConnectFrom("127.0.0.2");
  ASSERT_GE(conn, 0);
  ASSERT_TRUE(WaitLog("pdu.in", "Incoming connection from 127.0.0.2:", 1, 3000)) << AllLogs();
  const std::regex accepted(
      "Incoming connection from 127\\.0\\.0\\.2:[0-9]+ accepted, handled by thread [0-9A-Fa-f]{16}");
  EXPECT_TRUE(std::regex_search(PduLog("in"), accepted)) << PduLog("in");
  // No USERS nor USERDB: bound before any login.
  EXPECT_TRUE(WaitUntil([] { return InState("in", 0, ZRTTHREADSTATE_BOUND); }, 2000));
  ASSERT_TRUE(peer_.Send(conn, "BIND 1"));
  EXPECT_TRUE(peer_.WaitFor("BIND_RESP", 1, 3000)) << "the login was not answered";
  ASSERT_TRUE(peer_.Send(conn, "PING 2"));
  EXPECT_TRUE(peer_.WaitFor("PONG", 1, 3000));
  EXPECT_FALSE(peer_.Closed(conn));
}

// The client logs out: its UNBIND is answered, the session ends, and the instance serves the next
// client.
TEST_P(SessionAccept, ClientLogoutIsAnsweredAndTheInstanceListensAgain) {
  ASSERT_EQ(CreateSessions(Config("")), 0);
  Start();
  const int conn = ConnectFrom("127.0.0.2");
  ASSERT_GE(conn, 0);
  ASSERT_TRUE(peer_.Send(conn, "BIND 1"));
  ASSERT_TRUE(peer_.WaitFor("BIND_RESP", 1, 3000));
  ASSERT_TRUE(peer_.Send(conn, "UNBIND 2"));
  ASSERT_TRUE(peer_.WaitFor("UNBIND_RESP", 1, 3000)) << "the logout was not answered";
  EXPECT_EQ(peer_.LinesOf("UNBIND_RESP")[0].text, "UNBIND_RESP 2");
  EXPECT_TRUE(WaitUntil([&] { return peer_.Closed(conn); }, 4000)) << "the session stays";
  const int next = ConnectFrom("127.0.0.2");
  ASSERT_GE(next, 0);
  ASSERT_TRUE(peer_.Send(next, "BIND 3"));
  EXPECT_TRUE(peer_.WaitFor("BIND_RESP", 2, 4000)) << "the next client is not served";
}

// A refused peer: closed before any byte, its refusal in the PDU log, the event log and, at the
// level the reason gives, the connector log; the instance then listens again.
struct Refusal {
  const char *name;
  const char *general;  // general keys
  const char *source;   // the peer's address
  bool refused;
  int loglevel;         // of the connector (a WARNING line shows at INFO, a DEBUG one not)
  bool line;            // "Connection from ... rejected." written at that level
};

const Refusal kRefusals[] = {
    {"OutsideAccessAtWarning", "", "127.0.0.3", true, XLOG_INFO, true},
    {"GloballyDeniedNotAtInfo", "IP_DENY=127.0.0.3\n", "127.0.0.3", true, XLOG_INFO, false},
    {"GloballyDeniedAtDebug", "IP_DENY=127.0.0.3\n", "127.0.0.3", true, XLOG_DEBUG, true},
    {"DenyBeatsAccess", "IP_DENY=127.0.0.2\n", "127.0.0.2", true, XLOG_DEBUG, true},
    {"GloballyAllowedSkipsAccess", "IP_ALLOW=127.0.0.3\n", "127.0.0.3", false, XLOG_DEBUG2,
     false},
};

class SessionRefusal : public SessionBase,
                       public ::testing::WithParamInterface<std::tuple<int, Refusal>> {
 protected:
  int Csm() const override { return std::get<0>(GetParam()); }
  void SetUp() override {
    SessionBase::SetUp();
    port_ = session::FreePort();
    ASSERT_GT(port_, 1024);
  }
  int port_ = 0;
  LinePeer peer_;
};

TEST_P(SessionRefusal, ClosedBeforeAnyByteAndLogged) {
  const Refusal &r = std::get<1>(GetParam());
  loglevel_ = r.loglevel;
  ASSERT_EQ(CreateSessions(std::string(r.general) +
                           "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nCSM=@CSM@\nINSTANCES=1\n"
                           "PDULOG=1\nADDRESS=127.0.0.1:" +
                           std::to_string(port_) + "\nACCESS=127.0.0.2\n>\n"),
            0);
  Start();
  int conn = -1;
  WaitUntil([&] { return (conn = peer_.Connect(r.source, port_)) >= 0; }, 3000);
  ASSERT_GE(conn, 0);
  const std::string who = r.source;
  const std::string quoted = std::regex_replace(who, std::regex("\\."), "\\.");
  if (!r.refused) {
    ASSERT_TRUE(WaitLog("pdu.in", "Incoming connection from " + who + ":", 1, 3000)) << AllLogs();
    EXPECT_NE(PduLog("in").find("accepted"), std::string::npos) << PduLog("in");
    EXPECT_EQ(AllLogs().find("rejected"), std::string::npos);
    ASSERT_TRUE(peer_.Send(conn, "BIND 1"));
    EXPECT_TRUE(peer_.WaitFor("BIND_RESP", 1, 3000));
    EXPECT_FALSE(peer_.Closed(conn));
    return;
  }
  EXPECT_TRUE(WaitUntil([&] { return peer_.Closed(conn); }, 3000)) << "not closed";
  EXPECT_TRUE(peer_.Lines().empty()) << "the refused peer was sent something";
  ASSERT_TRUE(WaitLog("pdu.in", "Incoming connection from " + who + ":", 1, 2000)) << AllLogs();
  const std::regex rejected("Incoming connection from " + quoted +
                            ":[0-9]+ rejected with OZM error 10");
  EXPECT_TRUE(std::regex_search(PduLog("in"), rejected)) << PduLog("in");
  bool event = false;
  for (const std::string &l : session::LinesWith(EventLog("in"), "CONNECT ERR"))
    event = event || (l.find("10") != std::string::npos && l.find(who) != std::string::npos);
  EXPECT_TRUE(event) << EventLog("in");
  const std::string line = "Connection from " + who + " rejected.";
  if (r.line) {
    EXPECT_TRUE(WaitLog("connector.in", line, 1, 2000)) << EventLog("in");
  }
  // The instance listens again: an allowed peer is served next.
  if (who != "127.0.0.2") {
    int next = -1;
    WaitUntil([&] { return (next = peer_.Connect("127.0.0.2", port_)) >= 0; }, 3000);
    ASSERT_GE(next, 0);
    ASSERT_TRUE(peer_.Send(next, "BIND 1"));
    EXPECT_TRUE(peer_.WaitFor("BIND_RESP", 1, 4000)) << "the instance did not listen again";
  }
  if (!r.line) {
    EXPECT_EQ(CountOf(EventLog("in"), line), 0) << EventLog("in");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionRefusal, ::testing::Combine(::testing::Values(1, 0), ::testing::ValuesIn(kRefusals)),
    [](const ::testing::TestParamInfo<std::tuple<int, Refusal>> &info) {
      return std::string(std::get<0>(info.param) != 0 ? "Csm" : "Threads") +
             std::get<1>(info.param).name;
    });

// The instances of an incoming connector take turns at the listener, instance n waiting
// 1000 + 10 n ms at a time. Two clients keep two instances serving (each polled to accept its
// client), so the third one polls as well, whatever order the accept lock gives.
TEST_P(SessionAccept, InstancesPollInTurnWithStaggeredTimeouts) {
  if (Csm() != 0) GTEST_SKIP() << "the two-thread model's accept";
  ASSERT_EQ(CreateSessions(Config("", 3)), 0);
  Start();
  for (int n = 1; n <= 2; n++) {
    const int conn = ConnectFrom("127.0.0.2");
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(peer_.Send(conn, "BIND " + std::to_string(n)));
    ASSERT_TRUE(peer_.WaitFor("BIND_RESP", n, 4000)) << "client " << n << " not served";
  }
  auto polled = [this](int instance) {
    return CountOf(EventLog("in"), "(in," + std::to_string(instance) + ") poll for") > 0;
  };
  EXPECT_TRUE(WaitUntil([&] { return polled(0) && polled(1) && polled(2); }, 4000));
  // Every wait of instance n is 1000 + 10 n ms.
  for (int n = 0; n < 3; n++) {
    const std::string who = "(in," + std::to_string(n) + ") poll for";
    for (const std::string &line : session::LinesWith(EventLog("in"), who))
      EXPECT_NE(line.find("with timeout " + std::to_string(1000 + 10 * n)), std::string::npos)
          << line;
  }
}

SESSION_MODELS(SessionAccept);

}  // namespace
