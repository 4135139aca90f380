// kivd with a connector whose protocol cannot be served yet (outgoing SMTP, two instances) beside
// an SMPP relay between esme.js and smsc.js: the connector is refused at start with one ERROR
// naming its protocol, no instance logs that it cannot be served while the relay goes on working,
// and `kivd --verify` reports the same connector and fails.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_gateway.h"
#include "tests/e2e/e2e_node.h"
#include "tests/e2e/e2e_relay.h"

using namespace kivdtest;
using e2e::Field;
using e2e::Logs;

namespace {

// `out` stays bound and sends an enquire_link every second: the link's clock for the test.
const std::string kOut = "STATIC=1\nPERSISTENT_INSTANCES=1\nRETRYTIME=1\nUSERNAME=gwuser\n"
                         "PASSWORD=gwpass\nKEEPALIVE=1\n";
const std::string kMail = "CONNECTOR mail <\nPROTOCOL=SMTP\nTYPE=OUTGOING\nINSTANCES=2\n"
                          "ADDRESS=MX\nDOMAIN=example.com\n>\n";
const char kRefusal[] = "connector mail: protocol SMTP (outgoing) cannot be served yet";

// The lines of text at ERROR or worse that name SMTP.
int SmtpErrors(const std::string &text) {
  int n = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::string head = line.substr(0, 64);
    const bool error = head.find(" ERROR ") != std::string::npos ||
                       head.find(" CRITICAL ") != std::string::npos ||
                       head.find(" FATAL ") != std::string::npos;
    if (error && line.find("SMTP") != std::string::npos) n++;
  }
  return n;
}

class Unservable : public e2e::RelayPeers {};

}  // namespace

// The refusal is logged once at start. Its instances would have said every second that SMTP
// cannot be served; three enquire_links after the relayed submit, that is seconds later, there
// is still no such line.
TEST_F(Unservable, RefusedOnceAtStartWhileTheRelayWorks) {
  Product p(e2e::RelayConfig(port_, smsc_port_, "", "INSTANCES=1\n", kOut) + kMail);
  e2e::Smsc smsc(p, smsc_port_, {});
  ASSERT_TRUE(smsc.up()) << smsc.Text();
  e2e::Gateway gateway(p, port_);
  ASSERT_TRUE(gateway.up()) << Logs(p) << read_file(p.path("stderr"));
  ASSERT_TRUE(smsc.WaitFor("bind", 1)) << smsc.Text() << Logs(p);

  std::vector<std::string> out = e2e::Esme(
      p, port_, {"bind:transceiver:34", "submit:4930123:4915100000:Hello%20relay:1:0", "unbind"});
  ASSERT_EQ(out.size(), 3u) << ::testing::PrintToString(out) << smsc.Text() << Logs(p);
  EXPECT_EQ(Field(out[1], "status"), "0") << out[1];
  ASSERT_TRUE(smsc.WaitFor("submit", 1)) << smsc.Text() << Logs(p);
  EXPECT_EQ(Field(smsc.Of("submit")[0], "short_message"), "Hello%20relay");
  const size_t links = smsc.Of("enquire_link").size();
  ASSERT_TRUE(smsc.WaitFor("enquire_link", links + 3, 20)) << smsc.Text();

  const std::string logs = Logs(p);
  EXPECT_EQ(count_of(logs, kRefusal), 1) << logs;
  EXPECT_EQ(count_of(logs, "cannot be served yet"), 1) << logs;
  EXPECT_EQ(SmtpErrors(logs), 1) << logs;
  EXPECT_TRUE(gateway.Stop());
}

// The check of the same configuration names the connector and fails; without it, it passes.
TEST_F(Unservable, VerifyReportsTheConnector) {
  const std::string relay = e2e::RelayConfig(port_, smsc_port_, "", "INSTANCES=1\n", kOut);
  {
    Product p(relay + kMail);
    KivdRun run = kivd(p, {"--verify"}, 60);
    EXPECT_NE(run.status, 0) << run.out << run.err;
    const std::string all = run.out + run.err + Logs(p);
    EXPECT_NE(all.find(kRefusal), std::string::npos) << all;
  }
  Product p(relay);
  KivdRun run = kivd(p, {"--verify"}, 60);
  EXPECT_EQ(run.status, 0) << run.out << run.err << Logs(p);
}
