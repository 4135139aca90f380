// kivd rewriting what it relays between esme.js and smsc.js: REGEXP_DESTADDR_IN and
// REGEXP_MESSAGE on the incoming connector and a MAPPING OUT block on the outgoing one change the
// destination and the text the SMSC receives; MASQUERADE on the outgoing connector shows the SMSC
// a scrambled sender, and the SMSC's answer to that number reaches the ESME addressed to the real
// one.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "policy/mapping.h"
#include "tests/e2e/e2e_gateway.h"
#include "tests/e2e/e2e_node.h"
#include "tests/e2e/e2e_relay.h"

using namespace kivdtest;
using e2e::Decoded;
using e2e::Event;
using e2e::Field;
using e2e::Logs;

namespace {

const std::string kOut =
    "STATIC=1\nPERSISTENT_INSTANCES=1\nRETRYTIME=1\nUSERNAME=gwuser\nPASSWORD=gwpass\n";

class SmppRewrite : public e2e::RelayPeers {};

}  // namespace

TEST_F(SmppRewrite, DestinationAndTextRewrittenOnTheWay) {
  Product p(e2e::RelayConfig(port_, smsc_port_, "",
                             "INSTANCES=2\nREGEXP_DESTADDR_IN=s/^0/46/\nREGEXP_MESSAGE=s/a/b/g\n",
                             kOut + "MAPPING=map.txt\n"));
  // On `out`: "nb" becomes "N", "x" is removed.
  std::ofstream(p.path("map.txt")) << "OUT <\n6e,62 \"N\"\n\"x\" \"\"\n>\n";
  e2e::Smsc smsc(p, smsc_port_, {});
  ASSERT_TRUE(smsc.up()) << smsc.Text();
  e2e::Gateway gateway(p, port_);
  ASSERT_TRUE(gateway.up()) << Logs(p) << read_file(p.path("stderr"));
  ASSERT_TRUE(smsc.WaitFor("bind", 1)) << smsc.Text() << Logs(p);
  std::vector<std::string> out =
      e2e::Esme(p, port_, {"bind:transmitter:34", "submit:4930123:0701:banana%20x:0", "unbind"});
  ASSERT_EQ(out.size(), 3u) << ::testing::PrintToString(out) << Logs(p);
  EXPECT_EQ(Field(out[1], "status"), "0") << out[1];
  ASSERT_TRUE(smsc.WaitFor("submit", 1)) << smsc.Text() << Logs(p);
  const std::string submit = smsc.Of("submit")[0];
  EXPECT_EQ(Field(submit, "source_addr"), "4930123") << submit;
  EXPECT_EQ(Field(submit, "destination_addr"), "46701") << submit;
  // "banana x" -> "bbnbnb x" on `in`, then "bbNN " on `out`.
  EXPECT_EQ(Decoded(Field(submit, "short_message")), "bbNN ") << submit;
  EXPECT_TRUE(gateway.Stop());
}

TEST_F(SmppRewrite, MasqueradedSenderAndTheAnswerBack) {
  const std::string in = "INSTANCES=2\nUSERS=users.txt\n";
  Product p(e2e::RelayConfig(port_, smsc_port_, "", in,
                             kOut + "ROUTE=in\nMASQUERADE=Kq7Zp:2\n"));
  std::ofstream(p.path("users.txt")) << "esme secret\n";
  // What the SMSC should see: "49" kept, the rest masqueraded.
  char masq[64];
  int masqlen = sizeof(masq);
  ASSERT_EQ(masquerade("Kq7Zp", "30123", 5, masq, &masqlen), 0);
  const std::string sender = "49" + std::string(masq, static_cast<size_t>(masqlen));
  e2e::Smsc smsc(p, smsc_port_, {"echo:333"});
  ASSERT_TRUE(smsc.up()) << smsc.Text();
  e2e::Gateway gateway(p, port_);
  ASSERT_TRUE(gateway.up()) << Logs(p) << read_file(p.path("stderr"));
  ASSERT_TRUE(smsc.WaitFor("bind", 1)) << smsc.Text() << Logs(p);
  std::vector<std::string> out = e2e::Esme(
      p, port_, {"bind:transceiver:34", "submit:4930123:333:Hello%20back:0", "deliver", "unbind"});
  ASSERT_EQ(out.size(), 4u) << ::testing::PrintToString(out) << smsc.Text() << Logs(p);
  EXPECT_EQ(Field(out[1], "status"), "0") << out[1];
  ASSERT_TRUE(smsc.WaitFor("submit", 1)) << smsc.Text() << Logs(p);
  EXPECT_EQ(Field(smsc.Of("submit")[0], "source_addr"), sender) << smsc.Text();
  const std::string &line = out[2];
  ASSERT_EQ(Event(line), "deliver_sm") << line << Logs(p);
  EXPECT_EQ(Field(line, "source_addr"), "333") << line;
  EXPECT_EQ(Field(line, "destination_addr"), "4930123") << line;
  EXPECT_EQ(Decoded(Field(line, "short_message")), "Hello back") << line;
  EXPECT_TRUE(gateway.Stop());
}
