// kivd as an SMPP relay between two independent peers on the `smpp` npm package: esme.js binds to
// the incoming connector `in`, whose ROUTE is the outgoing connector `out`, which binds to
// smsc.js. The binds `out` sends by MODE and INTERFACEVERSION, its enquire_links and its unbind at
// stop; a submit relayed with its addresses, text, data coding and report request, the SMSC's id
// kept (in decimal on HEXID connectors), its receipts taken and handed to the delivery-report
// store, its plain deliver_sm passed back to the ESME bound with a user of `in`; report entries
// left in the queue file for that user delivered to it as receipts, each once; the window, the
// hold after queue-full and throttled answers, a link the SMSC drops with answers outstanding, and
// the same road over TLS (SMPPS) with certificates made for the test.
#include <gtest/gtest.h>

#include <ctype.h>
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
#include "tests/e2e/e2e_relay.h"
#include "tests/support/pki.h"

using namespace kivdtest;
using e2e::Event;
using e2e::Field;
using e2e::Logs;
using e2e::Decoded;
using e2e::LowerHex;

namespace {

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

// The TLVs of an ESME deliver_sm line by tag: "001e" -> the value's hex digits.
std::map<std::string, std::string> Tlvs(const std::string &line) {
  std::map<std::string, std::string> tlvs;
  std::string all = Field(line, "tlvs");
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find(',', at);
    if (end == std::string::npos) end = all.size();
    const std::string tlv = all.substr(at, end - at);
    const size_t colon = tlv.find(':');
    if (colon != std::string::npos) tlvs[tlv.substr(0, colon)] = tlv.substr(colon + 1);
    at = end + 1;
  }
  return tlvs;
}

// The account the ESME binds with (esme.js sends system_id "esme", password "secret").
const std::string kInWithUser = kIn + "USERS=users.txt\n";
void WriteUsers(const Product &p) { std::ofstream(p.path("users.txt")) << "esme secret\n"; }

class SmppRelay : public e2e::RelayPeers {};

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
// kept in decimal (HEXID); its receipts are answered 0 and each finds its message's record under
// that id; its plain
// deliver_sm is taken (answered 0 with an empty message_id), routed on and kept.
TEST_F(SmppRelay, SubmitRelayedReceiptsTakenDeliverRoutedOn) {
  Product p(e2e::RelayConfig(port_, smsc_port_, "", kIn,
                             kOut + "HEXID=1\nROUTE=in\nDLR_LOGLEVEL=DEBUG2\n"));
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
  // Each receipt found the record its message was given under the SMSC's (decimal) id.
  EXPECT_TRUE(eventually([&] { return count_of(Logs(p), "' found ") >= 2; }, 10)) << Logs(p);
  const std::string logs = Logs(p);
  for (const char *id : {"4294967296", "255"}) {
    EXPECT_NE(logs.find("has the SMSC id `" + std::string(id) + "'"), std::string::npos) << logs;
    EXPECT_NE(logs.find("keyword `" + std::string(id) + "' found "), std::string::npos) << logs;
  }
  // The plain deliver_sm is a message received on `out` and routed to `in`, where it waits for a
  // session with a logged-in user; it is kept in the message store over the stop.
  EXPECT_NE(read_file(p.path("log/connector.out")).find(" RECEIVE OK 001:"), std::string::npos)
      << Logs(p);
  ASSERT_TRUE(gateway.Stop());
  int kept = 0;
  for (const auto &[id, qe] : e2e::StoredMessages(e2e::ExportXml(p)))
    if (qe.find(e2e::Hex("Hello from the SMSC")) != std::string::npos &&
        qe.find(" <sourceaddr>4930999</sourceaddr>\n") != std::string::npos)
      kept++;
  EXPECT_EQ(kept, 1);
}

// With WINDOWSIZE 10 and an SMSC that answers late, never more than 10 submits await their answers
// on the bind, the window is used, and every message arrives once.
TEST_F(SmppRelay, WindowBoundsOutstandingSubmits) {
  Product p(e2e::RelayConfig(port_, smsc_port_, "", kIn, kOut + "WINDOWSIZE=10\n"));
  e2e::Smsc smsc(p, smsc_port_, {"delay:300"});
  ASSERT_TRUE(smsc.up()) << smsc.Text();
  e2e::Gateway gateway(p, port_);
  ASSERT_TRUE(gateway.up()) << Logs(p) << read_file(p.path("stderr"));
  ASSERT_TRUE(smsc.WaitFor("bind", 1)) << smsc.Text() << Logs(p);

  const int kMessages = 40;
  std::vector<std::string> out = e2e::Esme(
      p, port_,
      {"bind:transmitter:34", "submits:" + std::to_string(kMessages) + ":4930123:4915100000:w:0",
       "unbind"});
  ASSERT_EQ(out.size(), static_cast<size_t>(kMessages + 2)) << ::testing::PrintToString(out);
  ASSERT_TRUE(smsc.WaitFor("submit_resp", kMessages, 30)) << smsc.Text() << Logs(p);
  int most = 0;
  std::set<std::string> texts;
  for (const std::string &line : smsc.Of("submit")) {
    most = std::max(most, std::stoi(Field(line, "outstanding")));
    texts.insert(Field(line, "short_message"));
  }
  EXPECT_LE(most, 10) << smsc.Text();
  EXPECT_GE(most, 5) << "the window was not used: " << smsc.Text();
  EXPECT_EQ(texts.size(), static_cast<size_t>(kMessages)) << smsc.Text();
  EXPECT_EQ(smsc.Of("submit").size(), static_cast<size_t>(kMessages)) << smsc.Text();
  EXPECT_TRUE(gateway.Stop());
}

// Throttled (0x58) and queue-full (0x14) answers hold the instance about a second; the message
// goes again and is delivered, not failed.
TEST_F(SmppRelay, ThrottledAndQueueFullHoldThenSendAgain) {
  Product p(e2e::RelayConfig(port_, smsc_port_, "", kIn, kOut));
  e2e::Smsc smsc(p, smsc_port_, {"status:88,20"});
  ASSERT_TRUE(smsc.up()) << smsc.Text();
  e2e::Gateway gateway(p, port_);
  ASSERT_TRUE(gateway.up()) << Logs(p) << read_file(p.path("stderr"));
  ASSERT_TRUE(smsc.WaitFor("bind", 1)) << smsc.Text() << Logs(p);

  std::vector<std::string> out =
      e2e::Esme(p, port_, {"bind:transmitter:34", "submit:4930123:4915100000:again:0", "unbind"});
  ASSERT_EQ(out.size(), 3u) << ::testing::PrintToString(out);
  ASSERT_TRUE(smsc.WaitFor("submit", 3, 15)) << smsc.Text() << Logs(p);
  const std::vector<std::string> submits = smsc.Of("submit");
  const std::vector<std::string> answers = smsc.Of("submit_resp");
  ASSERT_GE(answers.size(), 3u) << smsc.Text();
  EXPECT_EQ(Field(answers[0], "status"), "88");
  EXPECT_EQ(Field(answers[1], "status"), "20");
  EXPECT_EQ(Field(answers[2], "status"), "0");
  for (int i = 1; i < 3; i++) {
    SCOPED_TRACE(submits[i]);
    EXPECT_EQ(Field(submits[i], "short_message"), "again");
    const long gap = std::stol(Field(submits[i], "t")) - std::stol(Field(submits[i - 1], "t"));
    EXPECT_GE(gap, 900) << "sent again without the hold";
    EXPECT_LE(gap, 5000);
  }
  EXPECT_TRUE(eventually([&] { return Logs(p).find(" SEND OK 001:1 ") != std::string::npos; }, 5))
      << Logs(p);
  EXPECT_EQ(count_of(Logs(p), "FAILED"), 0) << Logs(p);
  EXPECT_TRUE(gateway.Stop());
}

// The SMSC drops the link after some submits without answering those in flight: kivd connects
// and binds again, every message the ESME had acknowledged reaches the SMSC, and only those left
// unanswered at the drop (at most the window) arrive twice.
TEST_F(SmppRelay, DroppedLinkBindsAgainAndSendsTheUnansweredAgain) {
  Product p(e2e::RelayConfig(port_, smsc_port_, "", kIn, kOut + "WINDOWSIZE=10\n"));
  e2e::Smsc smsc(p, smsc_port_, {"delay:200", "drop:15"});
  ASSERT_TRUE(smsc.up()) << smsc.Text();
  e2e::Gateway gateway(p, port_);
  ASSERT_TRUE(gateway.up()) << Logs(p) << read_file(p.path("stderr"));
  ASSERT_TRUE(smsc.WaitFor("bind", 1)) << smsc.Text() << Logs(p);

  const int kMessages = 30;
  std::vector<std::string> out = e2e::Esme(
      p, port_,
      {"bind:transmitter:34", "submits:" + std::to_string(kMessages) + ":4930123:4915100000:r:0",
       "unbind"});
  ASSERT_EQ(out.size(), static_cast<size_t>(kMessages + 2)) << ::testing::PrintToString(out);
  for (size_t i = 1; i + 1 < out.size(); i++) EXPECT_EQ(Field(out[i], "status"), "0") << out[i];

  // Every text answered 0 by the SMSC, on the first connection or after the new bind.
  auto answered = [&] {
    std::set<std::string> texts;
    std::map<std::string, std::string> by_n;
    for (const std::string &line : smsc.Of("submit")) by_n[Field(line, "n")] = line;
    for (const std::string &line : smsc.Of("submit_resp"))
      if (Field(line, "status") == "0") texts.insert(Field(by_n[Field(line, "n")], "short_message"));
    return texts;
  };
  EXPECT_TRUE(eventually([&] { return answered().size() == static_cast<size_t>(kMessages); }, 30))
      << smsc.Text() << Logs(p);
  EXPECT_GE(smsc.Of("bind").size(), 2u) << smsc.Text();
  ASSERT_EQ(smsc.Of("drop").size(), 1u) << smsc.Text();

  // A text sent twice was left unanswered on the dropped connection.
  std::set<std::string> unanswered;
  std::set<std::string> answered_first;
  std::map<std::string, int> sent;
  for (const std::string &line : smsc.Of("submit_resp"))
    if (Field(line, "conn") == "1") answered_first.insert(Field(line, "n"));
  for (const std::string &line : smsc.Of("submit")) {
    sent[Field(line, "short_message")]++;
    if (Field(line, "conn") == "1" && answered_first.count(Field(line, "n")) == 0)
      unanswered.insert(Field(line, "short_message"));
  }
  int twice = 0;
  for (const auto &[text, n] : sent) {
    if (n == 1) continue;
    twice++;
    EXPECT_EQ(n, 2) << text;
    EXPECT_EQ(unanswered.count(text), 1u) << text << " was answered, yet sent again";
  }
  EXPECT_LE(twice, 10) << smsc.Text();
  EXPECT_EQ(count_of(Logs(p), "FAILED"), 0) << Logs(p);
  EXPECT_TRUE(gateway.Stop());
}

// SMPPS: the ESME binds and submits over TLS; `out` checks the SMSC's certificate against the
// test's CA, binds and relays the submit over TLS.
TEST_F(SmppRelay, BindAndSubmitOverTls) {
  Product p("");
  const std::string dir = p.path("");
  testpki::MakeCa(dir, "ca");
  testpki::MakeLeaf(dir, "smsc", "ca", "subjectAltName=IP:127.0.0.1");
  testpki::MakeLeaf(dir, "gw", "ca", "subjectAltName=IP:127.0.0.1");
  ASSERT_TRUE(fs::exists(p.path("smsc.pem")) && fs::exists(p.path("gw.pem")))
      << "no certificates (" << testpki::kOpenssl << ")";
  std::ofstream(p.path("server.cfg"), std::ios::app)
      << e2e::RelayConfig(port_, smsc_port_, "", kIn + "SSL_KEYFILE=" + p.path("gw.pem") + "\n",
                          kOut + "SSL_CAFILE=" + p.path("ca.pem") + "\n", "SMPPS");
  e2e::Smsc smsc(p, smsc_port_, {"tls:" + p.path("smsc.crt") + ":" + p.path("smsc.key")});
  ASSERT_TRUE(smsc.up()) << smsc.Text();
  e2e::Gateway gateway(p, port_);
  ASSERT_TRUE(gateway.up()) << Logs(p) << read_file(p.path("stderr"));
  ASSERT_TRUE(smsc.WaitFor("bind", 1)) << smsc.Text() << Logs(p);

  std::vector<std::string> out =
      e2e::Esme(p, "tls:" + std::to_string(port_),
                {"bind:transceiver:34", "submit:4930123:4915100000:Over%20TLS:1", "unbind"});
  ASSERT_EQ(out.size(), 3u) << ::testing::PrintToString(out) << Logs(p);
  EXPECT_EQ(Event(out[0]), "bind_transceiver_resp") << out[0];
  EXPECT_EQ(Field(out[0], "status"), "0") << out[0];
  EXPECT_EQ(Field(out[1], "status"), "0") << out[1];
  ASSERT_TRUE(smsc.WaitFor("submit", 1)) << smsc.Text() << Logs(p);
  EXPECT_EQ(Field(smsc.Of("submit")[0], "short_message"), "Over%20TLS");
  EXPECT_EQ(Field(smsc.Of("submit")[0], "destination_addr"), "4915100000");
  EXPECT_TRUE(gateway.Stop());
}

// Report entries left in the queue file for the user `esme' of `in' (ROUTE and XUSERNAME set, as
// the delivery-report store makes them) reach the ESME bound with that user as receipts:
// esm_class 0x04, registered_delivery 0, the receipt text with the dates in local time,
// receipted_message_id with its NUL and message_state, 2 for a delivered and 5 for a failed one.
// The start-up saves each into the store before the store is loaded; each still arrives once.
TEST_F(SmppRelay, ReportEntryForTheUserReachesTheBoundEsmeAsAReceipt) {
  Product p(e2e::RelayConfig(port_, smsc_port_, "", kInWithUser, kOut));
  WriteUsers(p);
  const long submitted = LocalTime(14, 5), done = LocalTime(14, 10);
  struct Case {
    const char *id, *status, *stat, *state;
  } const cases[] = {{"AB12", "1", "DELIVRD", "02"}, {"AB13", "3", "UNDELIV", "05"}};
  {
    std::ofstream queue(p.path("queues.dat"));
    int serial = 1000000200;
    for (const Case &c : cases)
      queue << "1 " << ++serial << "\n25 5\n59 in\n38 in\n119 esme\n2 4930123\n8 4915100000\n163 "
            << c.id << "\n61 " << c.status << "\n151 " << submitted << "\n152 " << done << "\n\n";
  }
  e2e::Smsc smsc(p, smsc_port_, {});
  ASSERT_TRUE(smsc.up()) << smsc.Text();
  e2e::Gateway gateway(p, port_);
  ASSERT_TRUE(gateway.up()) << Logs(p) << read_file(p.path("stderr"));

  std::vector<std::string> out =
      e2e::Esme(p, port_, {"bind:receiver:34", "deliver", "deliver", "unbind"});
  ASSERT_EQ(out.size(), 4u) << ::testing::PrintToString(out) << Logs(p);
  EXPECT_EQ(Field(out[0], "status"), "0") << out[0];
  for (int i = 0; i < 2; i++) {
    const Case &c = cases[i];
    const std::string &line = out[1 + i];
    SCOPED_TRACE(line);
    ASSERT_EQ(Event(line), "deliver_sm");
    EXPECT_EQ(Field(line, "esm_class"), "4");
    EXPECT_EQ(Field(line, "registered_delivery"), "0");
    EXPECT_EQ(Field(line, "source_addr"), "4915100000");
    EXPECT_EQ(Field(line, "destination_addr"), "4930123");
    EXPECT_EQ(Decoded(Field(line, "short_message")),
              std::string("id:") + c.id + " sub:001 dlvrd:001 submit date:2612171405" +
                  " done date:2612171410 stat:" + c.stat + " err:000 text:");
    std::map<std::string, std::string> tlvs = Tlvs(line);
    EXPECT_EQ(tlvs["001e"], LowerHex(c.id + std::string(1, '\0')));
    EXPECT_EQ(tlvs["0427"], c.state);
  }
  EXPECT_TRUE(gateway.Stop());
}

// A plain deliver_sm from the SMSC, routed by `out' to `in', waits there in the list without
// user and reaches the ESME once it binds as a transceiver with a user: its addresses and text;
// kivd answered the SMSC 0 with an empty message_id.
TEST_F(SmppRelay, PlainDeliverFromTheSmscReachesTheBoundEsme) {
  Product p(e2e::RelayConfig(port_, smsc_port_, "", kInWithUser, kOut + "ROUTE=in\n"));
  WriteUsers(p);
  e2e::Smsc smsc(p, smsc_port_, {"deliver:4930999:4915100000:Hello%20from%20the%20SMSC"});
  ASSERT_TRUE(smsc.up()) << smsc.Text();
  e2e::Gateway gateway(p, port_);
  ASSERT_TRUE(gateway.up()) << Logs(p) << read_file(p.path("stderr"));
  ASSERT_TRUE(smsc.WaitFor("deliver_sm_resp", 1)) << smsc.Text() << Logs(p);
  const std::string resp = smsc.Of("deliver_sm_resp")[0];
  EXPECT_EQ(Field(resp, "kind"), "plain") << resp;
  EXPECT_EQ(Field(resp, "status"), "0") << resp;
  EXPECT_EQ(Field(resp, "message_id"), "") << resp;

  std::vector<std::string> out = e2e::Esme(p, port_, {"bind:transceiver:34", "deliver", "unbind"});
  ASSERT_EQ(out.size(), 3u) << ::testing::PrintToString(out) << Logs(p);
  EXPECT_EQ(Field(out[0], "status"), "0") << out[0];
  const std::string &line = out[1];
  ASSERT_EQ(Event(line), "deliver_sm") << line;
  EXPECT_EQ(Field(line, "esm_class"), "0") << line;
  EXPECT_EQ(Field(line, "source_addr"), "4930999") << line;
  EXPECT_EQ(Field(line, "destination_addr"), "4915100000") << line;
  EXPECT_EQ(Decoded(Field(line, "short_message")), "Hello from the SMSC") << line;
  EXPECT_TRUE(gateway.Stop());
}
