// The daemon's shutdown of running connectors, with and without the state machine: one incoming
// and one outgoing connector with a session each; every thread ends cooperatively.
#include <gtest/gtest.h>

#include <string>

#include "base/thread/threadtype.h"
#include "tests/connector/session_fixture.h"
#include "tests/connector/session_peer.h"

namespace {

using session::LinePeer;
using session::WaitUntil;

class SessionShutdown : public SessionTest {};

TEST_P(SessionShutdown, EndsEveryThreadAndLeavesNoneBehind) {
  const int in_port = session::FreePort(), out_port = session::FreePort();
  ASSERT_GT(in_port, 1024);
  ASSERT_GT(out_port, 1024);
  // One LinePeer plays both remote ends: it accepts the gateway's outgoing connection and also
  // opens the client connection to the incoming connector.
  LinePeer peer;
  ASSERT_EQ(peer.Listen("127.0.0.1", out_port), 0);
  // Two instances per connector but one session each, so the shutdown meets instances without a
  // session as well as connected ones. STATIC with one persistent instance brings the outgoing
  // session up although no message is queued.
  ASSERT_EQ(CreateSessions("LOGLEVEL=INFO\nCONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nCSM=@CSM@\nINSTANCES=2\n"
                           "ADDRESS=127.0.0.1:" + std::to_string(in_port) +
                           "\nACCESS=127.0.0.2\n>\n"
                           "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nCSM=@CSM@\nINSTANCES=2\n"
                           "STATIC=1\nPERSISTENT_INSTANCES=1\nADDRESS=127.0.0.1:" +
                           std::to_string(out_port) + "\n>\n"),
            0);
  Start();
  int conn = -1;
  // Retried because the listener may not be open yet right after the start; conn keeps the first
  // successful connection.
  ASSERT_TRUE(WaitUntil([&] { return (conn = peer.Connect("127.0.0.2", in_port)) >= 0; }, 3000));
  ASSERT_TRUE(peer.Send(conn, "BIND 1"));
  ASSERT_TRUE(peer.WaitFor("BIND_RESP", 1, 4000)) << "the incoming session did not start";
  ASSERT_TRUE(peer.WaitFor("BIND", 1, 4000)) << "the outgoing session did not start";
  // Gives the later comparison its meaning: had no thread been added, a return to threads_before_
  // would prove nothing.
  EXPECT_GT(zrtthread_table_size(), threads_before_);

  const session::Clock::time_point start = session::Clock::now();
  Stop();
  EXPECT_LE(session::MsecsSince(start), 10000);
  // The 2 counts connectors, not their four configured instances.
  EXPECT_TRUE(WaitLog("general", "Shutting down 2 connectors\n", 1, 1000)) << GeneralLog();
  EXPECT_EQ(AllLogs().find("Leftover threads"), std::string::npos) << GeneralLog();
  // Polled, as a thread may leave the table slightly after Stop returns.
  EXPECT_TRUE(WaitUntil([this] { return zrtthread_table_size() == threads_before_; }, 3000))
      << zrtthread_table_size() << " threads, " << threads_before_ << " before";
  EXPECT_TRUE(WaitUntil([&] { return peer.Closed(conn); }, 2000)) << "incoming session open";
}

SESSION_MODELS(SessionShutdown);

}  // namespace
