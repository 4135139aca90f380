// kivd's incoming SMPP instance starts every connection with nothing left of the one before, in
// both serving models (the instance and reader threads, CSM=0; the connection state machine,
// CSM=1). One instance serves every connection, so whatever its read state keeps would reach the
// next client: connections that end in the middle of a PDU (a header cut short, a bind whose body
// is half sent, a header alone), that are closed as out of sync (command_id 0x300), or that send
// random bytes are each followed by a proper bind, which must be answered 0 with its own sequence
// number, and by an enquire_link on the bound session. Raw loopback clients; every wait bounded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>

#include "tests/e2e/e2e_gateway.h"
#include "tests/protocol/smpp/smpp_peers.h"

using namespace kivdtest;
using smpppeer::EsmeClient;
using smpppeer::kBindTransmitter;

namespace {

constexpr int kRounds = 2;

// The bind of the account "esme"/"secret" with sequence number trn.
Pdu Bind(uint32_t trn) {
  Pdu p(kBindTransmitter, trn);
  p.str("esme").str("secret").str("").oct(0x34).oct(0).oct(0).str("");
  return p;
}

// What one leftover connection writes before it goes (random: new random bytes every round);
// closed_by_gateway: the gateway ends it.
struct Leftover {
  const char *name;
  std::string bytes;
  bool closed_by_gateway;
  bool random = false;
};

std::string Garbage(std::mt19937 *rng) {
  std::uniform_int_distribution<int> len(1, 60), byte(0, 255);
  std::string bytes(static_cast<size_t>(len(*rng)), '\0');
  for (char &c : bytes) c = static_cast<char>(byte(*rng));
  return bytes;
}

class SmppSessionReset : public ::testing::TestWithParam<const char *> {};

}  // namespace

TEST_P(SmppSessionReset, EveryConnectionStartsWithoutTheBytesOfTheOneBefore) {
  const int port = free_port();
  Product p(e2e::GatewayConfig(port, "",
                               std::string("INSTANCES=1\nUSERS=users.txt\n") + GetParam() + "\n"));
  std::ofstream(p.path("users.txt")) << "esme secret\n";
  e2e::Gateway gateway(p, port);
  ASSERT_TRUE(gateway.up()) << p.log() << read_file(p.path("stderr"));

  const std::string bind = Bind(7000).bytes();
  const std::string out_of_sync = Pdu(0x300, 9001).bytes();
  std::mt19937 rng(20261217);
  const Leftover cases[] = {
      {"out-of-sync header", out_of_sync, true},
      {"header cut short", bind.substr(0, 10), false},
      {"header alone", bind.substr(0, 16), false},
      {"half a bind", bind.substr(0, 16 + (bind.size() - 16) / 2), false},
      {"random bytes", "", false, true},
  };
  uint32_t trn = 1;
  for (const Leftover &c : cases) {
    for (int round = 0; round < kRounds; round++) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      {
        EsmeClient left(port);
        ASSERT_TRUE(left.ok());
        ASSERT_TRUE(left.Send(c.random ? Garbage(&rng) : c.bytes));
        if (c.closed_by_gateway) {
          EXPECT_TRUE(left.ClosedWithin(5000));
        } else {
          usleep(50 * 1000);  // read in part by the gateway, then the client goes
        }
      }
      EsmeClient next(port);
      ASSERT_TRUE(next.ok());
      ++trn;
      ASSERT_TRUE(next.Send(Bind(trn).bytes()));
      smpppeer::Got answer;
      if (!next.Read(&answer, 10000)) {
        ADD_FAILURE() << "the bind was not answered";
        continue;
      }
      EXPECT_EQ(answer.id, kBindTransmitter | smpppeer::kResp);
      EXPECT_EQ(answer.status, 0u);
      EXPECT_EQ(answer.trn, trn) << "answered with another connection's sequence number";
      EXPECT_EQ(next.Enquire(), 0);
      EXPECT_EQ(next.Unbind(), 0);
    }
  }
  EXPECT_TRUE(gateway.Stop());
}

INSTANTIATE_TEST_SUITE_P(BothServingModels, SmppSessionReset,
                         ::testing::Values("CSM=0", "CSM=1"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           return std::string(info.param).substr(4) == "0" ? "Threads"
                                                                           : "StateMachine";
                         });
