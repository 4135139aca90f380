// kivd's incoming SMPP sessions serve a peer that sends its PDUs in pieces, in both serving models
// (the instance and reader threads, CSM=0; the connection state machine, CSM=1): a bind and an
// enquire_link sent a byte at a time with pauses between the bytes are answered like whole ones,
// and a bound session that stops in the middle of a PDU is closed (by the reader's deadline, or by
// the idle time-out in the state machine, whose read that finds nothing returns to the loop) while
// kivd waits without spending CPU time on it. Raw loopback client; every wait bounded.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "tests/e2e/e2e_gateway.h"
#include "tests/protocol/smpp/smpp_peers.h"

using namespace kivdtest;
using smpppeer::EsmeClient;
using smpppeer::Got;
using smpppeer::kBindTransmitter;
using smpppeer::kEnquireLink;
using smpppeer::kResp;

namespace {

// The CPU time the process has used, in seconds (user and system, from /proc/<pid>/stat).
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t end = text.rfind(')');
  if (end == std::string::npos) return -1;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Fields from the state (3rd) on: utime is the 14th field, stime the 15th.
  for (int n = 3; n <= 15 && fields >> field; n++) {
    if (n == 14) utime = std::stol(field);
    if (n == 15) stime = std::stol(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Send bytes one at a time, pause_us apart.
bool Trickle(EsmeClient *c, const std::string &bytes, int pause_us) {
  for (char ch : bytes) {
    if (!c->Send(std::string(1, ch))) return false;
    usleep(static_cast<useconds_t>(pause_us));
  }
  return true;
}

class SmppTrickle : public ::testing::TestWithParam<const char *> {};

}  // namespace

TEST_P(SmppTrickle, PdusSentByteByByteAreServedAndAStallIsTimedOutWithoutSpinning) {
  const int port = free_port();
  Product p(e2e::GatewayConfig(
      port, "", std::string("INSTANCES=1\nIDLETIMEOUT=3\nUSERS=users.txt\n") + GetParam() + "\n"));
  std::ofstream(p.path("users.txt")) << "esme secret\n";
  const pid_t pid = e2e::StartGateway(p, port);
  ASSERT_GT(pid, 0) << p.log() << read_file(p.path("stderr"));
  struct Killer {
    pid_t pid;
    ~Killer() {
      if (pid > 0) {
        kill(pid, SIGKILL);
        wait_for(pid, 30);
      }
    }
  } killer{pid};

  EsmeClient esme(port);
  ASSERT_TRUE(esme.ok());
  Pdu bind(kBindTransmitter, 7);
  bind.str("esme").str("secret").str("").oct(0x34).oct(0).oct(0).str("");
  ASSERT_TRUE(Trickle(&esme, bind.bytes(), 3000));
  Got r;
  ASSERT_TRUE(esme.Read(&r, 5000)) << p.log();
  EXPECT_EQ(r.id, kBindTransmitter | kResp);
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.trn, 7u);
  ASSERT_TRUE(Trickle(&esme, Pdu(kEnquireLink, 8).bytes(), 3000));
  ASSERT_TRUE(esme.Read(&r, 5000)) << p.log();
  EXPECT_EQ(r.id, kEnquireLink | kResp);
  EXPECT_EQ(r.trn, 8u);

  // Ten bytes of a 16-byte enquire_link, then nothing.
  ASSERT_TRUE(esme.Send(Pdu(kEnquireLink, 9).bytes().substr(0, 10)));
  const double cpu_before = CpuSeconds(pid);
  const auto start = smpppeer::Clock::now();
  EXPECT_TRUE(esme.ClosedWithin(10000)) << "a session stalled mid-PDU stayed open";
  const double waited = smpppeer::MsecsSince(start) / 1000.0;
  const double cpu_spent = CpuSeconds(pid) - cpu_before;
  // A thread spinning on the connection would spend about as much CPU time as the wait lasted.
  EXPECT_LT(cpu_spent, 0.5 * waited) << "kivd spun on a stalled connection for " << waited << " s";

  killer.pid = -1;
  EXPECT_TRUE(e2e::StopGateway(p, pid));
}

INSTANTIATE_TEST_SUITE_P(BothServingModels, SmppTrickle, ::testing::Values("CSM=0", "CSM=1"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           return std::string(info.param).substr(4) == "0" ? "Threads"
                                                                           : "StateMachine";
                         });
