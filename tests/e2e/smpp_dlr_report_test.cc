// The gateway's own delivery report, end to end: esme.js submits with registered_delivery 1 to the
// incoming connector `in`; smsc.js refuses the message for good in its submit_sm_resp; the
// message ends on `out` and the ESME, still bound, receives a receipt for it carrying the
// message_id kivd gave it and a failed state.
//
// The road: the refused message ends on `out`, the end of a message asks for the gateway's own
// report, and the report message is routed back to `in` by its report route and user.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_gateway.h"
#include "tests/e2e/e2e_node.h"
#include "tests/e2e/e2e_relay.h"

using namespace kivdtest;
using e2e::Event;
using e2e::Field;
using e2e::Logs;
using e2e::Decoded;

namespace {

const std::string kOut =
    "STATIC=1\nPERSISTENT_INSTANCES=1\nRETRYTIME=1\nUSERNAME=gwuser\nPASSWORD=gwpass\n";
const std::string kIn = "INSTANCES=2\nUSERS=users.txt\n";

class SmppDlrReport : public e2e::RelayPeers {};

}  // namespace

// A permanent refusal (0x0B, invalid destination) is reported back to the bound ESME: one
// receipt, esm_class 0x04, its id the message_id of the ESME's submit_sm_resp, a failed state.
TEST_F(SmppDlrReport, RefusedSubmitReportedToTheEsme) {
  Product p(e2e::RelayConfig(port_, smsc_port_, "", kIn, kOut));
  std::ofstream(p.path("users.txt")) << "esme secret\n";
  e2e::Smsc smsc(p, smsc_port_, {"status:11"});
  ASSERT_TRUE(smsc.up()) << smsc.Text();
  e2e::Gateway gateway(p, port_);
  ASSERT_TRUE(gateway.up()) << Logs(p) << read_file(p.path("stderr"));
  ASSERT_TRUE(smsc.WaitFor("bind", 1)) << smsc.Text() << Logs(p);

  std::vector<std::string> out = e2e::Esme(
      p, port_,
      {"bind:transceiver:34", "submit:4930123:4915100000:Refused%20here:1", "deliver", "unbind"});
  ASSERT_EQ(out.size(), 4u) << ::testing::PrintToString(out) << smsc.Text() << Logs(p);
  EXPECT_EQ(Field(out[1], "status"), "0") << out[1];
  const std::string id = Field(out[1], "message_id");
  ASSERT_NE(id, "?");
  ASSERT_TRUE(smsc.WaitFor("submit_resp", 1)) << smsc.Text();
  EXPECT_EQ(Field(smsc.Of("submit_resp")[0], "status"), "11");

  const std::string &line = out[2];
  ASSERT_EQ(Event(line), "deliver_sm") << line << Logs(p);
  EXPECT_EQ(Field(line, "esm_class"), "4") << line;
  EXPECT_EQ(Field(line, "source_addr"), "4915100000") << line;
  EXPECT_EQ(Field(line, "destination_addr"), "4930123") << line;
  const std::string text = Decoded(Field(line, "short_message"));
  EXPECT_EQ(text.rfind("id:" + id + " ", 0), 0u) << text;
  EXPECT_NE(text.find(" stat:UNDELIV err:011 "), std::string::npos) << text;
  // receipted_message_id with its NUL, message_state 5 (undeliverable).
  EXPECT_NE(line.find("001e:" + e2e::Hex(id) + "00"), std::string::npos) << line;
  EXPECT_NE(line.find("0427:05"), std::string::npos) << line;
  EXPECT_EQ(smsc.Of("submit").size(), 1u) << "a permanent refusal is not sent again";
  EXPECT_TRUE(gateway.Stop());
}
