// kivd paces an incoming SMPP connector's submits to its THROUGHPUT_IN, in both serving models
// (instance and reader threads, CSM=0, where the reading thread sleeps; the connection state
// machine, CSM=1, where the session's reading pauses while its event loop goes on): an ESME
// offering three times the rate with a window of 50 gets no more than the rate acknowledged by the
// end of any second and nearly all of it over the run, sustained pacing is reported once, and its
// end with its duration and count once a message passes undelayed. Raw loopback client; every wait bounded.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_gateway.h"
#include "tests/protocol/smpp/smpp_peers.h"

using namespace kivdtest;
using smpppeer::EsmeClient;
using smpppeer::Got;
using smpppeer::kResp;
using testwait::WaitUntil;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr int kRate = 50;      // THROUGHPUT_IN
constexpr int kOffered = 150;  // the ESME's offer per second
constexpr int kSeconds = 6;
constexpr int kWindow = 50;

std::string SubmitPdu(uint32_t trn) {
  Pdu p(smpppeer::kSubmitSm, trn);
  p.str("").oct(1).oct(1).str("4670").oct(1).oct(1).str("46701");
  p.oct(0).oct(0).oct(0).str("").str("").oct(0).oct(0).oct(0).oct(0);
  p.oct(4).raw("pace");
  return p.bytes();
}

// Every log file of the product, in directory order.
std::string AllLogs(const Product &p) {
  std::string text;
  for (const auto &entry : std::filesystem::directory_iterator(p.path("log")))
    if (entry.is_regular_file()) text += read_file(entry.path().string());
  return text;
}

class SmppThroughput : public ::testing::TestWithParam<const char *> {};

}  // namespace

TEST_P(SmppThroughput, SubmitsArePacedToTheConnectorsRateAndSustainedPacingIsReported) {
  const int port = free_port();
  Product p(e2e::GatewayConfig(
      port, "THROTTLE_WARNING_LIMIT=3\nPERSISTFILES=0\n",
      "INSTANCES=1\nUSERS=users.txt\nTHROUGHPUT_IN=" + std::to_string(kRate) + "\n" + GetParam() + "\n"));
  std::ofstream(p.path("users.txt")) << "esme secret\n";
  const pid_t pid = e2e::StartGateway(p, port);
  ASSERT_GT(pid, 0) << p.log() << read_file(p.path("stderr"));
  struct Killer {
    pid_t pid;
    ~Killer() {
      kill(pid, SIGKILL);
      wait_for(pid, 30);
    }
  } killer{pid};

  EsmeClient esme(port);
  ASSERT_TRUE(esme.ok());
  ASSERT_EQ(esme.Bind("esme", "secret"), 0);

  // The reader stamps every submit_sm_resp; the sender keeps at most kWindow outstanding.
  std::atomic<int> outstanding{0};
  std::atomic<bool> reading{true};
  std::mutex lock;
  std::vector<long> acked_ms;  // since the start, one per status-0 answer
  int refused = 0;
  const SteadyClock::time_point start = SteadyClock::now();
  auto since_ms = [&] {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 SteadyClock::now() - start)
                                 .count());
  };
  std::thread reader([&] {
    while (reading) {
      Got r;
      if (!esme.Read(&r, 500)) continue;
      if ((r.id & kResp) == 0) continue;
      std::lock_guard<std::mutex> hold(lock);
      if (r.status == 0)
        acked_ms.push_back(since_ms());
      else
        refused++;
      outstanding--;
    }
  });
  uint32_t trn = 100;
  for (int n = 0; n < kOffered * kSeconds;) {
    if (since_ms() < n * 1000L / kOffered || outstanding >= kWindow) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      continue;
    }
    outstanding++;
    ASSERT_TRUE(esme.Send(SubmitPdu(++trn)));
    n++;
  }
  const long offered_until = since_ms();
  // What is still outstanding is answered at the rate: well within the bound.
  ASSERT_TRUE(WaitUntil([&] { return outstanding.load() == 0; }, 5000)) << outstanding.load();
  reading = false;
  reader.join();

  EXPECT_EQ(refused, 0);
  // By the end of every whole second at most the rate per second has been acknowledged (what a
  // busy machine held back and then answered together was still let through at the rate, so the
  // sums are the measure, not single seconds); over the run at least 90% of it.
  std::vector<int> by_end(static_cast<size_t>(offered_until / 1000 + 1), 0);
  for (long ms : acked_ms)
    for (size_t s = static_cast<size_t>(ms / 1000); s < by_end.size(); s++) by_end[s]++;
  for (size_t s = 0; s < by_end.size(); s++)
    EXPECT_LE(by_end[s], static_cast<int>(s + 1) * kRate * 105 / 100) << "by the end of second " << s;
  const long whole = offered_until / 1000;
  ASSERT_GT(whole, 1);
  EXPECT_GE(by_end[static_cast<size_t>(whole - 1)], whole * kRate * 90 / 100)
      << "over " << whole << " seconds";

  // Past the warning limit: reported once. A message after a quiet second passes undelayed and
  // ends the period.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_EQ(esme.Submit("4670", "46701", "after"), 0);
  // One period, reported once, unless the machine held the ESME up for a whole second (which
  // ends a period as a quiet second does): then every period is reported once and ended once.
  const char kWarned[] = "in: sustained (>3 secs) throttling active (type=connector:in)";
  const char kReset[] = "in: sustained throttling reset (type=connector:in), active for ";
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::string log = AllLogs(p);
        return count_of(log, kWarned) >= 1 && count_of(log, kReset) == count_of(log, kWarned);
      },
      5000))
      << AllLogs(p);
  EXPECT_EQ(esme.Unbind(), 0);
}

INSTANTIATE_TEST_SUITE_P(BothServingModels, SmppThroughput, ::testing::Values("CSM=0", "CSM=1"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           return std::string(info.param[4] == '0' ? "Threads" : "StateMachine");
                         });
