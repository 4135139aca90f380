// How sessions end, through the real instance threads against a loopback peer, with and without
// the state machine: a logout the peer never answers, a peer that closes with submits
// outstanding, an expired submit with OPS_MAXEXPIRED 0, a drop before the first read.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "connector/csm.h"
#include "tests/connector/session_fixture.h"
#include "tests/connector/session_peer.h"

namespace {

using session::LinePeer;
using session::WaitUntil;

class SessionEnd : public OutgoingSessionTest {};

// UNBIND posted in ACTIVE: a logout goes out and, unanswered, the link is dropped 5 s later at
// the latest.
TEST_P(SessionEnd, UnansweredLogoutDisconnectsWithinFiveSeconds) {
  if (Csm() == 0) GTEST_SKIP() << "the state machine's closing";
  ASSERT_EQ(CreateSessions(Config("INSTANCES=1\nSTATIC=1\nPERSISTENT_INSTANCES=1\n")), 0);
  LinePeer::Options silent;
  silent.answer_unbind = false;
  peer_.SetOptions(silent);
  Start();
  ASSERT_TRUE(WaitUntil([] { return CsmState("out", 0) == CSM_STATE_ACTIVE; }, 5000))
      << "state " << CsmState("out", 0);
  const session::Clock::time_point posted = session::Clock::now();
  EXPECT_EQ(csm_handle_event(Child("out", 0)->csm, CSM_EVENT_UNBIND, nullptr), 1);
  ASSERT_TRUE(peer_.WaitFor("UNBIND", 1, 3000)) << "no logout";
  ASSERT_TRUE(WaitUntil([this] { return peer_.Closed(0); }, 7000)) << "still connected";
  EXPECT_LE(session::MsecsSince(posted), 6500);
  EXPECT_GE(session::MsecsSince(posted), 3500) << "dropped before the logout could be answered";
  peer_.SetOptions(LinePeer::Options());  // the shutdown's logout is answered
}

// The peer closes with three submits unanswered: each goes back to the queue and out again
// once; the disconnect is logged once.
TEST_P(SessionEnd, PeerCloseRequeuesOutstandingSubmits) {
  ASSERT_EQ(CreateSessions(Config("INSTANCES=1\nWINDOWSIZE=3\n")), 0);
  LinePeer::Options hold;
  hold.answer_submit = false;
  peer_.SetOptions(hold);
  Start();
  for (const char *text : {"one", "two", "three"}) ASSERT_NE(Queue("out", text), "");
  ASSERT_TRUE(peer_.WaitFor("SUBMIT", 3, 8000)) << peer_.Count("SUBMIT") << " submits";
  ASSERT_TRUE(WaitUntil([] { return Outstanding(0) == 3; }, 2000)) << Outstanding(0);
  peer_.SetOptions(LinePeer::Options());
  peer_.Close(0);
  ASSERT_TRUE(WaitLog("pdu.out", "Disconnected from 127.0.0.1", 1, 4000)) << PduLog("out");
  ASSERT_TRUE(peer_.WaitFor("SUBMIT", 6, 10000)) << "not sent again: " << peer_.Count("SUBMIT");
  EXPECT_TRUE(WaitUntil([] { return Queued("out") == 0 && Outstanding(0) == 0; }, 3000));
  std::vector<std::string> p = Payloads();
  EXPECT_EQ(p.size(), 6u);
  EXPECT_EQ(std::multiset<std::string>(p.begin(), p.begin() + 3),
            std::multiset<std::string>(p.begin() + 3, p.end()));
  EXPECT_EQ(CountOf(PduLog("out"), "Disconnected from"), 1) << PduLog("out");
}

// OPS_MAXEXPIRED 0: the first expired submit closes the session.
TEST_P(SessionEnd, FirstExpiryClosesWithMaxExpiredZero) {
  ASSERT_EQ(CreateSessions(Config("INSTANCES=1\nOPSENTEXPIRES=1\nOPS_MAXEXPIRED=0\n")), 0);
  LinePeer::Options hold;
  hold.answer_submit = false;
  peer_.SetOptions(hold);
  Start();
  ASSERT_NE(Queue("out", "late"), "");
  ASSERT_TRUE(peer_.WaitFor("SUBMIT", 1, 8000));
  const long sent = peer_.LinesOf("SUBMIT")[0].at_ms;
  ASSERT_TRUE(WaitUntil([this] { return peer_.Closed(0); }, 6000)) << "still connected";
  EXPECT_GE(peer_.NowMs() - sent, 800) << "closed before the expiry";
}

// A connection the peer drops before the gateway read anything counts as a failed connect: two
// of them reach MAXFAILEDCONNECTS 2.
TEST_P(SessionEnd, DropBeforeFirstReadCountsAFailedConnect) {
  ASSERT_EQ(CreateSessions(Config("INSTANCES=1\nMAXFAILEDCONNECTS=2\nMAXFAILEDSLEEP=3\n")), 0);
  LinePeer::Options drop;
  drop.drop_on_bind = true;
  peer_.SetOptions(drop);
  Start();
  ASSERT_NE(Queue("out", "x"), "");
  ASSERT_TRUE(WaitUntil([this] { return peer_.Connections() >= 2; }, 8000))
      << peer_.Connections() << " connections";
  EXPECT_TRUE(WaitLog("connector.out", "maxfailedconnects reached, sleeping for 3 seconds", 1,
                      4000))
      << EventLog("out");
}

SESSION_MODELS(SessionEnd);

}  // namespace
