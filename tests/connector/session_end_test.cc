// How sessions end, through the real instance threads against a loopback peer, with and without
// the state machine: a logout the peer never answers, a peer that closes with submits
// outstanding, an expired submit with OPS_MAXEXPIRED 0, a drop before the first read, fewer
// INSTANCES, the reload pause that must not let sent operations expire, and TERMINATE while
// connecting.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/deadline.h"
#include "base/list.h"
#include "base/pbuf.h"
#include "connector/csm.h"
#include "tests/connector/session_fixture.h"

namespace {

using session::LinePeer;
using session::WaitUntil;

class SessionEnd : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    port_ = session::FreePort();
    ASSERT_GT(port_, 1024);
    ASSERT_EQ(peer_.Listen("127.0.0.1", port_), 0);
  }
  std::string Config(const std::string &extra) const {
    return "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nCSM=@CSM@\nADDRESS=127.0.0.1:" +
           std::to_string(port_) + "\nRETRYTIME=1\n" + extra + ">\n";
  }
  // The number of sent operations of instance n awaiting their answer (-1 without instance).
  static int Outstanding(int n) {
    connectorchild_t *cc = Child("out", n);
    if (cc == nullptr) return -1;
    mutex_lock(&cc->opssent_lock);
    const int size = pbuf_size(&cc->opssent);
    mutex_unlock(&cc->opssent_lock);
    return size;
  }
  // The payloads the peer was sent in SUBMIT lines, one per line.
  std::vector<std::string> Payloads() {
    std::vector<std::string> out;
    for (const session::PeerLine &l : peer_.LinesOf("SUBMIT"))
      out.push_back(l.text.substr(l.text.rfind(' ') + 1));
    return out;
  }

  int port_ = 0;
  LinePeer peer_;
};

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

// INSTANCES lowered from 3 to 1: idle surplus instances end at once, connected ones after their
// session closed; instance 0 stays.
TEST_P(SessionEnd, FewerInstancesEndTheSurplus) {
  ASSERT_EQ(CreateSessions(Config("INSTANCES=3\nSTATIC=1\nPERSISTENT_INSTANCES=2\n")), 0);
  Start();
  ASSERT_TRUE(WaitUntil([this] { return peer_.Connections() == 2; }, 6000));
  ASSERT_TRUE(WaitUntil([] { return Child("out", 2) != nullptr; }, 2000));
  connector_t *c = Conn("out");
  __atomic_store_n(&c->instances, 1, __ATOMIC_SEQ_CST);
  if (Child("out", 0) != nullptr) cc_wakeup(Child("out", 0), CSM_EVENT_ENTRY_IN_QUEUE);
  if (Child("out", 1) != nullptr) cc_wakeup(Child("out", 1), CSM_EVENT_ENTRY_IN_QUEUE);
  if (Child("out", 2) != nullptr) cc_wakeup(Child("out", 2), CSM_EVENT_ENTRY_IN_QUEUE);
  // The idle instance 2 goes at once.
  EXPECT_TRUE(WaitUntil([] { return Child("out", 2) == nullptr; }, 2500)) << "idle surplus stays";
  // The connected instance 1 closes its session, then ends.
  EXPECT_TRUE(WaitUntil([] { return Child("out", 1) == nullptr; }, 9000)) << "active surplus stays";
  EXPECT_TRUE(WaitUntil([this] { return peer_.Closed(0) != peer_.Closed(1); }, 2000))
      << "exactly one of the two sessions should be closed";
  EXPECT_NE(Child("out", 0), nullptr);
  EXPECT_EQ(__atomic_load_n(&c->current_instances, __ATOMIC_SEQ_CST), 1);
}

// A reload pause of 3 s: the unanswered submit is due no earlier than OPSENTEXPIRES + 10 s after
// the instance runs again, and the session survives the pause.
TEST_P(SessionEnd, ReloadPauseMovesSentOperationsOut) {
  ASSERT_EQ(CreateSessions(Config("INSTANCES=1\nOPSENTEXPIRES=2\n")), 0);
  LinePeer::Options hold;
  hold.answer_submit = false;
  peer_.SetOptions(hold);
  Start();
  ASSERT_NE(Queue("out", "paused"), "");
  ASSERT_TRUE(peer_.WaitFor("SUBMIT", 1, 8000));
  ASSERT_TRUE(WaitUntil([] { return Outstanding(0) == 1; }, 2000));
  pbuf_t *paused = pbuf_create(4, 4, PBUF_NOFREE);
  connector_lockall(nullptr, paused);
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  const time_t resumed = get_timing_secs(nullptr);
  connector_unlockall(nullptr, paused);
  pbuf_free(paused);
  connectorchild_t *cc = Child("out", 0);
  ASSERT_NE(cc, nullptr);
  ASSERT_TRUE(WaitUntil(
      [&] {
        mutex_lock(&cc->opssent_lock);
        bool moved = pbuf_size(&cc->opssent) == 1;
        for (int i = 0; moved && i < pbuf_size(&cc->opssent); i++)
          moved = static_cast<opsent_t *>(pbuf_getat(&cc->opssent, i))->expires >= resumed + 11;
        mutex_unlock(&cc->opssent_lock);
        return moved;
      },
      3000))
      << "the sent operation keeps its old expiry";
  EXPECT_FALSE(peer_.Closed(0));
}

// TERMINATE posted while the instance takes a message for a connection (IDLE becomes CONNECTING):
// the next pass ends the machine, and the message it took goes back to the queue untouched
// instead of vanishing with the machine.
TEST_P(SessionEnd, TerminateInConnectingPutsTheMessageBack) {
  if (Csm() == 0) GTEST_SKIP() << "the state machine's CONNECTING";
  ASSERT_EQ(CreateSessions(Config("INSTANCES=1\n")), 0);
  Start();
  // The machine runs (an outgoing instance starts a second after the start lock) and sleeps idle.
  ASSERT_TRUE(WaitLog("connector.out", "csm_wait: (out,0) wait for at most", 1, 4000));
  connector_t *c = Conn("out");
  connectorchild_t *cc = Child("out", 0);
  // Queue the message while the connector is held and let the instance see the hold; then make
  // its fetch wait on the queue list while TERMINATE is posted.
  connector_hold(nullptr, c, 1);
  ASSERT_NE(Queue("out", "back"), "");
  ASSERT_TRUE(WaitUntil(
      [this] {
        const std::string log = EventLog("out");
        return CountOf(log, "HOLD is set, not sending anything") +
                   CountOf(log, "connector on hold, returning NULL") >
               0;
      },
      3000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  list_t *list = connector_getqueue_for(c, 0, nullptr, nullptr);
  ASSERT_NE(list, nullptr);
  zrtcond_lock(&list->nonempty);
  connector_hold(nullptr, c, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // the fetch waits by now
  std::thread poster([cc] { csm_handle_event(cc->csm, CSM_EVENT_TERMINATE, nullptr); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  zrtcond_unlock(&list->nonempty);
  poster.join();
  EXPECT_TRUE(WaitUntil([] { return Child("out", 0) == nullptr; }, 5000)) << "still running";
  ASSERT_NE(EventLog("out").find("in state 10 (CONNECTING) flags 0x01 (TERMINATE)"),
            std::string::npos)
      << "the machine never was in CONNECTING with TERMINATE set";
  EXPECT_TRUE(WaitUntil([] { return Queued("out") == 1; }, 2000))
      << "the message taken for the connection is lost";
  EXPECT_EQ(peer_.Connections(), 0) << "connected although terminating";
  EXPECT_EQ(CountOf(EventLog("out"), "SEND ERR"), 0) << EventLog("out");
}

SESSION_MODELS(SessionEnd);

}  // namespace
