// Connecting toward a port nothing listens on, through the real instance threads, with and
// without the state machine: each attempt is logged RETRYTIME apart, MAXFAILEDCONNECTS failures
// pause the instance MAXFAILEDSLEEP seconds (and send the queued messages back to routing, which
// has no route here), and once the peer listens the message queued meanwhile is delivered exactly
// once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/connector/session_fixture.h"
#include "tests/connector/session_peer.h"

namespace {

using session::LinePeer;
using session::WaitUntil;

class SessionBackoff : public SessionTest {};

TEST_P(SessionBackoff, RetriesPausesAndDeliversOnceThePeerListens) {
  const int port = session::FreePort();
  ASSERT_GT(port, 1024);
  ASSERT_EQ(CreateSessions("CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nCSM=@CSM@\nINSTANCES=1\n"
                           "ADDRESS=127.0.0.1:" +
                           std::to_string(port) +
                           "\nRETRYTIME=1\nMAXFAILEDCONNECTS=3\nMAXFAILEDSLEEP=3\n>\n"),
            0);
  Start();
  ASSERT_NE(Queue("out", "first"), "");
  const std::string failed =
      "Connection to 127.0.0.1:" + std::to_string(port) + " failed with errno 111";
  // The moments the first three failures appear.
  const session::Clock::time_point start = session::Clock::now();
  std::vector<long> at;
  for (int n = 1; n <= 3; n++) {
    ASSERT_TRUE(WaitLog("pdu.out", failed, n, 4000)) << "attempt " << n << "\n" << PduLog("out");
    at.push_back(session::MsecsSince(start));
  }
  for (size_t i = 1; i < at.size(); i++) {
    EXPECT_GE(at[i] - at[i - 1], 700) << "attempts " << i << " and " << i + 1;
    EXPECT_LE(at[i] - at[i - 1], 2500) << "attempts " << i << " and " << i + 1;
  }
  ASSERT_TRUE(WaitLog("connector.out", "maxfailedconnects reached, sleeping for 3 seconds", 1, 2000))
      << EventLog("out");
  bool maxfail = false;
  for (const std::string &l : session::LinesWith(EventLog("out"), "maxfailedconnects reached"))
    maxfail = maxfail || l.find("MAXFAIL") != std::string::npos;
  EXPECT_TRUE(maxfail) << EventLog("out");
  // No attempt during the pause.
  const int before = CountOf(PduLog("out"), failed);
  ASSERT_NE(Queue("out", "meanwhile"), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(CountOf(PduLog("out"), failed), before) << "an attempt during the pause";
  // Nothing was connected, so nothing was disconnected either.
  EXPECT_EQ(CountOf(PduLog("out"), "Disconnected"), 0) << PduLog("out");
  // The peer listens now: the message goes out, once.
  LinePeer peer;
  ASSERT_EQ(peer.Listen("127.0.0.1", port), 0);
  ASSERT_TRUE(peer.WaitFor("SUBMIT", 1, 8000)) << PduLog("out");
  EXPECT_TRUE(WaitUntil([] { return Queued("out") == 0; }, 3000));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_EQ(peer.Count("SUBMIT"), 1);
  const std::string submit = peer.LinesOf("SUBMIT")[0].text;
  EXPECT_EQ(submit.substr(submit.rfind(' ') + 1), "6D65616E7768696C65") << "not \"meanwhile\"";
  EXPECT_EQ(peer.Count("BIND"), 1);
}

SESSION_MODELS(SessionBackoff);

}  // namespace
