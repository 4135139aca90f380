// kivd with FLOOD on its incoming SMPP connector against esme.js: the submits over the count to one
// destination within the interval are answered 0x58 (throttled) and end the client's session,
// while other destinations pass; the refusal is in the connector's log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e_gateway.h"
#include "tests/e2e/e2e_node.h"

using namespace kivdtest;
using e2e::Esme;
using e2e::Field;

namespace {

class SmppFlood : public e2e::NodePeers {};

}  // namespace

TEST_F(SmppFlood, ThirdSubmitToOneDestinationIsThrottledAndEndsTheSession) {
  const int port = free_port();
  Product p(e2e::GatewayConfig(port, "", "INSTANCES=2\nFLOOD=10:2\n"));
  e2e::Gateway gateway(p, port);
  ASSERT_TRUE(gateway.up()) << p.log() << read_file(p.path("stderr"));

  struct Session {
    std::vector<std::string> submits;  // destinations in order
    std::vector<std::string> statuses;
  } sessions[] = {
      {{"46701", "46701", "46702", "46701"}, {"0", "0", "0", "88"}},
      // Within the interval the destination stays refused on a new session; another passes.
      {{"46702", "46701"}, {"0", "88"}},
  };
  int n = 0;
  for (const Session &s : sessions) {
    std::vector<std::string> steps = {"bind:transmitter:34"};
    for (const std::string &dest : s.submits)
      steps.push_back("submit:4670:" + dest + ":m" + std::to_string(n++) + ":0");
    steps.push_back("closed");
    std::vector<std::string> out = Esme(p, port, steps);
    ASSERT_EQ(out.size(), steps.size()) << ::testing::PrintToString(out);
    EXPECT_EQ(Field(out[0], "status"), "0") << out[0];
    for (size_t i = 0; i < s.statuses.size(); i++) {
      EXPECT_EQ(Field(out[i + 1], "status"), s.statuses[i]) << out[i + 1];
      if (s.statuses[i] != "0") {
        EXPECT_EQ(Field(out[i + 1], "message_id"), "none") << out[i + 1];
      }
    }
    // The gateway ended the session after its answer to the flood.
    EXPECT_EQ(out.back(), "closed yes");
  }
  const std::string log = read_file(p.path("log/connector.in"));
  EXPECT_EQ(count_of(log, "to `46701' refused: over 2 per 10 seconds"), 2) << log;
  EXPECT_TRUE(gateway.Stop());
}
