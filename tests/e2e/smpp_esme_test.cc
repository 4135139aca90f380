// kivd against an independent ESME: esme.js, an SMPP client built on the `smpp` npm package,
// binds in each mode and version, submits, binds a second time, enquires and unbinds; the
// messages it got acknowledged are then read back from the message store with `kivd --exportxml`
// after a `--stop`.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/e2e_gateway.h"
#include "tests/e2e/e2e_node.h"

using namespace kivdtest;
using e2e::Esme;
using e2e::Field;

namespace {

std::string Pdu(const std::string &line) { return e2e::Event(line); }

class SmppEsme : public e2e::NodePeers {};

}  // namespace

// Each bind mode and version: the bind is answered 0 with the connector's SYSTEM_ID, and with the
// sc_interface_version TLV 0x34 only on a 3.4 bind; a submit is taken from a transmitter or a
// transceiver and refused 0x04 to a receiver; a second bind gets 0x05 and enquire_link 0 on the
// bound session; unbind is answered and the gateway then ends the session.
TEST_F(SmppEsme, BindsInEveryModeAndVersionThenUnbinds) {
  const int port = free_port();
  Product p(e2e::GatewayConfig(port, "", "INSTANCES=2\nSYSTEM_ID=kivgw\n"));
  e2e::Gateway gateway(p, port);
  ASSERT_TRUE(gateway.up()) << p.log() << read_file(p.path("stderr"));

  struct Case {
    const char *mode;
    const char *version;
    const char *tlv;     // sc_interface_version in the bind response, "none" when absent
    const char *submit;  // status of a submit_sm on the session
  };
  const Case cases[] = {
      {"transmitter", "34", "52", "0"}, {"receiver", "34", "52", "4"},
      {"transceiver", "34", "52", "0"}, {"transmitter", "33", "none", "0"},
      {"receiver", "33", "none", "4"},  {"transceiver", "50", "52", "0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.version);
    std::vector<std::string> out =
        Esme(p, port,
             {std::string("bind:") + c.mode + ":" + c.version, "submit:4912345:49151000:Hi:0",
              "bind:transmitter:34", "enquire", "unbind", "closed"});
    ASSERT_EQ(out.size(), 6u) << ::testing::PrintToString(out);
    EXPECT_EQ(Pdu(out[0]), std::string("bind_") + c.mode + "_resp") << out[0];
    EXPECT_EQ(Field(out[0], "status"), "0") << out[0];
    EXPECT_EQ(Field(out[0], "system_id"), "kivgw") << out[0];
    EXPECT_EQ(Field(out[0], "sc_interface_version"), c.tlv) << out[0];
    EXPECT_EQ(Pdu(out[1]), "submit_sm_resp") << out[1];
    EXPECT_EQ(Field(out[1], "status"), c.submit) << out[1];
    if (std::string(c.submit) == "0") {
      EXPECT_NE(Field(out[1], "message_id"), "") << out[1];
    }
    EXPECT_EQ(out[2], "bind_transmitter_resp status=5 system_id=none sc_interface_version=none");
    EXPECT_EQ(out[3], "enquire_link_resp status=0");
    EXPECT_EQ(out[4], "unbind_resp status=0");
    EXPECT_EQ(out[5], "closed yes");
  }
  // Before any bind: enquire_link and submit_sm are answered 0x04, and nothing was accepted.
  std::vector<std::string> unbound = Esme(p, port, {"enquire", "submit:4912345:49151000:Hi:0"});
  EXPECT_EQ(unbound, (std::vector<std::string>{"enquire_link_resp status=4",
                                               "submit_sm_resp status=4 message_id=none"}));
  EXPECT_TRUE(gateway.Stop());
}

// Messages acknowledged on a HEXID connector are answered with their store id in upper-case
// hexadecimal (ids 10 to 15 show the letters), and each is in the message store after the stop
// with its addresses, its text and the delivery-report wish of registered_delivery 0x11: with
// PERSISTFILES on, and with it left out (on by default).
TEST_F(SmppEsme, AcknowledgedSubmitsAreStoredUnderTheirHexIds) {
  for (const char *globals : {"PERSISTFILES=1\n", ""}) {
    SCOPED_TRACE(*globals != 0 ? globals : "PERSISTFILES not set");
    const int port = free_port();
    Product p(e2e::GatewayConfig(port, globals, "INSTANCES=1\nHEXID=1\n"));
    e2e::Gateway gateway(p, port);
    ASSERT_TRUE(gateway.up()) << p.log() << read_file(p.path("stderr"));

    const int kMessages = 16;
    std::vector<std::string> steps = {"bind:transmitter:34"};
    for (int i = 0; i < kMessages; i++)
      steps.push_back("submit:4912345:4915100" + std::to_string(1000 + i) + ":Hello%20" +
                      std::to_string(i) + "%20%26%20bye:17");
    steps.push_back("unbind");
    std::vector<std::string> out = Esme(p, port, steps);
    ASSERT_EQ(out.size(), static_cast<size_t>(kMessages + 2)) << ::testing::PrintToString(out);
    EXPECT_EQ(Field(out[0], "status"), "0") << out[0];

    std::map<std::string, int> acked;  // store id (decimal) -> message number
    for (int i = 0; i < kMessages; i++) {
      const std::string &line = out[1 + i];
      ASSERT_EQ(Field(line, "status"), "0") << line;
      const std::string id = Field(line, "message_id");
      ASSERT_FALSE(id.empty()) << line;
      EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << line;
      EXPECT_NE(id[0], '0') << "no leading zeros: " << line;
      acked[std::to_string(std::strtoull(id.c_str(), nullptr, 16))] = i;
    }
    EXPECT_EQ(acked.size(), static_cast<size_t>(kMessages)) << "message ids repeat";
    ASSERT_TRUE(gateway.Stop());

    int duplicates = 0;
    std::map<std::string, std::string> stored =
        e2e::StoredMessages(e2e::ExportXml(p), &duplicates);
    EXPECT_EQ(duplicates, 0);
    EXPECT_EQ(stored.size(), acked.size());
    std::string missing;
    for (const auto &[id, i] : acked) {
      SCOPED_TRACE("message " + std::to_string(i) + ", id " + id);
      auto it = stored.find(id);
      if (it == stored.end()) {
        missing += " " + id;
        continue;
      }
      const std::string &qe = it->second;
      EXPECT_NE(qe.find(" <sourceaddr>4912345</sourceaddr>\n"), std::string::npos) << qe;
      EXPECT_NE(qe.find(" <destaddr>4915100" + std::to_string(1000 + i) + "</destaddr>\n"),
                std::string::npos)
          << qe;
      EXPECT_NE(qe.find(" <message encoding='hex'>" +
                        e2e::Hex("Hello " + std::to_string(i) + " & bye") + "</message>\n"),
                std::string::npos)
          << qe;
      EXPECT_NE(qe.find(" <dlr>3</dlr>\n"), std::string::npos) << qe;
    }
    EXPECT_EQ(missing, "") << "acknowledged but not in the store";
  }
}
