// SMPP server sessions through the real instance threads, with and without the state machine: a
// client on a loopback socket writes raw PDUs to an incoming connector (no users) whose ROUTE
// names an outgoing one, and reads what the gateway answers. Framing and decoding faults, the
// bind rules, requests in the wrong state, and the answers of a bound session.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/thread/deadline.h"
#include "connector/core/core.h"
#include "message/ozm.h"
#include "policy/accesstype.h"
#include "services/dlr_held.h"
#include "tests/support/accessuser_fixture.h"
#include "tests/connector/session_fixture.h"
#include "tests/connector/session_peer.h"
#include "tests/protocol/smpp/smpp_pdu.h"
#include "tests/protocol/smpp/smpp_peers.h"

namespace {

using session::WaitUntil;
using namespace smpppeer;
using Client = smpppeer::EsmeClient;
using Reply = smpppeer::Got;

constexpr uint32_t kGenericNack = 0x80000000u;

Pdu Bind(uint32_t id, uint32_t trn, int version = 0x34) {
  Pdu p(id, trn);
  p.str("esme").str("secret").str("").oct(version).oct(0).oct(0).str("");
  return p;
}
std::string Enquire(uint32_t trn) { return Pdu(kEnquireLink, trn).bytes(); }

// The fields of a deliver_sm body the receipt checks look at, and where its TLVs begin.
struct DeliverSm {
  std::string source, dest, text;
  int esm_class = -1, registered_delivery = -1;
  size_t tlvs = 0;
};
DeliverSm ReadDeliverSm(const std::string &body) {
  DeliverSm d;
  size_t at = 0;
  auto cstr = [&] {
    const size_t end = body.find('\0', at);
    std::string v = body.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? body.size() : end + 1;
    return v;
  };
  auto octet = [&] { return at < body.size() ? static_cast<uint8_t>(body[at++]) : -1; };
  cstr();  // service_type
  at += 2;
  d.source = cstr();
  at += 2;
  d.dest = cstr();
  d.esm_class = octet();
  at += 2;  // protocol_id, priority_flag
  cstr();
  cstr();
  d.registered_delivery = octet();
  at += 3;  // replace_if_present_flag, data_coding, sm_default_msg_id
  const int length = octet();
  if (length > 0) d.text = body.substr(at, static_cast<size_t>(length));
  d.tlvs = at + (length > 0 ? static_cast<size_t>(length) : 0);
  return d;
}

// The TLVs of a body from at on: tag -> value.
std::vector<std::pair<int, std::string>> Tlvs(const std::string &body, size_t at) {
  std::vector<std::pair<int, std::string>> out;
  while (at + 4 <= body.size()) {
    const int tag = static_cast<uint8_t>(body[at]) << 8 | static_cast<uint8_t>(body[at + 1]);
    const size_t len = static_cast<uint8_t>(body[at + 2]) << 8 | static_cast<uint8_t>(body[at + 3]);
    out.emplace_back(tag, body.substr(at + 4, len));
    at += 4 + len;
  }
  return out;
}

class SmppSession : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    port_ = session::FreePorts(2);
    ASSERT_GT(port_, 1024);
  }
  // The incoming connector "in" with extra keys, routing to the outgoing "out" (nobody listens
  // there: what is routed waits in its queue).
  void Run(const std::string &extra = "") {
    ASSERT_EQ(CreateSessions("CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nCSM=@CSM@\n"
                             "INSTANCES=1\nADDRESS=127.0.0.1:" +
                             std::to_string(port_) + "\nROUTE=out\n" + extra +
                             ">\nCONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nCSM=@CSM@\n"
                             "ADDRESS=127.0.0.1:" +
                             std::to_string(port_ + 1) + "\nRETRYTIME=60\n>\n"),
              0);
    StartThreads();
  }
  // A client bound as transceiver (or as the id says).
  std::unique_ptr<Client> Bound(uint32_t bind = kBindTransceiver) {
    auto client = std::make_unique<Client>(port_);
    EXPECT_TRUE(client->ok());
    EXPECT_TRUE(client->Send(Bind(bind, 1).bytes()));
    Reply r;
    EXPECT_TRUE(client->Read(&r)) << AllLogs();
    EXPECT_EQ(r.id, bind | kResp);
    EXPECT_EQ(r.status, 0u);
    return client;
  }
  // Write one PDU and read the answer; false when none came.
  static bool Ask(Client *c, const std::string &pdu, Reply *r) { return c->Send(pdu) && c->Read(r); }
  // The link answers an enquire_link with status 0.
  static void ExpectAlive(Client *c, uint32_t trn) {
    Reply r;
    ASSERT_TRUE(Ask(c, Enquire(trn), &r)) << "the link is gone";
    EXPECT_EQ(r.id, kEnquireLink | kResp);
    EXPECT_EQ(r.trn, trn);
    EXPECT_EQ(r.status, 0u);
  }

  int port_ = 0;
};

// command_length out of range: GENERIC_NACK 0x02 with the request's sequence number, then the
// link closes (nothing after the header is read as a PDU).
TEST_P(SmppSession, CommandLengthOutOfRangeIsNackedThenClosed) {
  Run();
  for (uint32_t length : {12u, 100017u, 0x01000000u}) {
    SCOPED_TRACE(length);
    Client client(port_);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.Send(Pdu(kSubmitSm, 77).length(length).raw(std::string(40, 'x')).bytes()));
    Reply r;
    ASSERT_TRUE(client.Read(&r)) << AllLogs();
    EXPECT_EQ(r.id, kGenericNack);
    EXPECT_EQ(r.status, 0x02u);
    EXPECT_EQ(r.trn, 77u);
    EXPECT_TRUE(client.ClosedWithin(4000)) << "the link stays after a framing error";
  }
}

// Unknown and unsupported requests below 0x200 are refused, the link stays; from 0x200 on the
// stream is out of sync and closes without answer.
TEST_P(SmppSession, UnknownRequestsAreNackedOutOfSyncCloses) {
  Run();
  auto client = Bound();
  for (uint32_t id : {0x99u, 0x0Bu /* outbind */, 0x21u /* submit_multi */}) {
    SCOPED_TRACE(id);
    Reply r;
    ASSERT_TRUE(Ask(client.get(), Pdu(id, 40 + id).str("x").bytes(), &r));
    EXPECT_EQ(r.id, kGenericNack);
    EXPECT_EQ(r.status, 0x03u);
    EXPECT_EQ(r.trn, 40 + id);
  }
  ExpectAlive(client.get(), 9);
  ASSERT_TRUE(client->Send(Pdu(0x1000, 10).bytes()));
  EXPECT_TRUE(client->ClosedWithin(4000)) << "an out-of-sync header keeps the link";
}

// Bodies that do not decode: a TLV running past the body is dropped and the submit taken; an
// sm_length past the body is refused 0x01 with the link kept.
TEST_P(SmppSession, UndecodableBodiesAreAnsweredAndTheLinkStays) {
  Run();
  auto client = Bound();
  Reply r;
  ASSERT_TRUE(Ask(client.get(), SubmitSm(20, "hello").tlv_len(0x0204, 9, "\x00").bytes(), &r));
  EXPECT_EQ(r.id, kSubmitSm | kResp);
  EXPECT_EQ(r.status, 0u) << AllLogs();
  EXPECT_GT(r.body.size(), 1u) << "no message_id";

  Pdu cut(kSubmitSm, 21);
  cut.str("").oct(1).oct(1).str("4670001").oct(1).oct(1).str("4670002");
  cut.oct(0).oct(0).oct(0).str("").str("").oct(1).oct(0).oct(0).oct(0).oct(50).raw("short");
  ASSERT_TRUE(Ask(client.get(), cut.bytes(), &r));
  EXPECT_EQ(r.id, kSubmitSm | kResp);
  EXPECT_EQ(r.status, 0x01u);
  EXPECT_EQ(r.trn, 21u);
  ExpectAlive(client.get(), 22);
}

// Before a bind: no message PDU and no enquire_link is taken (the session is not bound although
// the connector has no users); a second bind is refused and the session stays bound.
TEST_P(SmppSession, BoundOnlyByABindAnsweredZero) {
  Run();
  Client client(port_);
  ASSERT_TRUE(client.ok());
  Reply r;
  ASSERT_TRUE(Ask(&client, SubmitSm(2, "early").bytes(), &r)) << AllLogs();
  EXPECT_EQ(r.id, kSubmitSm | kResp);
  EXPECT_EQ(r.status, 0x04u);
  ASSERT_TRUE(Ask(&client, Enquire(3), &r));
  EXPECT_EQ(r.id, kEnquireLink | kResp);
  EXPECT_EQ(r.status, 0x04u);
  EXPECT_EQ(Queued("out"), 0);

  ASSERT_TRUE(Ask(&client, Bind(kBindTransmitter, 4).bytes(), &r));
  EXPECT_EQ(r.status, 0u);
  ASSERT_TRUE(Ask(&client, Bind(kBindTransmitter, 5).bytes(), &r));
  EXPECT_EQ(r.id, kBindTransmitter | kResp);
  EXPECT_EQ(r.status, 0x05u);
  ASSERT_TRUE(Ask(&client, SubmitSm(6, "now").bytes(), &r));
  EXPECT_EQ(r.status, 0u) << "a refused second bind unbound the session";
  EXPECT_TRUE(WaitUntil([] { return Queued("out") == 1; }, 3000));
}

// The bind response: system_id, and sc_interface_version 0x34 only for a client above 3.3;
// INTERFACEVERSION caps the version a client may bind with.
TEST_P(SmppSession, BindVersionsAndTheirResponses) {
  struct Case {
    const char *extra;
    int version;
    uint32_t status;
    bool tlv;  // TLV 0x0210 = 0x34 in the response
  } const cases[] = {
      {"", 0x34, 0, true},
      {"", 0x33, 0, false},
      {"", 0x50, 0, true},
      {"INTERFACEVERSION=34\n", 0x50, 0x0D, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(std::string(k.extra) + std::to_string(k.version));
    Run(std::string("SYSTEM_ID=kivgw\n") + k.extra);
    Client client(port_);
    ASSERT_TRUE(client.ok());
    Reply r;
    ASSERT_TRUE(Ask(&client, Bind(kBindTransceiver, 1, k.version).bytes(), &r)) << AllLogs();
    EXPECT_EQ(r.id, kBindTransceiver | kResp);
    EXPECT_EQ(r.status, k.status);
    if (k.status == 0) {
      ASSERT_GE(r.body.size(), 6u);
      EXPECT_EQ(r.body.substr(0, 6), std::string("kivgw\0", 6));
      const auto tlvs = Tlvs(r.body, 6);
      EXPECT_EQ(!tlvs.empty() && tlvs[0].first == 0x0210 && tlvs[0].second == "\x34", k.tlv);
      EXPECT_EQ(tlvs.size(), k.tlv ? 1u : 0u);
    } else {
      EXPECT_TRUE(r.body.empty());
    }
    Stop();
    connectors_free();
    conf_keep_ = nullptr;
  }
}

// What a bound session answers: a receiver may not submit; alert_notification has no answer;
// query_sm ids; cancel_sm without any key; unbind ends the session.
TEST_P(SmppSession, RequestsOfABoundSession) {
  Run();
  {
    auto receiver = Bound(kBindReceiver);
    Reply r;
    ASSERT_TRUE(Ask(receiver.get(), SubmitSm(2, "x").bytes(), &r));
    EXPECT_EQ(r.status, 0x04u);
  }
  auto client = Bound();
  ASSERT_TRUE(client->Send(Pdu(0x102, 3).oct(1).oct(1).str("467").oct(1).oct(1).str("468").bytes()));
  ASSERT_TRUE(client->Send(Enquire(4)));
  Reply r;
  ASSERT_TRUE(client->Read(&r));
  EXPECT_EQ(r.id, kEnquireLink | kResp) << "alert_notification was answered";

  struct Query {
    const char *id;
    uint32_t status;
  } const queries[] = {{"abc", 0x0C}, {"0", 0x0C}, {"", 0x0C}, {"12345", 0}};
  for (const Query &q : queries) {
    SCOPED_TRACE(q.id);
    ASSERT_TRUE(Ask(client.get(), Pdu(0x3, 5).str(q.id).oct(1).oct(1).str("").bytes(), &r));
    EXPECT_EQ(r.id, 0x3 | kResp);
    EXPECT_EQ(r.status, q.status);
    if (q.status == 0) {
      // message_id as asked, empty final_date, message_state 7 (unknown), error_code 0.
      EXPECT_EQ(r.body, std::string(q.id) + std::string("\0\0\x07\0", 4));
    }
  }
  ASSERT_TRUE(Ask(client.get(),
                  Pdu(0x8, 6).str("").str("").oct(0).oct(0).str("").oct(0).oct(0).str("").bytes(),
                  &r));
  EXPECT_EQ(r.id, 0x8 | kResp);
  EXPECT_EQ(r.status, 0x11u);

  ASSERT_TRUE(Ask(client.get(), Pdu(kUnbind, 7).bytes(), &r));
  EXPECT_EQ(r.id, kUnbind | kResp);
  EXPECT_EQ(r.trn, 7u);
  EXPECT_TRUE(client->ClosedWithin(5000)) << "the session stays after unbind";
}

// A bind response read on an incoming connector is logged as invalid and not matched to any
// request; the link is given up as a failed login.
TEST_P(SmppSession, BindResponseFromAClientIsInvalid) {
  Run();
  auto client = Bound();
  ASSERT_TRUE(client->Send(Pdu(kBindTransmitter | kResp, 1).str("esme").bytes()));
  EXPECT_TRUE(WaitUntil(
      [&] { return AllLogs().find("Invalid bind response from IP 127.0.0.1.") != std::string::npos; },
      3000))
      << AllLogs();
  EXPECT_EQ(CountOf(AllLogs(), "connector_handle_response"), 0) << AllLogs();
}

// A report entry queued on the incoming connector reaches the bound client as a receipt
// deliver_sm: esm_class 0x04, registered_delivery 0, the receipt text with the client's id, the
// dates and the status word, receipted_message_id with its NUL and message_state 2 (5 when the
// message failed). The instance is given the access user that a checked login gives it.
TEST_P(SmppSession, ReportEntryReachesTheBoundClientAsAReceipt) {
  Run();
  auto client = Bound();
  connectorchild_t *cc = Child("in", 0);
  ASSERT_NE(cc, nullptr);
  accessuser_t *au = test_accessuser("esme");
  mutex_lock(&cc->userlock);
  cc->au = au;
  mutex_unlock(&cc->userlock);

  const time_t submitted = 1797516300, done = 1797516600;
  auto local = [](time_t t) {
    char buf[16];
    struct tm tm;
    localtime_r(&t, &tm);
    strftime(buf, sizeof buf, "%y%m%d%H%M", &tm);
    return std::string(buf);
  };
  struct Case {
    const char *id;
    int status;
    const char *stat, *state;
  } const cases[] = {{"AB12", OZM_STATUS_DELIVERED, "DELIVRD", "\x02"},
                     {"AB13", OZM_STATUS_FAILED, "UNDELIV", "\x05"}};
  uint32_t trn = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.stat);
    QE *qe = qe_create();
    qe_option_addint(qe, OZM_KEY_MSGTYPE, OZM_MSGTYPE_DLR);
    // The addresses of the message reported on; the receipt goes the other way.
    qe_option_add(qe, OZM_KEY_SOURCEADDR, "4930123");
    qe_option_add(qe, OZM_KEY_DESTADDR, "4915100000");
    qe_option_add(qe, OZM_KEY_MESSAGEIDIN, c.id);
    qe_option_addint(qe, OZM_KEY_STATUS, c.status);
    qe_option_addtime(qe, OZM_KEY_SUBMITTS, submitted);
    qe_option_addtime(qe, OZM_KEY_DONETS, done);
    ASSERT_EQ(qe_db_getid(qe), 0);
    ASSERT_EQ(connector_add_to_user(Conn("in"), qe, 1, 1), 0);

    Reply r;
    ASSERT_TRUE(client->Read(&r, 5000)) << AllLogs();
    ASSERT_EQ(r.id, kDeliverSm);
    ASSERT_GT(r.trn, trn);
    trn = r.trn;
    ASSERT_TRUE(client->Send(Pdu(kDeliverSm | kResp, r.trn).str("").bytes()));
    const DeliverSm d = ReadDeliverSm(r.body);
    EXPECT_EQ(d.esm_class, 0x04);
    EXPECT_EQ(d.registered_delivery, 0);
    EXPECT_EQ(d.source, "4915100000");
    EXPECT_EQ(d.dest, "4930123");
    EXPECT_EQ(d.text, std::string("id:") + c.id + " sub:001 dlvrd:001 submit date:" +
                          local(submitted) + " done date:" + local(done) + " stat:" + c.stat +
                          " err:000 text:");
    std::map<int, std::string> tlvs;
    for (const auto &[tag, value] : Tlvs(r.body, d.tlvs)) tlvs[tag] = value;
    EXPECT_EQ(tlvs[0x001E], std::string(c.id) + std::string(1, '\0'));
    EXPECT_EQ(tlvs[0x0427], c.state);
  }
  EXPECT_TRUE(WaitUntil([] { return Queued("in") == 0; }, 3000));
  Stop();
  mutex_lock(&cc->userlock);
  cc->au = nullptr;
  mutex_unlock(&cc->userlock);
  accessuser_free(au);
}

// cancel_sm addresses are read as those of a delete request: a destination the connector does
// not accept is refused with 0x0B; an accepted one is cancelled.
TEST_P(SmppSession, CancelAddressesFollowTheConnectorsRules) {
  Run("VALID_DESTADDR_IN=49[0-9]*\n");
  auto client = Bound();
  struct Cancel {
    const char *dest;
    uint32_t status;
  } const cancels[] = {{"3161234", 0x0B}, {"4912345", 0}};
  uint32_t seq = 10;
  for (const Cancel &c : cancels) {
    SCOPED_TRACE(c.dest);
    Reply r;
    ASSERT_TRUE(Ask(client.get(),
                    Pdu(0x8, seq++).str("").str("7").oct(1).oct(1).str("4670").oct(1).oct(1)
                        .str(c.dest).bytes(),
                    &r));
    EXPECT_EQ(r.id, 0x8 | kResp);
    EXPECT_EQ(r.status, c.status);
  }
}

// The message_id of an accepted submit: upper-case hexadecimal on HEXID connectors.
TEST_P(SmppSession, MessageIdsInTheConnectorsForm) {
  for (bool hex : {false, true}) {
    SCOPED_TRACE(hex);
    Run(hex ? "HEXID=1\n" : "");
    auto client = Bound();
    Reply r;
    ASSERT_TRUE(Ask(client.get(), SubmitSm(2, "hello").bytes(), &r));
    ASSERT_EQ(r.status, 0u) << AllLogs();
    ASSERT_FALSE(r.body.empty());
    const std::string id = r.body.substr(0, r.body.find('\0'));
    ASSERT_FALSE(id.empty());
    const char *allowed = hex ? "0123456789ABCDEF" : "0123456789";
    EXPECT_EQ(id.find_first_not_of(allowed), std::string::npos) << id;
    client.reset();
    Stop();
    connectors_free();
    conf_keep_ = nullptr;
  }
}

// ESMCLASS_CLEARMASK clears the receipt bit before the dispatch: the deliver_sm is an ordinary
// message then.
TEST_P(SmppSession, ClearMaskTurnsAReceiptIntoAMessage) {
  Run("ESMCLASS_CLEARMASK=4\n");
  auto client = Bound();
  Pdu p(kDeliverSm, 2);
  p.str("").oct(1).oct(1).str("4670001").oct(1).oct(1).str("4670002");
  p.oct(0x04).oct(0).oct(0).str("").str("").oct(0).oct(0).oct(0).oct(0).oct(2).raw("hi");
  Reply r;
  ASSERT_TRUE(Ask(client.get(), p.bytes(), &r));
  EXPECT_EQ(r.id, kDeliverSm | kResp);
  EXPECT_EQ(r.status, 0u) << AllLogs();
  EXPECT_TRUE(WaitUntil([] { return Queued("out") == 1; }, 3000));
}

// A receipt from a client is refused with 0x43 unless the connector has ALLOW_INJECT_DLR; then it
// is taken and matched by the delivery-report store, not queued as a message. Matching nothing,
// it is held and answered 0x0C once the hold is over.
static time_t held_secs = 0;  // the held receipts' clock, moved past their hold

TEST_P(SmppSession, ReceiptsFromClientsOnlyWithAllowInjectDlr) {
  for (const char *keys : {"", "ALLOW_INJECT_DLR=1\n"}) {
    SCOPED_TRACE(keys);
    Run(std::string("DLR_LOGLEVEL=DEBUG2\n") + keys);
    auto client = Bound();
    Pdu p(kDeliverSm, 2);
    p.str("").oct(1).oct(1).str("4670001").oct(1).oct(1).str("4670002");
    p.oct(0x04).oct(0).oct(0).str("").str("").oct(0).oct(0).oct(0).oct(0);
    const std::string text = "id:77 done date:2612171410 stat:DELIVRD";
    p.oct(static_cast<int>(text.size())).raw(text);
    Reply r;
    ASSERT_TRUE(client->Send(p.bytes()));
    if (*keys != 0) {
      ASSERT_TRUE(WaitUntil([] { return dlr_held_count() == 1; }, 3000)) << AllLogs();
      held_secs = get_timing_secs(nullptr) + 5;
      dlr_held_set_clock([](struct timespec *) { return held_secs; });
      dlr_trim_unmatched();
      dlr_held_set_clock(nullptr);
    }
    ASSERT_TRUE(client->Read(&r));
    EXPECT_EQ(r.id, kDeliverSm | kResp);
    EXPECT_EQ(r.status, *keys == 0 ? 0x43u : 0x0Cu) << AllLogs();
    // The store searched its records for the receipt's id (and found none).
    EXPECT_EQ(AllLogs().find("keyword `77' not found") != std::string::npos, *keys != 0);
    EXPECT_EQ(Queued("out"), 0);
    client.reset();
    Stop();
    connectors_free();
    conf_keep_ = nullptr;
  }
}

// A PDU written in three pieces with pauses between them is read whole.
TEST_P(SmppSession, PduInPiecesIsReadWhole) {
  Run();
  Client client(port_);
  ASSERT_TRUE(client.ok());
  const std::string bind = Bind(kBindTransceiver, 31).bytes();
  for (auto [from, to] : {std::pair<size_t, size_t>{0, 7}, {7, 20}, {20, bind.size()}}) {
    ASSERT_TRUE(client.Send(bind.substr(from, to - from)));
    if (to < bind.size()) {
      EXPECT_TRUE(client.Silent(150)) << "answered before the PDU was whole";
    }
  }
  Reply r;
  ASSERT_TRUE(client.Read(&r));
  EXPECT_EQ(r.id, kBindTransceiver | kResp);
  EXPECT_EQ(r.trn, 31u);
  EXPECT_EQ(r.status, 0u);
}

// A window of submits written at once is answered whole while the session reads on: each
// submit_sm_resp 0 once, with its own sequence number and its own message id, and every answer
// before the unbind_resp that follows them; every message is queued.
TEST_P(SmppSession, WindowOfSubmitsIsAnsweredWholeBeforeTheUnbind) {
  Run();
  auto client = Bound();
  constexpr uint32_t kWindow = 64;
  std::string burst;
  for (uint32_t i = 0; i < kWindow; i++) burst += SubmitSm(100 + i, "w" + std::to_string(i)).bytes();
  burst += Pdu(kUnbind, 999).bytes();
  ASSERT_TRUE(client->Send(burst));
  std::set<uint32_t> trns;
  std::set<std::string> ids;
  for (uint32_t i = 0; i < kWindow; i++) {
    Reply r;
    ASSERT_TRUE(client->Read(&r)) << "answer " << i << " missing\n" << AllLogs();
    ASSERT_EQ(r.id, kSubmitSm | kResp) << "answer " << i;
    EXPECT_EQ(r.status, 0u);
    trns.insert(r.trn);
    ids.insert(r.body.substr(0, r.body.find('\0')));
  }
  EXPECT_EQ(trns.size(), kWindow);
  EXPECT_EQ(*trns.begin(), 100u);
  EXPECT_EQ(*trns.rbegin(), 100u + kWindow - 1);
  EXPECT_EQ(ids.size(), kWindow);
  EXPECT_EQ(ids.count(""), 0u);
  Reply r;
  ASSERT_TRUE(client->Read(&r));
  EXPECT_EQ(r.id, kUnbind | kResp);
  EXPECT_EQ(r.trn, 999u);
  EXPECT_TRUE(WaitUntil([] { return Queued("out") == static_cast<int>(kWindow); }, 3000));
}

SESSION_MODELS(SmppSession);

}  // namespace
