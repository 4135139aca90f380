// Instances that end or pause under a running session, through the real instance threads
// against a loopback peer, with and without the state machine: fewer INSTANCES, the reload pause
// that must not let sent operations expire, and TERMINATE while an instance connects.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/thread/deadline.h"
#include "base/list.h"
#include "base/pbuf.h"
#include "connector/csm.h"
#include "connector/group/group.h"
#include "connector/session/session.h"
#include "tests/connector/session_fixture.h"
#include "tests/connector/session_peer.h"

namespace {

using session::LinePeer;
using session::WaitUntil;

class SessionInstances : public OutgoingSessionTest {};

// INSTANCES lowered from 3 to 1: idle surplus instances end at once, connected ones after their
// session closed; instance 0 stays.
TEST_P(SessionInstances, FewerInstancesEndTheSurplus) {
  ASSERT_EQ(CreateSessions(Config("INSTANCES=3\nSTATIC=1\nPERSISTENT_INSTANCES=2\n")), 0);
  Start();
  ASSERT_TRUE(WaitUntil([this] { return peer_.Connections() == 2; }, 6000));
  ASSERT_TRUE(WaitUntil([] { return Child("out", 2) != nullptr; }, 2000));
  // Lowered the reload's way: the instances paused, the value written under the flag lock.
  connector_t *c = Conn("out");
  pbuf_t paused;
  pbuf_init(&paused, 4, 4, PBUF_NOFREE);
  connector_lockall(nullptr, &paused);
  mutex_lock(c->flaglock);
  c->instances = 1;
  mutex_unlock(c->flaglock);
  connector_unlockall(nullptr, &paused);
  pbuf_destroy(&paused);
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
  mutex_lock(c->childlock);
  const int current = c->current_instances;
  mutex_unlock(c->childlock);
  EXPECT_EQ(current, 1);
}

// A reload pause of 3 s: the unanswered submit is due no earlier than OPSENTEXPIRES + 10 s after
// the instance runs again, and the session survives the pause.
TEST_P(SessionInstances, ReloadPauseMovesSentOperationsOut) {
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
// The machine's fetch, for the test below: once it hands out a message, TERMINATE is posted
// before the machine moves on, as a lowered INSTANCES or a shutdown would post it.
QE *fetch_then_terminate(connectorthread_t *ct) {
  QE *qe = csm_hooks_default()->fetch(ct);
  if (qe != nullptr) csm_handle_event(ct->cc->csm, CSM_EVENT_TERMINATE, nullptr);
  return qe;
}

TEST_P(SessionInstances, TerminateInConnectingPutsTheMessageBack) {
  if (Csm() == 0) GTEST_SKIP() << "the state machine's CONNECTING";
  static csm_hooks_t hooks{};
  hooks.fetch = fetch_then_terminate;
  connector_set_csm_hooks(&hooks);
  ASSERT_EQ(CreateSessions(Config("INSTANCES=1\n")), 0);
  Start();
  // The machine runs (an outgoing instance starts a second after the start lock) and sleeps idle.
  ASSERT_TRUE(WaitLog("connector.out", "csm_wait: (out,0) wait for at most", 1, 4000));
  ASSERT_NE(Queue("out", "back"), "");
  EXPECT_TRUE(WaitUntil([] { return Child("out", 0) == nullptr; }, 5000)) << "still running";
  connector_set_csm_hooks(nullptr);
  ASSERT_NE(EventLog("out").find("in state 10 (CONNECTING) flags 0x01 (TERMINATE)"),
            std::string::npos)
      << "the machine never was in CONNECTING with TERMINATE set";
  EXPECT_TRUE(WaitUntil([] { return Queued("out") == 1; }, 2000))
      << "the message taken for the connection is lost";
  EXPECT_EQ(peer_.Connections(), 0) << "connected although terminating";
  EXPECT_EQ(CountOf(EventLog("out"), "SEND ERR"), 0) << EventLog("out");
}

SESSION_MODELS(SessionInstances);

}  // namespace
