// kivd's incoming SMPP sessions end on time and a full connector says no, in both serving models
// (the instance and reader threads, CSM=0; the connection state machine, CSM=1): a bound session
// left idle is closed at IDLETIMEOUT; a connection that sends nothing is closed at
// FIRSTREQUESTTIMEOUT, long before IDLETIMEOUT, and frees its instance for the next client; while
// every instance serves a session, a further client's bind is answered ESME_RBINDFAIL and its
// connection closed, with one WARNING for the busy period however many are turned away, and once
// a session ends the next bind is taken again. Raw loopback clients; every wait bounded.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "tests/e2e/e2e_gateway.h"
#include "tests/e2e/e2e_relay.h"
#include "tests/protocol/smpp/smpp_peers.h"

using namespace kivdtest;
using smpppeer::EsmeClient;

namespace {

constexpr long kBindFail = 0x0D;
constexpr const char kBusyLine[] =
    "all 2 instances are busy, further binds are refused with ESME_RBINDFAIL\n";

class SmppSessionTimeout : public ::testing::TestWithParam<const char *> {
 protected:
  // The gateway with the accounts "esme" and "esme2" (password "secret") on `in` and in_keys added.
  void Start(const std::string &in_keys) {
    port_ = free_port();
    p_ = std::make_unique<Product>(e2e::GatewayConfig(
        port_, "", std::string("USERS=users.txt\n") + GetParam() + "\n" + in_keys));
    std::ofstream(p_->path("users.txt")) << "esme secret\nesme2 secret\n";
    gateway_ = std::make_unique<e2e::Gateway>(*p_, port_);
    ASSERT_TRUE(gateway_->up()) << p_->log() << read_file(p_->path("stderr"));
  }
  void TearDown() override {
    if (gateway_ != nullptr && gateway_->up()) {
      EXPECT_TRUE(gateway_->Stop());
    }
    if (HasFailure() && p_ != nullptr) std::cerr << e2e::Logs(*p_);
  }
  int port_ = 0;
  std::unique_ptr<Product> p_;
  std::unique_ptr<e2e::Gateway> gateway_;
};

TEST_P(SmppSessionTimeout, IdleBoundSessionIsClosedAtIdleTimeout) {
  Start("INSTANCES=2\nIDLETIMEOUT=3\n");
  EsmeClient idle(port_);
  ASSERT_TRUE(idle.ok());
  ASSERT_EQ(idle.Bind("esme", "secret"), 0);
  const auto start = smpppeer::Clock::now();
  EXPECT_TRUE(idle.ClosedWithin(10000)) << "a bound idle session stayed open";
  EXPECT_GE(smpppeer::MsecsSince(start), 1900) << "closed before its idle time-out";
}

TEST_P(SmppSessionTimeout, SilentConnectionIsClosedAtFirstRequestTimeout) {
  Start("INSTANCES=1\nIDLETIMEOUT=60\nFIRSTREQUESTTIMEOUT=1\n");
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    EsmeClient silent(port_);
    ASSERT_TRUE(silent.ok());
    EXPECT_TRUE(silent.ClosedWithin(8000)) << "a silent connection held the only instance";
    // The instance it held serves the next client.
    EsmeClient next(port_);
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next.Bind("esme", "secret"), 0);
    EXPECT_EQ(next.Unbind(), 0);
  }
}

TEST_P(SmppSessionTimeout, ClientBeyondTheInstancesIsRefusedAndClosed) {
  Start("INSTANCES=2\nIDLETIMEOUT=60\nFIRSTREQUESTTIMEOUT=30\n");
  EsmeClient first(port_);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first.Bind("esme", "secret"), 0);
  // The start-up check's probe may hold the other instance a moment longer.
  std::unique_ptr<EsmeClient> second;
  ASSERT_TRUE(eventually([&] {
    second = std::make_unique<EsmeClient>(port_);
    return second->ok() && second->Bind("esme2", "secret") == 0;
  }));
  for (int extra = 0; extra < 3; extra++) {
    SCOPED_TRACE(extra);
    EsmeClient turned_away(port_);
    ASSERT_TRUE(turned_away.ok());
    EXPECT_EQ(turned_away.Bind("esme", "secret"), kBindFail);
    EXPECT_TRUE(turned_away.ClosedWithin(5000)) << "the refused connection was left open";
  }
  // The sessions that hold the instances are untouched.
  EXPECT_EQ(first.Enquire(), 0);
  EXPECT_EQ(second->Enquire(), 0);
  // A session that ends frees its instance for the next client.
  EXPECT_EQ(first.Unbind(), 0);
  EXPECT_TRUE(first.ClosedWithin(5000));
  EXPECT_TRUE(eventually([&] {
    EsmeClient next(port_);
    return next.ok() && next.Bind("esme", "secret") == 0 && next.Unbind() == 0;
  }));
  ASSERT_TRUE(gateway_->Stop());
  // One line for the busy period, however many were turned away (later ones are summarised).
  EXPECT_EQ(count_of(p_->log(), kBusyLine), 1) << p_->log();
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(BothServingModels, SmppSessionTimeout,
                         ::testing::Values("CSM=0", "CSM=1"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           return std::string(info.param).substr(4) == "0" ? "Threads"
                                                                           : "StateMachine";
                         });
