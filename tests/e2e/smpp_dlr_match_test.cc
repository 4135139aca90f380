// SMSC receipts matched to the messages they report on, end to end: esme.js submits with
// registered_delivery 1 to the incoming connector `in`, the message leaves on `out` to smsc.js,
// whose answer gives it an SMSC id and whose receipt names that id (with or without leading
// zeros); the report travels back to the bound ESME with the message_id kivd gave it. With
// DLRMINMATCHLENGTH two messages under one SMSC id are told apart by their destinations.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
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

class SmppDlrMatch : public e2e::RelayPeers {};

// The receipt of one message as the ESME saw it: its id, status word and message_state.
struct Receipt {
  std::string id, stat, state, dest;
};
Receipt ReadReceipt(const std::string &line) {
  Receipt r;
  const std::string text = Decoded(Field(line, "short_message"));
  if (text.rfind("id:", 0) == 0) r.id = text.substr(3, text.find(' ') - 3);
  const size_t stat = text.find(" stat:");
  if (stat != std::string::npos) r.stat = text.substr(stat + 6, 7);
  const size_t state = line.find("0427:");
  if (state != std::string::npos) r.state = line.substr(state + 5, 2);
  r.dest = Field(line, "source_addr");  // the reported message's destination
  return r;
}

}  // namespace

// The SMSC answers with the id 000042 and reports on "42": the ESME gets exactly one receipt,
// carrying the message_id kivd gave it, DELIVRD and message_state 2.
TEST_F(SmppDlrMatch, ReceiptUnderTheSmscIdReachesTheEsmeOnce) {
  Product p(e2e::RelayConfig(port_, smsc_port_, "", kIn, kOut));
  std::ofstream(p.path("users.txt")) << "esme secret\n";
  e2e::Smsc smsc(p, smsc_port_, {"ids:000042", "receiptids:42", "receipts:DELIVRD"});
  ASSERT_TRUE(smsc.up()) << smsc.Text();
  e2e::Gateway gateway(p, port_);
  ASSERT_TRUE(gateway.up()) << Logs(p) << read_file(p.path("stderr"));
  ASSERT_TRUE(smsc.WaitFor("bind", 1)) << smsc.Text() << Logs(p);

  std::vector<std::string> out =
      e2e::Esme(p, port_,
                {"bind:transceiver:34", "submit:4930123:4915100000:Hello:1", "deliver",
                 "quiet:3000", "unbind"});
  ASSERT_EQ(out.size(), 5u) << ::testing::PrintToString(out) << smsc.Text() << Logs(p);
  const std::string id = Field(out[1], "message_id");
  ASSERT_EQ(Field(out[1], "status"), "0") << out[1];
  ASSERT_EQ(Event(out[2]), "deliver_sm") << out[2] << Logs(p);
  EXPECT_EQ(Field(out[2], "esm_class"), "4") << out[2];
  const Receipt r = ReadReceipt(out[2]);
  EXPECT_EQ(r.id, id) << out[2];
  EXPECT_EQ(r.stat, "DELIVRD") << out[2];
  EXPECT_EQ(r.state, "02") << out[2];
  EXPECT_NE(out[2].find("001e:" + e2e::Hex(id) + "00"), std::string::npos) << out[2];
  EXPECT_EQ(out[3], "quiet delivered=0") << "one receipt only";
  ASSERT_TRUE(smsc.WaitFor("deliver_sm_resp", 1)) << smsc.Text();
  EXPECT_EQ(Field(smsc.Of("deliver_sm_resp")[0], "status"), "0");
  EXPECT_TRUE(gateway.Stop());
}

// DLRMINMATCHLENGTH 4: both messages get the SMSC id 7 and the SMSC reports on the second one
// first; each receipt finds its own message by destination, and the ESME gets each report with
// that message's id and status.
TEST_F(SmppDlrMatch, DestinationsTellMessagesUnderOneSmscIdApart) {
  Product p(e2e::RelayConfig(port_, smsc_port_, "", kIn, kOut + "DLRMINMATCHLENGTH=4\n"));
  std::ofstream(p.path("users.txt")) << "esme secret\n";
  e2e::Smsc smsc(p, smsc_port_,
                 {"ids:7,0007", "receipts:DELIVRD,UNDELIV", "holdreceipts:2"});
  ASSERT_TRUE(smsc.up()) << smsc.Text();
  e2e::Gateway gateway(p, port_);
  ASSERT_TRUE(gateway.up()) << Logs(p) << read_file(p.path("stderr"));
  ASSERT_TRUE(smsc.WaitFor("bind", 1)) << smsc.Text() << Logs(p);

  std::vector<std::string> out = e2e::Esme(
      p, port_,
      {"bind:transceiver:34", "submit:4930123:4915100000:first:1",
       "submit:4930123:4915100001:second:1", "deliver", "deliver", "quiet:2000", "unbind"});
  ASSERT_EQ(out.size(), 7u) << ::testing::PrintToString(out) << smsc.Text() << Logs(p);
  const std::map<std::string, Receipt> want = {
      {"4915100000", {Field(out[1], "message_id"), "DELIVRD", "02", "4915100000"}},
      {"4915100001", {Field(out[2], "message_id"), "UNDELIV", "05", "4915100001"}},
  };
  std::map<std::string, Receipt> got;
  for (int i : {3, 4}) {
    ASSERT_EQ(Event(out[i]), "deliver_sm") << out[i] << Logs(p);
    const Receipt r = ReadReceipt(out[i]);
    got[r.dest] = r;
  }
  ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(out);
  for (const auto &[dest, w] : want) {
    SCOPED_TRACE(dest);
    EXPECT_EQ(got[dest].id, w.id);
    EXPECT_EQ(got[dest].stat, w.stat);
    EXPECT_EQ(got[dest].state, w.state);
  }
  EXPECT_EQ(out[5], "quiet delivered=0");
  EXPECT_TRUE(gateway.Stop());
}

// DLR_FAILOVER: a receipt that matches no message is passed on as a tunnelled report to the
// failover connector (here `in`), whose bound ESME gets it under the SMSC's id.
TEST_F(SmppDlrMatch, UnmatchedReceiptGoesToTheFailoverConnector) {
  Product p(e2e::RelayConfig(port_, smsc_port_, "", kIn, kOut + "DLR_FAILOVER=in\n"));
  std::ofstream(p.path("users.txt")) << "esme secret\n";
  e2e::Smsc smsc(p, smsc_port_, {"ids:1", "receiptids:999", "receipts:UNDELIV"});
  ASSERT_TRUE(smsc.up()) << smsc.Text();
  e2e::Gateway gateway(p, port_);
  ASSERT_TRUE(gateway.up()) << Logs(p) << read_file(p.path("stderr"));
  ASSERT_TRUE(smsc.WaitFor("bind", 1)) << smsc.Text() << Logs(p);

  std::vector<std::string> out = e2e::Esme(
      p, port_, {"bind:transceiver:34", "submit:4930123:4915100000:Hello:1", "deliver", "unbind"});
  ASSERT_EQ(out.size(), 4u) << ::testing::PrintToString(out) << smsc.Text() << Logs(p);
  ASSERT_EQ(Event(out[2]), "deliver_sm") << out[2] << Logs(p);
  const Receipt r = ReadReceipt(out[2]);
  EXPECT_EQ(r.id, "999") << out[2];
  EXPECT_EQ(r.stat, "UNDELIV") << out[2];
  EXPECT_TRUE(gateway.Stop());
}
