// Delivery-report records outlive the gateway: esme.js submits with registered_delivery 1 to the
// incoming connector `in`, smsc.js accepts every message and withholds its receipts (record:), and
// kivd goes away (SIGKILL, or a stop before a change of backend). A second smsc.js sends the
// receipts (replay:) to the restarted kivd, and the ESME, bound again, gets one report per
// message, each carrying the message_id kivd gave it. A record already reported before a kill
// does not come back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/e2e_gateway.h"
#include "tests/e2e/e2e_node.h"
#include "tests/e2e/e2e_relay.h"

using namespace kivdtest;
using e2e::Event;
using e2e::Field;
using e2e::Logs;

namespace {

// The receipted_message_id TLV of an ESME deliver_sm line, decoded; "" without one.
std::string ReceiptedId(const std::string &line) {
  const std::string tlvs = Field(line, "tlvs");
  size_t at = tlvs.find("001e:");
  if (at == std::string::npos) return "";
  std::string hex = tlvs.substr(at + 5, tlvs.find(',', at) - at - 5);
  std::string id;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    char c = static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    if (c == '\0') break;
    id += c;
  }
  return id;
}

const std::string kOut =
    "STATIC=1\nPERSISTENT_INSTANCES=1\nRETRYTIME=1\nUSERNAME=gwuser\nPASSWORD=gwpass\n"
    "WINDOWSIZE=50\n";
const std::string kIn = "INSTANCES=2\nUSERS=users.txt\n";

class SmppDlrRestart : public e2e::RelayPeers {
 protected:
  // n submits answered by the SMSC with their receipts withheld: the message_ids the ESME got.
  std::set<std::string> SubmitWithheld(const Product &p, e2e::Smsc &smsc, int n) {
    std::vector<std::string> out =
        e2e::Esme(p, port_,
                  {"bind:transceiver:34",
                   "submits:" + std::to_string(n) + ":4930123:4915100000:Later:1", "unbind"});
    std::set<std::string> ids;
    for (const std::string &line : out)
      if (Event(line) == "submit_sm_resp" && Field(line, "status") == "0")
        ids.insert(Field(line, "message_id"));
    EXPECT_EQ(ids.size(), static_cast<size_t>(n)) << ::testing::PrintToString(out);
    EXPECT_TRUE(smsc.WaitFor("submit_resp", n, 60)) << smsc.Text();
    return ids;
  }
  // The ESME bound again until n reports came: their receipted ids, each once.
  std::multiset<std::string> Reports(const Product &p, int n) {
    std::vector<std::string> out = e2e::Esme(
        p, port_, {"bind:transceiver:34", "delivers:" + std::to_string(n) + ":120", "unbind"});
    std::multiset<std::string> ids;
    for (const std::string &line : out)
      if (Event(line) == "deliver_sm" && Field(line, "esm_class") == "4")
        ids.insert(ReceiptedId(line));
    return ids;
  }
};

}  // namespace

// 1,000 pending records on LevelDB survive a kill -9; the receipts sent after the restart match
// them all, and every report carries its own message's id.
TEST_F(SmppDlrRestart, PendingRecordsOutliveAKill) {
  constexpr int kMessages = 1000;
  Product p(e2e::RelayConfig(port_, smsc_port_, "", kIn, kOut + "DLR_LOGLEVEL=DEBUG2\n"));
  std::ofstream(p.path("users.txt")) << "esme secret\n";
  const std::string held = p.path("held.txt");
  std::set<std::string> ids;
  {
    e2e::Smsc smsc(p, smsc_port_, {"record:" + held, "life:240"});
    ASSERT_TRUE(smsc.up()) << smsc.Text();
    e2e::Gateway gateway(p, port_);
    ASSERT_TRUE(gateway.up()) << Logs(p) << read_file(p.path("stderr"));
    ids = SubmitWithheld(p, smsc, kMessages);
    ASSERT_EQ(ids.size(), static_cast<size_t>(kMessages));
    // Every record has its SMSC id (logged just before the record is given back and saved);
    // a moment for the last saves, then kivd is killed without warning.
    EXPECT_TRUE(eventually([&] { return count_of(Logs(p), "has the SMSC id") >= kMessages; }, 60))
        << count_of(Logs(p), "has the SMSC id");
    sleep(1);
    gateway.Kill();
  }
  e2e::Smsc smsc(p, smsc_port_, {"replay:" + held + ":DELIVRD", "life:240"});
  ASSERT_TRUE(smsc.up()) << smsc.Text();
  e2e::Gateway gateway(p, port_, 2);
  ASSERT_TRUE(gateway.up()) << Logs(p) << read_file(p.path("stderr"));
  std::multiset<std::string> reported = Reports(p, kMessages);
  EXPECT_EQ(reported.size(), static_cast<size_t>(kMessages)) << smsc.Text().substr(0, 2000);
  EXPECT_EQ(std::set<std::string>(reported.begin(), reported.end()), ids);
  EXPECT_TRUE(smsc.WaitFor("deliver_sm_resp", kMessages, 60));
  for (const std::string &line : smsc.Of("deliver_sm_resp"))
    EXPECT_EQ(Field(line, "status"), "0") << line;
  EXPECT_TRUE(gateway.Stop());
}

// A record reported just before a kill -9 stays gone. The ESME gets the first message's receipt
// and kivd is killed at once; the restarted kivd sends a second message whose receipt the SMSC
// withholds. Both records would expire 3 s after they were made (DLREXPIRES on `in`), the first
// one sooner: the first report the ESME gets after the restart is the second message's expiry.
TEST_F(SmppDlrRestart, ReportedRecordStaysGoneAfterAKill) {
  Product p(e2e::RelayConfig(port_, smsc_port_, "DLR_LOGLEVEL=DEBUG\n", kIn + "DLREXPIRES=3\n",
                             kOut));
  std::ofstream(p.path("users.txt")) << "esme secret\n";
  std::string first;
  {
    e2e::Smsc smsc(p, smsc_port_, {"receipts:DELIVRD"});
    ASSERT_TRUE(smsc.up()) << smsc.Text();
    e2e::Gateway gateway(p, port_);
    ASSERT_TRUE(gateway.up()) << Logs(p) << read_file(p.path("stderr"));
    ASSERT_TRUE(smsc.WaitFor("bind", 1)) << smsc.Text() << Logs(p);
    std::vector<std::string> out = e2e::Esme(
        p, port_, {"bind:transceiver:34", "submit:4930123:4915100000:First:1", "deliver", "unbind"});
    ASSERT_EQ(out.size(), 4u) << ::testing::PrintToString(out) << smsc.Text() << Logs(p);
    first = Field(out[1], "message_id");
    ASSERT_EQ(Event(out[2]), "deliver_sm") << out[2];
    ASSERT_EQ(ReceiptedId(out[2]), first) << out[2];
    gateway.Kill();
  }
  e2e::Smsc smsc(p, smsc_port_, {"record:" + p.path("held.txt")});
  ASSERT_TRUE(smsc.up()) << smsc.Text();
  e2e::Gateway gateway(p, port_, 2);
  ASSERT_TRUE(gateway.up()) << Logs(p) << read_file(p.path("stderr"));
  std::vector<std::string> out = e2e::Esme(
      p, port_, {"bind:transceiver:34", "submit:4930123:4915100001:Second:1", "deliver", "unbind"});
  ASSERT_EQ(out.size(), 4u) << ::testing::PrintToString(out) << smsc.Text() << Logs(p);
  const std::string second = Field(out[1], "message_id");
  ASSERT_NE(second, first);
  ASSERT_EQ(Event(out[2]), "deliver_sm") << out[2];
  EXPECT_EQ(ReceiptedId(out[2]), second) << out[2] << Logs(p);
  EXPECT_NE(out[2].find("0427:07"), std::string::npos) << out[2];  // expired as UNKNOWN
  EXPECT_EQ(count_of(Logs(p), "expired on `in'"), 1) << Logs(p);
  EXPECT_TRUE(gateway.Stop());
}

// DLR_DELAY 2.5: a record that comes without a delay of its own (here one of an old dlrs.dat,
// converted at start) is stored with the configured report delay, not the default second; the
// export shows what the store holds.
TEST_F(SmppDlrRestart, NewRecordsTakeTheConfiguredDelay) {
  Product p(e2e::RelayConfig(port_, smsc_port_, "DLR_DELAY=2.5\n", kIn, kOut));
  std::ofstream(p.path("users.txt")) << "esme secret\n";
  const long now = static_cast<long>(time(nullptr));
  // id, created, expires, destination, SMSC id, the client's id, connector, route, user, flags
  std::ofstream(p.path("dlrs.dat")) << "!4711\n!" << now << "\n!" << now + 3600
                                    << "\n!4915100000\n!42\n!7\n!in\n!\n!esme\n!0\n.\n";
  {
    e2e::Gateway gateway(p, port_);
    ASSERT_TRUE(gateway.up()) << Logs(p) << read_file(p.path("stderr"));
    EXPECT_TRUE(eventually([&] { return !fs::exists(p.path("dlrs.dat")); }, 10)) << Logs(p);
    ASSERT_TRUE(gateway.Stop());
  }
  const std::string xml = e2e::ExportXml(p);
  EXPECT_EQ(count_of(xml, " <id>4711</id>\n"), 1) << xml;
  EXPECT_EQ(count_of(xml, " <delay>2.500000</delay>\n"), 1) << xml;
}

// Records of an old Tokyo Cabinet "dlr" file load when the store moves to LevelDB; each leaves
// the file with its report, and the emptied file is deleted.
TEST_F(SmppDlrRestart, OldHashFileRecordsMoveToLevelDb) {
  constexpr int kMessages = 3;
  Product p(e2e::RelayConfig(port_, smsc_port_, "BACKEND_DLR=TC\n", kIn, kOut));
  std::ofstream(p.path("users.txt")) << "esme secret\n";
  const std::string held = p.path("held.txt");
  std::set<std::string> ids;
  {
    e2e::Smsc smsc(p, smsc_port_, {"record:" + held});
    ASSERT_TRUE(smsc.up()) << smsc.Text();
    e2e::Gateway gateway(p, port_);
    ASSERT_TRUE(gateway.up()) << Logs(p) << read_file(p.path("stderr"));
    ids = SubmitWithheld(p, smsc, kMessages);
    sleep(1);
    ASSERT_TRUE(gateway.Stop());
  }
  ASSERT_TRUE(fs::exists(p.path("spool/dlr.hdb"))) << Logs(p);
  // The same product directory, now on the default backend.
  std::string cfg = read_file(p.path("server.cfg"));
  cfg.replace(cfg.find("BACKEND_DLR=TC\n"), 15, "");
  std::ofstream(p.path("server.cfg")) << cfg;

  e2e::Smsc smsc(p, smsc_port_, {"replay:" + held + ":DELIVRD"});
  ASSERT_TRUE(smsc.up()) << smsc.Text();
  e2e::Gateway gateway(p, port_, 2);
  ASSERT_TRUE(gateway.up()) << Logs(p) << read_file(p.path("stderr"));
  std::multiset<std::string> reported = Reports(p, kMessages);
  EXPECT_EQ(std::set<std::string>(reported.begin(), reported.end()), ids) << Logs(p);
  EXPECT_EQ(reported.size(), static_cast<size_t>(kMessages));
  EXPECT_TRUE(eventually([&] { return !fs::exists(p.path("spool/dlr.hdb")); }, 10)) << Logs(p);
  EXPECT_TRUE(gateway.Stop());
}

// Pending records exported with `kivd --exportxml` (part of them the report delay) and imported
// with `kivd --importxml` into an emptied store still match the SMSC's receipts.
TEST_F(SmppDlrRestart, ExportedRecordsImportedAndMatched) {
  constexpr int kMessages = 2;
  Product p(e2e::RelayConfig(port_, smsc_port_, "", kIn, kOut));
  std::ofstream(p.path("users.txt")) << "esme secret\n";
  const std::string held = p.path("held.txt");
  std::set<std::string> ids;
  {
    e2e::Smsc smsc(p, smsc_port_, {"record:" + held});
    ASSERT_TRUE(smsc.up()) << smsc.Text();
    e2e::Gateway gateway(p, port_);
    ASSERT_TRUE(gateway.up()) << Logs(p) << read_file(p.path("stderr"));
    ids = SubmitWithheld(p, smsc, kMessages);
    sleep(1);
    ASSERT_TRUE(gateway.Stop());
  }
  const std::string xml = e2e::ExportXml(p);
  EXPECT_EQ(count_of(xml, "<dlr>\n"), kMessages) << xml;
  EXPECT_EQ(count_of(xml, " <delay>1.000000</delay>\n"), kMessages) << xml;
  for (const std::string &id : ids)
    EXPECT_NE(xml.find(" <id>" + id + "</id>\n"), std::string::npos);
  ASSERT_TRUE(fs::exists(p.path("spool/leveldb/dlr")));
  fs::remove_all(p.path("spool/leveldb/dlr"));  // only the import brings the records back
  KivdRun import = kivd_in(p, p.path("work"), {"--importxml"}, 60);
  ASSERT_EQ(import.status, 0) << import.out << import.err;

  e2e::Smsc smsc(p, smsc_port_, {"replay:" + held + ":DELIVRD"});
  ASSERT_TRUE(smsc.up()) << smsc.Text();
  e2e::Gateway gateway(p, port_, 2);
  ASSERT_TRUE(gateway.up()) << Logs(p) << read_file(p.path("stderr"));
  std::multiset<std::string> reported = Reports(p, kMessages);
  EXPECT_EQ(std::set<std::string>(reported.begin(), reported.end()), ids) << Logs(p);
  EXPECT_TRUE(gateway.Stop());
}
