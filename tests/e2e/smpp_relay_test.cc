// kivd as an SMPP relay between two independent peers on the `smpp` npm package: esme.js binds to
// the incoming connector `in`, whose ROUTE is the outgoing connector `out`, which binds to
// smsc.js. The binds `out` sends by MODE and INTERFACEVERSION, its enquire_links and its unbind at
// stop; a submit relayed with its addresses, text, data coding and report request, the SMSC's id
// kept (in decimal on HEXID connectors), its receipts taken and handed to the delivery-report
// store, its plain deliver_sm passed back to the ESME; a report entry queued on `in` delivered to
// the ESME as a receipt; the window, the hold after queue-full and throttled answers, and a link
// the SMSC drops with answers outstanding.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/e2e_gateway.h"
#include "tests/e2e/e2e_node.h"

using namespace kivdtest;
using e2e::Event;
using e2e::Field;

namespace {

// Every log file of the product directory, one after the other.
std::string Logs(const Product &p) {
  std::string all;
  for (const auto &f : fs::directory_iterator(p.path("log")))
    if (f.is_regular_file()) all += read_file(f.path().string());
  return all;
}

// The keys of `out` every test uses: always connected, with its credentials.
const std::string kOut =
    "STATIC=1\nPERSISTENT_INSTANCES=1\nRETRYTIME=1\nUSERNAME=gwuser\nPASSWORD=gwpass\n";

const std::string kIn = "INSTANCES=2\n";

// 17 Dec 2026 hh:mm local time, as the SMSC's receipt dates name it.
long LocalTime(int hour, int minute) {
  struct tm tm = {};
  tm.tm_year = 126;
  tm.tm_mon = 11;
  tm.tm_mday = 17;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  return static_cast<long>(mktime(&tm));
}

class SmppRelay : public e2e::NodePeers {
 protected:
  void SetUp() override {
    e2e::NodePeers::SetUp();
    port_ = free_port();
    smsc_port_ = free_port();
    while (smsc_port_ == port_) smsc_port_ = free_port();
  }
  int port_ = 0, smsc_port_ = 0;
};

}  // namespace

// The bind by MODE and INTERFACEVERSION with the connector's system_id, password and system_type;
// KEEPALIVE sends enquire_link; a stop unbinds before the link closes, with and without the
// connection state machine.
TEST_F(SmppRelay, BindsByModeAndVersionKeepsAliveAndUnbindsAtStop) {
  struct Case {
    const char *keys;
    const char *command;
    const char *version;
  } const cases[] = {
      {"MODE=TRX\nINTERFACEVERSION=33\nCSM=1\n", "bind_transmitter", "33"},
      {"MODE=TRX\nINTERFACEVERSION=34\nCSM=0\nKEEPALIVE=1\n", "bind_transceiver", "34"},
      {"MODE=RX\nINTERFACEVERSION=34\nCSM=1\nKEEPALIVE=1\n", "bind_receiver", "34"},
      {"MODE=RX\nINTERFACEVERSION=33\nCSM=0\n", "bind_receiver", "33"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.keys);
    Product p(e2e::RelayConfig(port_, smsc_port_, "", kIn, kOut + "SYSTEMTYPE=vma\n" + c.keys));
    e2e::Smsc smsc(p, smsc_port_, {});
    ASSERT_TRUE(smsc.up()) << smsc.Text();
    e2e::Gateway gateway(p, port_);
    ASSERT_TRUE(gateway.up()) << Logs(p) << read_file(p.path("stderr"));
    ASSERT_TRUE(smsc.WaitFor("bind", 1)) << smsc.Text() << Logs(p);
    const std::string bind = smsc.Of("bind")[0];
    EXPECT_EQ(Field(bind, "command"), c.command) << bind;
    EXPECT_EQ(Field(bind, "system_id"), "gwuser") << bind;
    EXPECT_EQ(Field(bind, "password"), "gwpass") << bind;
    EXPECT_EQ(Field(bind, "system_type"), "vma") << bind;
    EXPECT_EQ(Field(bind, "interface_version"), c.version) << bind;
    if (std::string(c.keys).find("KEEPALIVE") != std::string::npos) {
      EXPECT_TRUE(smsc.WaitFor("enquire_link", 2, 10)) << smsc.Text();
    }
    ASSERT_TRUE(gateway.Stop());
    ASSERT_TRUE(smsc.WaitFor("close", 1, 10)) << smsc.Text();
    const std::vector<std::string> events = smsc.Of();
    auto unbind = std::find_if(events.begin(), events.end(),
                               [](const std::string &l) { return Event(l) == "unbind"; });
    auto close = std::find_if(events.begin(), events.end(),
                              [](const std::string &l) { return Event(l) == "close"; });
    EXPECT_TRUE(unbind != events.end() && unbind < close) << smsc.Text();
  }
}

// A submit_sm reaches the SMSC with its addresses, text, data coding (GSM text as the
// connector's DCS_FOR_IA5, 1 by default; UCS-2 as 8) and registered_delivery 1; the SMSC's id is
// kept in decimal (HEXID); its receipts are answered 0 and reach the delivery-report store with
// their keyword, status, dates and the addresses of the message they report on; its plain
// deliver_sm is taken (answered 0 with an empty message_id) and routed on.
TEST_F(SmppRelay, SubmitRelayedReceiptsTakenDeliverRoutedOn) {
  Product p(e2e::RelayConfig(port_, smsc_port_, "", kIn, kOut + "HEXID=1\nROUTE=in\n"));
  e2e::Smsc smsc(p, smsc_port_,
                 {"ids:0000000100000000,00FF", "receipts:DELIVRD,UNDELIV",
                  "deliver:4930999:4915100000:Hello%20from%20the%20SMSC"});
  ASSERT_TRUE(smsc.up()) << smsc.Text();
  e2e::Gateway gateway(p, port_);
  ASSERT_TRUE(gateway.up()) << Logs(p) << read_file(p.path("stderr"));
  ASSERT_TRUE(smsc.WaitFor("bind", 1)) << smsc.Text() << Logs(p);

  std::vector<std::string> out = e2e::Esme(
      p, port_,
      {"bind:transceiver:34", "submit:4930123:4915100000:Hello%20relay:1:0",
       "submit:4930124:4915100001:%D0%9F%D1%80%D0%B8%D0%B2%D0%B5%D1%82:1:8", "unbind"});
  ASSERT_EQ(out.size(), 4u) << ::testing::PrintToString(out) << smsc.Text() << Logs(p);
  EXPECT_EQ(Field(out[1], "status"), "0") << out[1];
  EXPECT_EQ(Field(out[2], "status"), "0") << out[2];

  ASSERT_TRUE(smsc.WaitFor("submit", 2)) << smsc.Text() << Logs(p);
  const std::vector<std::string> submits = smsc.Of("submit");
  struct Want {
    const char *source, *dest, *text, *coding;
  } const want[] = {{"4930123", "4915100000", "Hello%20relay", "1"},
                    {"4930124", "4915100001", "%D0%9F%D1%80%D0%B8%D0%B2%D0%B5%D1%82", "8"}};
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(submits[i]);
    EXPECT_EQ(Field(submits[i], "source_addr"), want[i].source);
    EXPECT_EQ(Field(submits[i], "destination_addr"), want[i].dest);
    EXPECT_EQ(Field(submits[i], "short_message"), want[i].text);
    EXPECT_EQ(Field(submits[i], "data_coding"), want[i].coding);
    EXPECT_EQ(Field(submits[i], "registered_delivery"), "1");
  }

  // Two receipts and the plain deliver_sm, every one answered 0.
  ASSERT_TRUE(smsc.WaitFor("deliver_sm_resp", 3)) << smsc.Text() << Logs(p);
  for (const std::string &resp : smsc.Of("deliver_sm_resp")) {
    EXPECT_EQ(Field(resp, "status"), "0") << resp;
    if (Field(resp, "kind") == "plain") {
      EXPECT_EQ(Field(resp, "message_id"), "") << resp;
    }
  }
  EXPECT_TRUE(eventually([&] { return count_of(Logs(p), "receipt keyword `") >= 2; }, 10));
  const std::string logs = Logs(p);
  EXPECT_NE(logs.find("has the SMSC id `4294967296'"), std::string::npos) << logs;
  EXPECT_NE(logs.find("has the SMSC id `255'"), std::string::npos) << logs;
  const std::string dates = " submitted " + std::to_string(LocalTime(14, 5)) + " done " +
                            std::to_string(LocalTime(14, 10));
  EXPECT_NE(logs.find("receipt keyword `4294967296' status 1" + dates +
                      " from `4930123' to `4915100000'"),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("receipt keyword `255' status 3" + dates + " from `4930124' to `4915100001'"),
            std::string::npos)
      << logs;
  // The plain deliver_sm is a message received on `out`, routed to `in`.
  EXPECT_NE(read_file(p.path("log/connector.out")).find(" RECEIVE OK 001:"), std::string::npos)
      << Logs(p);
  EXPECT_TRUE(gateway.Stop());
}
