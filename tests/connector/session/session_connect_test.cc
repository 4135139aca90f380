// Outgoing sessions through the real instance threads against a loopback peer, with and without
// the state machine: the connection line, the login, submits answered, the keep-alive of a
// persistent instance against the idle close of another, and the source ports of the instances.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "tests/connector/session_fixture.h"
#include "tests/connector/session_peer.h"

namespace {

using session::LinePeer;
using session::WaitUntil;

class SessionConnect : public OutgoingSessionTest {
 protected:
  int src_port() {
    if (src_port_ == 0) src_port_ = session::FreePorts(3);
    return src_port_;
  }

  int src_port_ = 0;
};

TEST_P(SessionConnect, ConnectsBindsAndHasItsSubmitsAnswered) {
  ASSERT_EQ(CreateSessions(Config("INSTANCES=1\n")), 0);
  Start();
  for (const char *text : {"one", "two", "three"}) ASSERT_NE(Queue("out", text), "");
  ASSERT_TRUE(peer_.WaitFor("SUBMIT", 3, 8000)) << peer_.Count("SUBMIT") << " submits";
  EXPECT_TRUE(WaitUntil([] { return Queued("out") == 0; }, 3000));
  EXPECT_EQ(peer_.Connections(), 1);
  EXPECT_EQ(peer_.Count("BIND"), 1);
  // The login precedes the first submit on the one connection.
  std::vector<session::PeerLine> lines = peer_.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].text.rfind("BIND ", 0), 0u) << lines[0].text;
  ASSERT_TRUE(WaitLog("pdu.out", "Connected to", 1, 2000));
  const std::regex connected("Connected to 127\\.0\\.0\\.1:" + std::to_string(port_) +
                             ", handled by thread [0-9A-Fa-f]{16}");
  EXPECT_TRUE(std::regex_search(PduLog("out"), connected)) << PduLog("out");
  // Every submit was answered: nothing stays outstanding on the instance.
  connectorchild_t *cc = Child("out", 0);
  ASSERT_NE(cc, nullptr);
  EXPECT_TRUE(WaitUntil(
      [cc] {
        mutex_lock(&cc->opssent_lock);
        const int n = pbuf_size(&cc->opssent);
        mutex_unlock(&cc->opssent_lock);
        return n == 0;
      },
      2000));
}

// Instance 0 (persistent, STATIC) connects without a message and keeps its link with a PING each
// second; instance 1 connects for a message and logs out once IDLETIMEOUT has passed.
TEST_P(SessionConnect, PersistentInstancePingsOtherClosesWhenIdle) {
  ASSERT_EQ(CreateSessions(Config("INSTANCES=2\nSTATIC=1\nPERSISTENT_INSTANCES=1\nKEEPALIVE=1\n"
                                  "IDLETIMEOUT=3\nTCPSOURCEPORT=" +
                                  std::to_string(src_port()) + "\n")),
            0);
  LinePeer::Options hold;
  hold.answer_submit = false;  // a submit stays outstanding: the window (1) is full
  peer_.SetOptions(hold);
  Start();
  ASSERT_TRUE(peer_.WaitFor("BIND", 1, 5000)) << "the static instance did not connect";
  EXPECT_EQ(peer_.PeerPort(0), src_port_);
  ASSERT_NE(Queue("out", "first"), "");
  ASSERT_TRUE(peer_.WaitFor("SUBMIT", 1, 3000));
  ASSERT_NE(Queue("out", "second"), "");
  ASSERT_TRUE(peer_.WaitFor("SUBMIT", 2, 6000)) << "the second instance did not take a message";
  ASSERT_EQ(peer_.Connections(), 2);
  EXPECT_EQ(peer_.PeerPort(1), src_port_ + 1);
  for (const session::PeerLine &l : peer_.LinesOf("SUBMIT")) {
    const int trn = std::stoi(l.text.substr(7));
    ASSERT_TRUE(peer_.Send(l.conn, "RESP " + std::to_string(trn) + " 0 id"));
  }
  const long answered = peer_.NowMs();
  // Instance 1 logs out 3 s after its last operation; instance 0 pings meanwhile and stays.
  ASSERT_TRUE(peer_.WaitFor("UNBIND", 1, 6000)) << "no logout after IDLETIMEOUT";
  std::vector<session::PeerLine> unbinds = peer_.LinesOf("UNBIND");
  EXPECT_EQ(unbinds[0].conn, 1);
  EXPECT_GE(unbinds[0].at_ms - answered, 2000);
  EXPECT_LE(unbinds[0].at_ms - answered, 5500);
  EXPECT_TRUE(WaitUntil([this] { return peer_.Closed(1); }, 3000));
  ASSERT_TRUE(peer_.WaitFor("PING", 3, 3000, 0)) << "instance 0 did not keep its link alive";
  std::vector<session::PeerLine> pings = peer_.LinesOf("PING", 0);
  for (size_t i = 1; i < pings.size(); i++) {
    EXPECT_GE(pings[i].at_ms - pings[i - 1].at_ms, 700) << i;
    EXPECT_LE(pings[i].at_ms - pings[i - 1].at_ms, 2200) << i;
  }
  EXPECT_EQ(peer_.Count("PING", 1), 0) << "only persistent instances keep alive";
  EXPECT_FALSE(peer_.Closed(0));
  EXPECT_EQ(peer_.Count("UNBIND", 0), 0);
}

// TCPSOURCEPORT P: instance i binds P + i.
TEST_P(SessionConnect, InstancesBindConsecutiveSourcePorts) {
  ASSERT_EQ(CreateSessions(Config("INSTANCES=3\nSTATIC=1\nPERSISTENT_INSTANCES=3\nTCPSOURCEPORT=" +
                                  std::to_string(src_port()) + "\n")),
            0);
  Start();
  ASSERT_TRUE(WaitUntil([this] { return peer_.Connections() == 3; }, 6000))
      << peer_.Connections() << " connections";
  std::set<int> ports;
  for (int i = 0; i < 3; i++) ports.insert(peer_.PeerPort(i));
  EXPECT_EQ(ports, (std::set<int>{src_port_, src_port_ + 1, src_port_ + 2}));
}

SESSION_MODELS(SessionConnect);

}  // namespace
