// Receipts that come before their message's SMSC id, and records that never get a final receipt,
// through kivd between the ESME script (bound to `in` with a user) and the SMSC script: a receipt
// sent ahead of its submit_sm_resp is held and reaches the ESME once the answer came; one that
// matches nothing is answered 0x0C after about five seconds; a dropped link drops its held
// receipts and the SMSC's resend after the next bind is matched. Records expire after DLREXPIRES
// with the expiry report the request and DLR_EXPIRES_STATUS decide, and DLRSSIZE_REJECT refuses
// a request the store has no room for.
#include <gtest/gtest.h>

#include <ctype.h>

#include <algorithm>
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
using e2e::LowerHex;

namespace {

const std::string kOut =
    "STATIC=1\nPERSISTENT_INSTANCES=1\nRETRYTIME=1\nUSERNAME=gwuser\nPASSWORD=gwpass\nMODE=TRX\n";
const std::string kIn = "INSTANCES=2\nUSERS=users.txt\n";

// The value of a TLV of an ESME deliver_sm line ("tlvs=TTTT:HEX,...").
std::string Tlv(const std::string &line, const std::string &tag) {
  const std::string all = Field(line, "tlvs");
  const size_t at = all.find(tag + ":");
  if (at == std::string::npos) return "";
  const size_t end = all.find(',', at);
  return all.substr(at + tag.size() + 1, end == std::string::npos ? std::string::npos
                                                                  : end - at - tag.size() - 1);
}

// The message_id of a submit_sm_resp line of the ESME.
std::string IdOf(const std::string &line) { return Field(line, "message_id"); }

class SmppDlrHeld : public e2e::RelayPeers {
 protected:
  std::string Config(const std::string &globals, const std::string &in_keys,
                     const std::string &out_keys = "") const {
    return e2e::RelayConfig(port_, smsc_port_, globals, kIn + in_keys, kOut + out_keys);
  }
  static void Users(const Product &p) { std::ofstream(p.path("users.txt")) << "esme secret\n"; }
};

}  // namespace

// The SMSC sends the receipt a second before its submit_sm_resp: kivd holds it, reports it once
// the answer gave the message its SMSC id, and only then answers the receipt, 0.
TEST_F(SmppDlrHeld, ReceiptBeforeItsSubmitAnswerReachesTheEsme) {
  Product p(Config("", ""));
  Users(p);
  e2e::Smsc smsc(p, smsc_port_, {"ids:000042", "receipts:DELIVRD", "early:1000"});
  ASSERT_TRUE(smsc.up()) << smsc.Text();
  e2e::Gateway gateway(p, port_);
  ASSERT_TRUE(gateway.up()) << Logs(p) << read_file(p.path("stderr"));
  ASSERT_TRUE(smsc.WaitFor("bind", 1)) << smsc.Text() << Logs(p);

  std::vector<std::string> out = e2e::Esme(
      p, port_, {"bind:transceiver:34", "submit:4930123:4915100000:early:1", "deliver", "unbind"});
  ASSERT_EQ(out.size(), 4u) << ::testing::PrintToString(out) << smsc.Text() << Logs(p);
  EXPECT_EQ(Field(out[1], "status"), "0") << out[1];
  const std::string &report = out[2];
  ASSERT_EQ(Event(report), "deliver_sm") << report;
  EXPECT_EQ(Field(report, "esm_class"), "4") << report;
  EXPECT_EQ(Tlv(report, "0427"), "02") << report;  // DELIVERED
  EXPECT_EQ(Tlv(report, "001e"), LowerHex(IdOf(out[1]) + std::string(1, '\0'))) << report;
  EXPECT_NE(Field(report, "short_message").find("id%3A" + IdOf(out[1])), std::string::npos)
      << report << " " << out[1];

  ASSERT_TRUE(smsc.WaitFor("deliver_sm_resp", 1)) << smsc.Text() << Logs(p);
  const std::string resp = smsc.Of("deliver_sm_resp")[0];
  EXPECT_EQ(Field(resp, "status"), "0") << resp;
  const std::string answered = smsc.Of("submit_resp")[0];
  EXPECT_GE(std::stol(Field(resp, "t")), std::stol(Field(answered, "t"))) << smsc.Text();
  EXPECT_TRUE(gateway.Stop());
}

// DLRMINMATCHLENGTH 4 on `out`: a stray receipt for 777 about another destination
// (4915100000000) is held; the ESME's message to 4930999 then gets the SMSC id 777. The held
// receipt is not reported on it: the first report the ESME gets is its message's own receipt,
// UNDELIV; the stray one is answered 0x0C after its wait.
TEST_F(SmppDlrHeld, HeldReceiptForAnotherDestinationIsNotReported) {
  Product p(Config("", "", "DLRMINMATCHLENGTH=4\n"));
  Users(p);
  e2e::Smsc smsc(p, smsc_port_, {"stray:777", "ids:777", "receipts:UNDELIV"});
  ASSERT_TRUE(smsc.up()) << smsc.Text();
  e2e::Gateway gateway(p, port_);
  ASSERT_TRUE(gateway.up()) << Logs(p) << read_file(p.path("stderr"));
  ASSERT_TRUE(smsc.WaitFor("stray", 1)) << smsc.Text() << Logs(p);

  std::vector<std::string> out = e2e::Esme(
      p, port_, {"bind:transceiver:34", "submit:4930123:4930999:own:1", "deliver", "unbind"});
  ASSERT_EQ(out.size(), 4u) << ::testing::PrintToString(out) << smsc.Text() << Logs(p);
  ASSERT_EQ(Event(out[2]), "deliver_sm") << out[2];
  EXPECT_EQ(Tlv(out[2], "0427"), "05") << out[2] << smsc.Text();  // UNDELIVERABLE, not DELIVERED
  EXPECT_NE(Field(out[2], "short_message").find("stat%3AUNDELIV"), std::string::npos) << out[2];
  ASSERT_TRUE(smsc.WaitFor("deliver_sm_resp", 2, 30)) << smsc.Text() << Logs(p);
  std::vector<std::string> statuses;
  for (const std::string &resp : smsc.Of("deliver_sm_resp"))
    statuses.push_back(Field(resp, "status"));
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<std::string>{"0", "12"})) << smsc.Text();
  EXPECT_TRUE(gateway.Stop());
}

// A receipt for an id no message has is held, then answered 0x0C after about five seconds.
TEST_F(SmppDlrHeld, ReceiptMatchingNothingIsAnsweredUnknownAfterFiveSeconds) {
  Product p(Config("", ""));
  Users(p);
  e2e::Smsc smsc(p, smsc_port_, {"stray:777"});
  ASSERT_TRUE(smsc.up()) << smsc.Text();
  e2e::Gateway gateway(p, port_);
  ASSERT_TRUE(gateway.up()) << Logs(p) << read_file(p.path("stderr"));
  ASSERT_TRUE(smsc.WaitFor("bind", 1)) << smsc.Text() << Logs(p);
  ASSERT_TRUE(smsc.WaitFor("deliver_sm_resp", 1, 30)) << smsc.Text() << Logs(p);
  const std::string resp = smsc.Of("deliver_sm_resp")[0];
  EXPECT_EQ(Field(resp, "status"), "12") << resp;
  const long bound_at = std::stol(Field(smsc.Of("stray")[0], "t"));
  const long after = std::stol(Field(resp, "t")) - bound_at;
  EXPECT_GE(after, 4500) << smsc.Text();
  EXPECT_LE(after, 12000) << smsc.Text();
  EXPECT_TRUE(gateway.Stop());
}

// The link drops while a receipt is held: the receipt is dropped unanswered; after the next bind
// kivd sends the submit again, the SMSC answers it with the same id and sends the receipt again,
// which is matched and reaches the ESME once.
TEST_F(SmppDlrHeld, DisconnectDropsHeldReceiptsAndTheResendIsMatched) {
  Product p(Config("", ""));
  Users(p);
  e2e::Smsc smsc(p, smsc_port_, {"ids:5005", "receipts:DELIVRD", "early:500", "earlydrop"});
  ASSERT_TRUE(smsc.up()) << smsc.Text();
  e2e::Gateway gateway(p, port_);
  ASSERT_TRUE(gateway.up()) << Logs(p) << read_file(p.path("stderr"));
  ASSERT_TRUE(smsc.WaitFor("bind", 1)) << smsc.Text() << Logs(p);

  std::vector<std::string> out =
      e2e::Esme(p, port_,
                {"bind:transceiver:34", "submit:4930123:4915100000:again:1", "deliver",
                 "quiet:3000", "unbind"});
  ASSERT_EQ(out.size(), 5u) << ::testing::PrintToString(out) << smsc.Text() << Logs(p);
  ASSERT_EQ(Event(out[2]), "deliver_sm") << out[2];
  EXPECT_EQ(Tlv(out[2], "0427"), "02") << out[2];
  EXPECT_EQ(out[3], "quiet delivered=0");  // reported once

  ASSERT_TRUE(smsc.WaitFor("submit", 2)) << smsc.Text() << Logs(p);
  ASSERT_TRUE(smsc.WaitFor("deliver_sm_resp", 1)) << smsc.Text() << Logs(p);
  const std::vector<std::string> resps = smsc.Of("deliver_sm_resp");
  ASSERT_EQ(resps.size(), 1u) << smsc.Text();  // the first connection's receipt never answered
  EXPECT_EQ(Field(resps[0], "conn"), "2") << resps[0];
  EXPECT_EQ(Field(resps[0], "status"), "0") << resps[0];
  EXPECT_TRUE(gateway.Stop());
}

// DLREXPIRES 2: with no receipt from the SMSC the ESME gets the expiry report, UNKNOWN by
// default and EXPIRED with DLR_EXPIRES_STATUS 5; a request without expiry reports (0x20, forced
// on `in`), a request for successes only and the silent record of a message that asked for no
// report (FORCE_DLR_OUT on `out`) get none.
TEST_F(SmppDlrHeld, ExpiryReportAfterDlrExpires) {
  struct Case {
    const char *globals, *in_keys, *out_keys;
    int registered_delivery;
    const char *state;   // message_state of the report; "" none
    const char *logged;  // the store's log of the expiry
  } const cases[] = {
      {"", "DLREXPIRES=2\n", "", 1, "07", "expired on `in', status 11"},
      {"DLR_EXPIRES_STATUS=5\n", "DLREXPIRES=2\n", "", 1, "03", "expired on `in', status 5"},
      {"", "DLREXPIRES=2\nFORCE_DLR_IN=33\n", "", 1, "", "no expiry report requested"},
      {"", "DLREXPIRES=2\n", "", 3, "", "expired on `in', status 11"},
      {"", "", "DLREXPIRES=2\nFORCE_DLR_OUT=1\n", 0, "", "expired on `out', status 11"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.globals) + c.in_keys + c.out_keys + " rd " +
                 std::to_string(c.registered_delivery));
    Product p(Config(std::string("DLR_LOGLEVEL=DEBUG\n") + c.globals, c.in_keys, c.out_keys));
    Users(p);
    e2e::Smsc smsc(p, smsc_port_, {});
    ASSERT_TRUE(smsc.up()) << smsc.Text();
    e2e::Gateway gateway(p, port_);
    ASSERT_TRUE(gateway.up()) << Logs(p) << read_file(p.path("stderr"));
    ASSERT_TRUE(smsc.WaitFor("bind", 1)) << smsc.Text() << Logs(p);
    const std::string submit =
        "submit:4930123:4915100000:expiring:" + std::to_string(c.registered_delivery);
    std::vector<std::string> steps = {"bind:transceiver:34", submit};
    if (*c.state != '\0')
      steps.push_back("deliver");
    else
      steps.push_back("quiet:6000");
    steps.push_back("unbind");
    std::vector<std::string> out = e2e::Esme(p, port_, steps);
    ASSERT_EQ(out.size(), 4u) << ::testing::PrintToString(out) << smsc.Text() << Logs(p);
    EXPECT_EQ(Field(out[1], "status"), "0") << out[1];
    if (*c.state != '\0') {
      ASSERT_EQ(Event(out[2]), "deliver_sm") << out[2];
      EXPECT_EQ(Tlv(out[2], "0427"), c.state) << out[2];
      EXPECT_NE(Field(out[2], "short_message").find("id%3A" + IdOf(out[1])), std::string::npos)
          << out[2];
    } else {
      EXPECT_EQ(out[2], "quiet delivered=0");
    }
    EXPECT_NE(Logs(p).find(c.logged), std::string::npos) << Logs(p);
    EXPECT_TRUE(gateway.Stop());
  }
}

// DLRSSIZE_REJECT 2: with two records pending, a third request is refused with the answer of a
// refused message (0x14); a message without a request still passes.
TEST_F(SmppDlrHeld, StoreFullRefusesANewRequest) {
  Product p(Config("DLRSSIZE_REJECT=2\n", ""));
  Users(p);
  e2e::Smsc smsc(p, smsc_port_, {});
  ASSERT_TRUE(smsc.up()) << smsc.Text();
  e2e::Gateway gateway(p, port_);
  ASSERT_TRUE(gateway.up()) << Logs(p) << read_file(p.path("stderr"));
  ASSERT_TRUE(smsc.WaitFor("bind", 1)) << smsc.Text() << Logs(p);
  std::vector<std::string> out = e2e::Esme(
      p, port_,
      {"bind:transceiver:34", "submit:4930123:4915100000:one:1",
       "submit:4930123:4915100001:two:1", "submit:4930123:4915100002:three:1",
       "submit:4930123:4915100003:plain:0", "unbind"});
  ASSERT_EQ(out.size(), 6u) << ::testing::PrintToString(out) << Logs(p);
  EXPECT_EQ(Field(out[1], "status"), "0") << out[1];
  EXPECT_EQ(Field(out[2], "status"), "0") << out[2];
  EXPECT_EQ(Field(out[3], "status"), "20") << out[3];
  EXPECT_EQ(Field(out[4], "status"), "0") << out[4];
  EXPECT_TRUE(gateway.Stop());
}
