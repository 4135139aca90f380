// Connecting toward a port nothing listens on, through the real instance threads, with and
// without the state machine: each attempt is logged RETRYTIME apart, MAXFAILEDCONNECTS failures
// pause the instance MAXFAILEDSLEEP seconds (and send the queued messages back to routing, which
// has no route here), and once the peer listens the message queued meanwhile is delivered exactly
// once. What did not happen during the pause is read from the gateway's time stamps; that nothing
// was sent twice, from a later message that follows.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/connector/session_fixture.h"
#include "tests/connector/session_peer.h"

namespace {

using session::LinePeer;
using session::WaitUntil;

constexpr long long kPauseUsecs = 3000000;  // MAXFAILEDSLEEP=3

// The time of day of a log line's stamp ("... HH:MM:SS.uuuuuu ..."), in microseconds; -1 none.
long long StampUsecs(const std::string &line) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(R"((\d\d):(\d\d):(\d\d)\.(\d{6}))"))) return -1;
  return ((std::stoll(m[1]) * 60 + std::stoll(m[2])) * 60 + std::stoll(m[3])) * 1000000 +
         std::stoll(m[4]);
}

// Microseconds from the stamp of line a to that of line b (a day later when b passed midnight).
long long UsecsBetween(const std::string &a, const std::string &b) {
  const long long d = StampUsecs(b) - StampUsecs(a);
  return d < -43200000000LL ? d + 86400000000LL : d;
}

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
  // The first three failures, spaced by RETRYTIME by the gateway's own time stamps (a poll of the
  // log from here lags behind on a loaded machine).
  for (int n = 1; n <= 3; n++)
    ASSERT_TRUE(WaitLog("pdu.out", failed, n, 4000)) << "attempt " << n << "\n" << PduLog("out");
  const std::vector<std::string> attempts = session::LinesWith(PduLog("out"), failed);
  ASSERT_GE(attempts.size(), 3u) << PduLog("out");
  for (size_t i = 1; i < 3; i++) {
    const long long ms = UsecsBetween(attempts[i - 1], attempts[i]) / 1000;
    EXPECT_GE(ms, 700) << "attempts " << i << " and " << i + 1;
    EXPECT_LE(ms, 2500) << "attempts " << i << " and " << i + 1;
  }
  ASSERT_TRUE(WaitLog("connector.out", "maxfailedconnects reached, sleeping for 3 seconds", 1, 2000))
      << EventLog("out");
  bool maxfail = false;
  for (const std::string &l : session::LinesWith(EventLog("out"), "maxfailedconnects reached"))
    maxfail = maxfail || l.find("MAXFAIL") != std::string::npos;
  EXPECT_TRUE(maxfail) << EventLog("out");
  // Nothing was connected, so nothing was disconnected either.
  EXPECT_EQ(CountOf(PduLog("out"), "Disconnected"), 0) << PduLog("out");
  // The peer listens from now on; the message queued meanwhile waits for the first attempt after
  // the pause. By the gateway's own time stamps, no attempt lies within the pause and the
  // connection comes after it.
  ASSERT_NE(Queue("out", "meanwhile"), "");
  LinePeer peer;
  ASSERT_EQ(peer.Listen("127.0.0.1", port), 0);
  ASSERT_TRUE(peer.WaitFor("SUBMIT", 1, 8000)) << PduLog("out");
  const std::vector<std::string> paused =
      session::LinesWith(EventLog("out"), "maxfailedconnects reached");
  const std::vector<std::string> connected =
      session::LinesWith(PduLog("out"), "Connected to 127.0.0.1:" + std::to_string(port));
  ASSERT_EQ(paused.size(), 1u) << EventLog("out");
  ASSERT_EQ(connected.size(), 1u) << PduLog("out");
  ASSERT_GE(StampUsecs(paused[0]), 0) << paused[0];
  for (const std::string &line : session::LinesWith(PduLog("out"), failed)) {
    const long long after_pause = UsecsBetween(paused[0], line);
    EXPECT_FALSE(after_pause > 0 && after_pause < kPauseUsecs) << "an attempt during the pause: "
                                                               << line;
  }
  EXPECT_GE(UsecsBetween(paused[0], connected[0]), kPauseUsecs) << connected[0];
  // Delivered once: a message queued after it was answered follows it, and nothing came between.
  ASSERT_TRUE(WaitUntil([] { return Queued("out") == 0; }, 3000));
  ASSERT_NE(Queue("out", "later"), "");
  ASSERT_TRUE(peer.WaitFor("SUBMIT", 2, 8000)) << PduLog("out");
  std::vector<std::string> texts;
  for (const session::PeerLine &l : peer.LinesOf("SUBMIT"))
    texts.push_back(l.text.substr(l.text.rfind(' ') + 1));
  EXPECT_EQ(texts, (std::vector<std::string>{"6D65616E7768696C65", "6C61746572"}))
      << "not \"meanwhile\" once, then \"later\"";
  EXPECT_EQ(peer.Count("BIND"), 1);
}

SESSION_MODELS(SessionBackoff);

}  // namespace
