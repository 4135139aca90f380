// SMPP proxy sessions through the real instance threads (reader and writer threads): an
// ESME on a loopback socket binds to an incoming PROXYRAW (or PROXY) connector "in", whose
// sessions are paired with the instance of the outgoing connector "out" toward a loopback SMSC.
//
// The pairing itself (choosing and linking partner instances) is the proxy service's; this
// program stands in for its two calls: a client session is linked with out's instance 0, and a
// client's request goes to its linked partner. Everything else runs as it does in the daemon.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "base/pbuf.h"
#include "connector/core/core.h"
#include "services/proxy.h"
#include "tests/connector/session_fixture.h"
#include "tests/connector/session_peer.h"
#include "tests/protocol/smpp/smpp_peers.h"

namespace {

std::atomic<bool> g_link{true};    // client sessions get a partner
std::atomic<bool> g_route{true};   // a client's request finds its partner

void AddLink(connectorchild_t *from, connectorchild_t *to) {
  MutexGuard guard(&from->proxyinfo->lock);
  pbuf_append(&from->proxyinfo->entries, proxyentryinfo_create(to));
}

}  // namespace

// Pairing stand-in: the client session and out's instance 0, each the other's partner; the
// partner takes the client's raw bit.
int connector_getproxyinstance(connectorchild_t *cc) {
  connector_clearmyproxy(cc);
  if (!g_link) {
    // As a pairing with partners on several connectors of which none had a free instance: the
    // session runs, proxied, without partner.
    cc_setproxystate(cc, PROXY_STATE_CONNECTED);
    return 1;
  }
  connector_t *out = connector_find(slice_from_str("out"));
  connectorchild_t *partner = out != nullptr ? connector_getchild(out, 0) : nullptr;
  if (partner == nullptr) return 0;
  connector_clearmyproxy(partner);
  AddLink(cc, partner);
  AddLink(partner, cc);
  if (cc_getproxyflags(cc) & PROXY_FLAG_RAW)
    cc_setproxyflag(partner, PROXY_FLAG_RAW);
  else
    cc_clearproxyflag(partner, PROXY_FLAG_RAW);
  cc_setproxystate(cc, PROXY_STATE_CONNECTED);
  cc_setproxystate(partner, PROXY_STATE_CONNECTING);
  return 1;
}

// Routing stand-in: the first linked partner.
connector_t *proxy_nextroutingtarget(connectorchild_t *cc, QE * /*qe*/, int *instance,
                                     connector_t * /*wanted*/) {
  if (instance != nullptr) *instance = -1;
  if (!g_route || cc == nullptr || cc->proxyinfo == nullptr) return nullptr;
  MutexGuard guard(&cc->proxyinfo->lock);
  auto *e = static_cast<proxyentryinfo_t *>(pbuf_getat(&cc->proxyinfo->entries, 0));
  if (e == nullptr || e->connector == nullptr) return nullptr;
  if (instance != nullptr) *instance = e->instance;
  return e->connector;
}

namespace {

using session::WaitUntil;
using namespace smpppeer;

Pdu Bind(uint32_t id, uint32_t trn) {
  Pdu p(id, trn);
  p.str("esme").str("secret").str("").oct(0x34).oct(0).oct(0).str("");
  return p;
}

// The C-octet string at the start of a body.
std::string FirstString(const std::string &body) { return body.substr(0, body.find('\0')); }

class SmppProxySession : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    g_link = true;
    g_route = true;
    port_ = session::FreePorts(2);
    ASSERT_GT(port_, 1024);
    smsc_ = std::make_unique<SmscPeer>(port_ + 1);
    ASSERT_TRUE(smsc_->ok());
  }
  void TearDown() override {
    Finish();
    smsc_.reset();
    SessionTest::TearDown();
  }
  // Stop the threads and free the connectors. The partner instance is unpaired first: the
  // shutdown spares an outgoing session with partners, whose end the proxy service brings about.
  void Finish() {
    if (connectorchild_t *partner = Child("out", 0)) connector_clearmyproxy(partner);
    Stop();
    connectors_free();
    conf_keep_ = nullptr;
  }
  // "in" with the proxy key (and extra keys), "out" toward the SMSC with its own credentials.
  void Run(const std::string &proxy_key, const std::string &extra = "") {
    ASSERT_EQ(CreateSessions("CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nCSM=@CSM@\n"
                             "INSTANCES=1\nADDRESS=127.0.0.1:" + std::to_string(port_) + "\n" +
                             (proxy_key.empty() ? "" : proxy_key + "=out\n") + extra +
                             ">\nCONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nCSM=@CSM@\n"
                             "INSTANCES=1\nADDRESS=127.0.0.1:" + std::to_string(port_ + 1) +
                             "\nRETRYTIME=1\nUSERNAME=gwuser\nPASSWORD=gwpass\n>\n"),
              0);
    StartThreads();
  }
  // A client that sent a bind and read its answer (into r).
  std::unique_ptr<EsmeClient> BindClient(uint32_t bind, Got *r) {
    auto client = std::make_unique<EsmeClient>(port_);
    EXPECT_TRUE(client->ok());
    EXPECT_TRUE(client->Send(Bind(bind, 1).bytes()));
    EXPECT_TRUE(client->Read(r, 5000)) << AllLogs();
    return client;
  }
  std::unique_ptr<EsmeClient> Bound(uint32_t bind = kBindTransceiver) {
    Got r;
    auto client = BindClient(bind, &r);
    EXPECT_EQ(r.id, bind | kResp);
    EXPECT_EQ(r.status, 0u);
    return client;
  }

  int port_ = 0;
  std::unique_ptr<SmscPeer> smsc_;
};

// A raw client's bind is not passed on: the partner binds with its own credentials, and the
// client's answer (for its own bind type and sequence number) carries the partner's bind status.
TEST_P(SmppProxySession, RawBindIsAnsweredWithThePartnersBindStatus) {
  for (uint32_t status : {0x00u, 0x0Du}) {
    SCOPED_TRACE(status);
    smsc_.reset();
    smsc_ = std::make_unique<SmscPeer>(port_ + 1);
    ASSERT_TRUE(smsc_->ok());
    smsc_->QueueBindStatus(status);
    Run("PROXYRAW");
    Got r;
    auto client = BindClient(kBindTransmitter, &r);
    EXPECT_EQ(r.id, kBindTransmitter | kResp);
    EXPECT_EQ(r.trn, 1u);
    EXPECT_EQ(r.status, status);
    const auto binds = smsc_->Of(kBindTransmitter);
    ASSERT_EQ(binds.size(), 1u) << AllLogs();
    EXPECT_EQ(FirstString(binds[0].body), "gwuser");
    EXPECT_EQ(AllLogs().find("secret"), std::string::npos) << "the client's password was logged";
    EXPECT_EQ(InState("in", 0, ZRTTHREADSTATE_BOUND), status == 0);
    client.reset();
    Finish();
  }
}

// A submit_sm passes with the partner's own sequence number; its answer comes back to the client
// with the client's number and the SMSC's message_id unchanged. enquire_link is answered by the
// gateway; a response the SMSC sends for no forwarded request is dropped with a warning.
TEST_P(SmppProxySession, RawSubmitIsRenumberedAndItsAnswerMappedBack) {
  smsc_->SetMessageId("smsc-0815");
  Run("PROXYRAW");
  auto client = Bound();
  const Pdu submit = SubmitSm(5, "hello");
  ASSERT_TRUE(client->Send(submit.bytes()));
  Got r;
  ASSERT_TRUE(client->Read(&r, 5000)) << AllLogs();
  EXPECT_EQ(r.id, kSubmitSm | kResp);
  EXPECT_EQ(r.trn, 5u);
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.body, B("smsc-0815\0"));
  const auto submits = smsc_->Of(kSubmitSm);
  ASSERT_EQ(submits.size(), 1u);
  EXPECT_EQ(submits[0].body, submit.body()) << "the PDU changed on the way";
  EXPECT_NE(submits[0].trn, 5u) << "the partner did not number the request itself";
  const uint32_t bind_trn = smsc_->Of(kBindTransceiver).at(0).trn;
  EXPECT_EQ(submits[0].trn, bind_trn + 1);

  ASSERT_TRUE(client->Send(Pdu(kEnquireLink, 6).bytes()));
  ASSERT_TRUE(client->Read(&r));
  EXPECT_EQ(r.id, kEnquireLink | kResp);
  EXPECT_EQ(r.trn, 6u);
  EXPECT_EQ(r.status, 0u);
  EXPECT_TRUE(smsc_->Of(kEnquireLink).empty()) << "enquire_link reached the SMSC";

  smsc_->SendRaw(Pdu(kSubmitSm | kResp, 999).raw(B("stray\0")).bytes());
  EXPECT_TRUE(client->Silent(500)) << "a stray response reached the client";
  EXPECT_TRUE(WaitUntil([&] { return AllLogs().find("999: it answers no forwarded request") !=
                                     std::string::npos; },
                        3000));
  // The session goes on.
  ASSERT_TRUE(client->Send(SubmitSm(7, "again").bytes()));
  ASSERT_TRUE(client->Read(&r, 5000));
  EXPECT_EQ(r.trn, 7u);
  EXPECT_EQ(r.status, 0u);
}

// The other way: the SMSC's deliver_sm reaches the client with the client session's own number,
// and the client's answer goes back to the SMSC with the SMSC's number. Without the state machine
// the client's unbind is passed to the partner, and answered once the partner's unbind was.
TEST_P(SmppProxySession, RawDeliverAndUnbindTravelBothWays) {
  Run("PROXYRAW");
  auto client = Bound();
  Pdu deliver(kDeliverSm, 4242);
  deliver.str("").oct(1).oct(1).str("4670002").oct(1).oct(1).str("4670001");
  deliver.oct(0).oct(0).oct(0).str("").str("").oct(0).oct(0).oct(0).oct(0).oct(2).raw("mo");
  smsc_->SendRaw(deliver.bytes());
  Got r;
  ASSERT_TRUE(client->Read(&r, 5000)) << AllLogs();
  EXPECT_EQ(r.id, kDeliverSm);
  EXPECT_EQ(r.body, deliver.body());
  EXPECT_NE(r.trn, 4242u) << "the client session did not number the request itself";
  ASSERT_TRUE(client->Send(Pdu(kDeliverSm | kResp, r.trn).str("").bytes()));
  ASSERT_TRUE(smsc_->WaitFor(kDeliverSm | kResp, 1, 5000)) << AllLogs();
  EXPECT_EQ(smsc_->Of(kDeliverSm | kResp)[0].trn, 4242u);

  ASSERT_TRUE(client->Send(Pdu(kUnbind, 31).bytes()));
  ASSERT_TRUE(client->Read(&r, 5000)) << AllLogs();
  EXPECT_EQ(r.id, kUnbind | kResp);
  EXPECT_EQ(r.trn, 31u);
  ASSERT_EQ(smsc_->Of(kUnbind).size(), 1u) << "the unbind did not reach the partner";
  EXPECT_NE(smsc_->Of(kUnbind)[0].trn, 31u);
}

// Nothing is passed on before the gateway has checked the client: a request before the bind
// gets 0x04, a bind the login check refuses gets 0x0E (as on a connector without proxy);
// neither reaches the SMSC.
TEST_P(SmppProxySession, RawClientIsCheckedBeforeAnythingPasses) {
  spool_.write("users.txt", "");
  for (const char *key : {"", "PROXYRAW"}) {
    SCOPED_TRACE(key);
    Run(key, "USERS=users.txt\n");
    {
      EsmeClient client(port_);
      ASSERT_TRUE(client.ok());
      Got r;
      ASSERT_TRUE(client.Send(SubmitSm(3, "sneak").bytes()));
      ASSERT_TRUE(client.Read(&r)) << AllLogs();
      EXPECT_EQ(r.id, kSubmitSm | kResp);
      EXPECT_EQ(r.status, 0x04u);
      ASSERT_TRUE(client.Send(Bind(kBindTransmitter, 4).bytes()));
      ASSERT_TRUE(client.Read(&r)) << AllLogs();
      EXPECT_EQ(r.id, kBindTransmitter | kResp);
      EXPECT_EQ(r.trn, 4u);
      EXPECT_EQ(r.status, 0x0Eu);
    }
    EXPECT_FALSE(smsc_->WaitFor(kBindTransmitter, 1, 300));
    EXPECT_TRUE(smsc_->Of(kBindTransceiver).empty());
    EXPECT_TRUE(smsc_->Of(kSubmitSm).empty());
    Finish();
  }
}

// Without a partner the gateway answers the requests itself with 0x08.
TEST_P(SmppProxySession, RawRequestsWithoutPartnerAreAnsweredSystemError) {
  Run("PROXYRAW");
  auto client = Bound();
  g_route = false;
  Got r;
  ASSERT_TRUE(client->Send(SubmitSm(8, "nowhere").bytes()));
  ASSERT_TRUE(client->Read(&r)) << AllLogs();
  EXPECT_EQ(r.id, kSubmitSm | kResp);
  EXPECT_EQ(r.trn, 8u);
  EXPECT_EQ(r.status, 0x08u);
  client.reset();
  g_link = false;
  auto alone = BindClient(kBindTransceiver, &r);
  EXPECT_EQ(r.id, kBindTransceiver | kResp);
  EXPECT_EQ(r.status, 0x08u);
  EXPECT_TRUE(smsc_->Of(kSubmitSm).empty());
}

// On a PROXY connector the client's submit is answered only once the partner's SMSC answered it;
// the SMSC's refusal reaches the client as it came.
TEST_P(SmppProxySession, ProxySubmitIsAnsweredAfterThePartner) {
  for (uint32_t status : {0x00u, 0x45u}) {
    SCOPED_TRACE(status);
    smsc_.reset();
    smsc_ = std::make_unique<SmscPeer>(port_ + 1);
    ASSERT_TRUE(smsc_->ok());
    smsc_->HoldSubmits(true);
    Run("PROXY");
    auto client = Bound();
    ASSERT_TRUE(client->Send(SubmitSm(9, "later").bytes()));
    ASSERT_TRUE(smsc_->WaitFor(kSubmitSm, 1, 5000)) << AllLogs();
    EXPECT_TRUE(client->Silent(300)) << "answered before the partner";
    smsc_->Release(status);
    Got r;
    ASSERT_TRUE(client->Read(&r, 5000)) << AllLogs();
    EXPECT_EQ(r.id, kSubmitSm | kResp);
    EXPECT_EQ(r.trn, 9u);
    EXPECT_EQ(r.status, status);
    if (status == 0) {
      EXPECT_GT(FirstString(r.body).size(), 0u) << "no message id";
    }
    client.reset();
    Finish();
  }
}

// The two-thread model: its sessions ask the pairing stand-in above for their partners. The
// state machine's pairing step is the proxy service's own hook, not filled yet.
INSTANTIATE_TEST_SUITE_P(Models, SmppProxySession, ::testing::Values(0),
                         [](const ::testing::TestParamInfo<int> &) {
                           return std::string("Threads");
                         });

}  // namespace
