// SMPP client sessions through the real instance threads: an outgoing connector binds to an SMSC
// on a loopback socket (the test SMSC peer, which answers binds, submits, enquire_links and
// unbinds, and records every PDU it reads), sends its queued messages and unbinds at stop.
// The bind by MODE and INTERFACEVERSION, submit_sm and its answer, the hold after queue-full and
// throttled answers, keep-alive, the unbind, and the ids and operations chosen on the way.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/vbuftype.h"
#include "connector/core/core.h"
#include "message/ozm.h"
#include "protocol/smpp/smpp.h"
#include "tests/connector/session_fixture.h"
#include "tests/connector/session_peer.h"
#include "tests/protocol/smpp/smpp_pdu.h"
#include "tests/protocol/smpp/smpp_peers.h"

namespace {

using session::WaitUntil;
using namespace smpppeer;

// The NUL-terminated fields of a body from at on, as many as asked (octets are skipped by the
// caller's reading of the result).
std::string CString(const std::string &body, size_t *at) {
  const size_t end = body.find('\0', *at);
  std::string s = body.substr(*at, end == std::string::npos ? std::string::npos : end - *at);
  *at = end == std::string::npos ? body.size() : end + 1;
  return s;
}

class SmppClient : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    port_ = session::FreePort();
    ASSERT_GT(port_, 1024);
  }
  void TearDown() override {
    Stop();
    SessionTest::TearDown();
  }
  // The outgoing connector "out" toward the SMSC with extra keys (one instance, always
  // connected), its threads started.
  void Run(const std::string &extra = "") {
    ASSERT_EQ(CreateSessions("CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nCSM=@CSM@\n"
                             "INSTANCES=1\nADDRESS=127.0.0.1:" +
                             std::to_string(port_) +
                             "\nRETRYTIME=1\nSTATIC=1\nPERSISTENT_INSTANCES=1\nUSERNAME=gwuser\nPASSWORD=gwpass\n" + extra + ">\n"),
              0);
    StartThreads();
  }
  void Reset() {
    Stop();
    connectors_free();
    conf_keep_ = nullptr;
  }
  int port_ = 0;
};

// The bind by MODE and INTERFACEVERSION, with the connector's credentials, SYSTEMTYPE, version
// octet and AUTHTON/AUTHNPI/ADDRESSRANGE.
TEST_P(SmppClient, BindFollowsModeAndVersion) {
  struct Case {
    const char *keys;
    uint32_t bind;
    int version;
  } const cases[] = {
      {"MODE=TRX\nINTERFACEVERSION=33\n", kBindTransmitter, 0x33},
      {"MODE=TRX\nINTERFACEVERSION=34\n", kBindTransceiver, 0x34},
      {"", kBindTransceiver, 0x34},
      {"MODE=RX\nINTERFACEVERSION=33\n", kBindReceiver, 0x33},
      {"MODE=RX\nINTERFACEVERSION=34\n", kBindReceiver, 0x34},
      {"MODE=TX\nINTERFACEVERSION=50\n", kBindTransmitter, 0x50},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.keys);
    SmscPeer smsc(port_);
    ASSERT_TRUE(smsc.ok());
    Run(std::string(k.keys) + "SYSTEMTYPE=vma\nAUTHTON=5\nAUTHNPI=9\nADDRESSRANGE=46.*\n");
    ASSERT_TRUE(smsc.WaitFor(k.bind, 1, 5000)) << AllLogs();
    const Got bind = smsc.Of(k.bind)[0];
    size_t at = 0;
    EXPECT_EQ(CString(bind.body, &at), "gwuser");
    EXPECT_EQ(CString(bind.body, &at), "gwpass");
    EXPECT_EQ(CString(bind.body, &at), "vma");
    ASSERT_LE(at + 3, bind.body.size());
    EXPECT_EQ(static_cast<uint8_t>(bind.body[at]), k.version);
    EXPECT_EQ(bind.body[at + 1], 5);
    EXPECT_EQ(bind.body[at + 2], 9);
    at += 3;
    EXPECT_EQ(CString(bind.body, &at), "46.*");
    EXPECT_TRUE(WaitUntil([] { return InState("out", 0, ZRTTHREADSTATE_BOUND); }, 3000));
    Reset();
  }
}

// A queued message goes out as submit_sm with its addresses, text and report request; its answer
// finishes it, the SMSC's hexadecimal id read as its decimal number. At stop the session unbinds
// before it closes, in both serving models.
TEST_P(SmppClient, QueuedMessageIsSubmittedAndTheStopUnbinds) {
  SmscPeer smsc(port_);
  ASSERT_TRUE(smsc.ok());
  smsc.SetMessageId("0000000100000000");
  Run("HEXID=1\n");
  Queue("out", "hello smsc");
  ASSERT_TRUE(smsc.WaitFor(kSubmitSm, 1, 5000)) << AllLogs();
  const std::string body = smsc.Of(kSubmitSm)[0].body;
  size_t at = 0;
  EXPECT_EQ(CString(body, &at), "");  // service_type
  at += 2;
  EXPECT_EQ(CString(body, &at), "4930123");
  at += 2;
  EXPECT_EQ(CString(body, &at), "4915100000");
  at += 3;  // esm_class, protocol_id, priority_flag
  EXPECT_EQ(CString(body, &at), "");
  EXPECT_EQ(CString(body, &at), "");
  ASSERT_LE(at + 5, body.size());
  const int sm_length = static_cast<uint8_t>(body[at + 4]);
  EXPECT_EQ(body.substr(at + 5, sm_length), "hello smsc");
  EXPECT_TRUE(WaitUntil([] { return Queued("out") == 0 && Child("out", 0) != nullptr &&
                                    Child("out", 0)->qe == nullptr; },
                        3000));
  EXPECT_TRUE(WaitUntil([&] { return AllLogs().find("4294967296") != std::string::npos; }, 3000))
      << "the SMSC id was not read as a decimal number";
  EXPECT_TRUE(smsc.Of(kUnbind).empty());
  Stop();
  EXPECT_EQ(smsc.Of(kUnbind).size(), 1u) << AllLogs();
  EXPECT_TRUE(WaitUntil([&] { return smsc.AllClosed(); }, 3000));
}

// Queue full (0x14) and throttled (0x58) answers hold the message about a second, then it goes
// again and is not failed.
TEST_P(SmppClient, QueueFullAndThrottledHoldThenRetry) {
  for (uint32_t status : {0x14u, 0x58u}) {
    SCOPED_TRACE(status);
    SmscPeer smsc(port_);
    ASSERT_TRUE(smsc.ok());
    smsc.QueueSubmitStatus(status);
    Run();
    Queue("out", "again");
    ASSERT_TRUE(smsc.WaitFor(kSubmitSm, 2, 6000)) << AllLogs();
    const auto submits = smsc.Of(kSubmitSm);
    const long gap = submits[1].at_ms - submits[0].at_ms;
    EXPECT_GE(gap, 900) << "sent again without the hold";
    EXPECT_LE(gap, 3500);
    EXPECT_EQ(submits[1].body, submits[0].body);
    EXPECT_TRUE(WaitUntil([] { return Queued("out") == 0; }, 3000));
    EXPECT_EQ(CountOf(AllLogs(), "FAILED"), 0) << AllLogs();
    Reset();
  }
}

// A refused bind (0x0E) is a failed login with that status: the session is not bound, connects
// again and binds once the SMSC accepts.
TEST_P(SmppClient, RefusedBindConnectsAgain) {
  SmscPeer smsc(port_);
  ASSERT_TRUE(smsc.ok());
  smsc.QueueBindStatus(0x0E);
  Run();
  ASSERT_TRUE(smsc.WaitFor(kBindTransceiver, 2, 8000)) << AllLogs();
  EXPECT_TRUE(WaitUntil([] { return InState("out", 0, ZRTTHREADSTATE_BOUND); }, 3000));
  const auto binds = smsc.Of(kBindTransceiver);
  EXPECT_NE(binds[0].conn, binds[1].conn) << "bound again on the refused connection";
}

// A LOGIN entry handed to the session sends nothing and is done with; the message queued after it
// goes out as usual.
TEST_P(SmppClient, LoginEntrySendsNothing) {
  SmscPeer smsc(port_);
  ASSERT_TRUE(smsc.ok());
  Run();
  ASSERT_TRUE(WaitUntil([] { return InState("out", 0, ZRTTHREADSTATE_BOUND); }, 5000)) << AllLogs();
  QE *login = qe_create();
  qe_option_addint(login, OZM_KEY_MSGTYPE, OZM_MSGTYPE_LOGIN);
  qe_option_add(login, OZM_KEY_DESTADDR, "4915100000");
  ASSERT_EQ(qe_db_getid(login), 0);
  ASSERT_EQ(connector_add_to_user(Conn("out"), login, 1, 1), 0);
  Queue("out", "after the login");
  ASSERT_TRUE(smsc.WaitFor(kSubmitSm, 1, 5000)) << AllLogs();
  EXPECT_TRUE(WaitUntil([] { return Queued("out") == 0; }, 3000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto submits = smsc.Of(kSubmitSm);
  ASSERT_EQ(submits.size(), 1u);
  EXPECT_NE(submits[0].body.find("after the login"), std::string::npos);
  EXPECT_TRUE(smsc.Of(kDataSm).empty());
}

// KEEPALIVE sends enquire_link on an idle bound session.
TEST_P(SmppClient, KeepaliveSendsEnquireLink) {
  SmscPeer smsc(port_);
  ASSERT_TRUE(smsc.ok());
  Run("KEEPALIVE=1\n");
  EXPECT_TRUE(smsc.WaitFor(kEnquireLink, 2, 6000)) << AllLogs();
}

// The request an entry becomes: version 33 sends a data_sm operation as submit_sm, a higher one
// sends a transaction-mode entry as data_sm whatever its operation; delete, modify and query
// entries have their own requests.
TEST(SmppSendCommand, ByTypeOperationAndVersion) {
  struct Case {
    int msgtype, smscop, messagemode, version, incoming;
    uint32_t command;
  } const cases[] = {
      {1, 1, 0, 34, 0, kSubmitSm},
      {1, 1, 0, 34, 1, 0x5},
      {1, 2, 0, 33, 0, kSubmitSm},
      {1, 2, 0, 34, 0, kDataSm},
      {1, 1, 2, 34, 0, kDataSm},
      {1, 1, 2, 33, 0, kSubmitSm},
      {OZM_MSGTYPE_DELETE, 1, 0, 34, 0, 0x8},
      {OZM_MSGTYPE_MODIFY, 1, 0, 34, 0, 0x7},
      {OZM_MSGTYPE_QUERY, 1, 0, 34, 0, 0x3},
      {1, 6, 0, 34, 0, 0x8},
      {1, 9, 0, 34, 0, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << k.msgtype << "/" << k.smscop << "/" << k.messagemode
                                    << "/" << k.version);
    EXPECT_EQ(smpp_send_command(k.msgtype, k.smscop, k.messagemode, k.version, k.incoming),
              k.command);
  }
}

// SMSC ids in hexadecimal become their decimal number up to 32 digits; others stay as they came.
TEST(SmppHexToDecimal, Table) {
  struct Case {
    const char *in, *out;
    int rc;
  } const cases[] = {
      {"", "", 0},
      {"00FF", "255", 0},
      {"ff", "255", 0},
      {"0000000100000000", "4294967296", 0},
      {"ffffffffffffffffffffffffffffffff", "340282366920938463463374607431768211455", 0},
      {"100000000000000000000000000000000", "100000000000000000000000000000000", -1},
      {"12g4", "12g4", -1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.in);
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append(&v, k.in);
    EXPECT_EQ(smpp_hex_to_decimal(nullptr, &v), k.rc);
    EXPECT_EQ(std::string(vbuf_notnull(&v), vbuf_length(&v)), k.out);
    vbuf_freeptr(&v);
  }
}

SESSION_MODELS(SmppClient);

}  // namespace
