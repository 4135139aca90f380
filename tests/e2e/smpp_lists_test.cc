// kivd with address black and white lists on an incoming SMPP connector `in`: the general
// BLACKLIST and the connector's WHITELIST decide each submit as the ESME sees it (0x0A for a
// refused sender, 0x0B for a refused receiver), the connector log holds the periodic line of a
// refusal, a changed list takes effect at `kivd --reload` without dropping the session, a list
// with a bad line leaves the old one in force at a reload, and `kivd --verify` fails on it. A bad
// connector list refuses its connector; a bad general list stops the start.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/e2e/e2e_gateway.h"
#include "tests/protocol/smpp/smpp_peers.h"

using namespace kivdtest;

namespace {

struct Submit {
  const char *source, *dest;
  long status;
};

void Check(smpppeer::EsmeClient &esme, const Submit *cases, size_t n) {
  for (size_t i = 0; i < n; i++)
    EXPECT_EQ(esme.Submit(cases[i].source, cases[i].dest, "hi"), cases[i].status)
        << cases[i].source << " -> " << cases[i].dest;
}

void Write(const Product &p, const char *name, const char *text) {
  std::ofstream(p.path(name)) << text;
}

}  // namespace

TEST(SmppLists, GeneralAndConnectorListsAcrossReloads) {
  const int port = free_port();
  Product p(e2e::GatewayConfig(port, "BLACKLIST=black.txt\n", "INSTANCES=2\nLOGLEVEL=INFO\nWHITELIST=white.txt\n"));
  Write(p, "black.txt",
        "4670\tREJECT\n"
        "4671\tREJECT destaddr\n"
        "4672 REJECT\n"  // a space is part of the address: it lists no real number
        "468*\tREJECT\n"
        "4680\tLOG\n");  // after the wildcard: never reached
  Write(p, "white.txt", "4*\tOK destaddr\n");  // destinations only: every sender passes it
  e2e::Gateway gateway(p, port);
  ASSERT_TRUE(gateway.up()) << p.log() << read_file(p.path("stderr"));
  smpppeer::EsmeClient esme("127.0.0.1", port);
  ASSERT_TRUE(esme.ok());
  ASSERT_EQ(esme.Bind("lists", "pw", smpppeer::kBindTransceiver), 0);
  const Submit before[] = {
      {"4670", "4000", 0x0A}, {"4000", "4670", 0},    {"4000", "4671", 0x0B},
      {"4671", "4000", 0},    {"4672", "4000", 0},    {"4680", "4000", 0x0A},
      {"4000", "5000", 0x0B}, {"4673", "4000", 0},
  };
  Check(esme, before, sizeof before / sizeof before[0]);
  const std::string in = p.path("log/connector.in");
  EXPECT_TRUE(eventually(
      [&] {
        return count_of(p.log() + read_file(in), "Sender 4670 from IP 127.0.0.1 accessing connector in "
                                       "rejected by the General Blacklist") >= 1;
      },
      10))
      << p.log() << read_file(in);
  EXPECT_GE(count_of(p.log() + read_file(in), "Receiver 5000 from IP 127.0.0.1 accessing connector in "
                                    "rejected by the Connector Whitelist"),
            1);

  // A changed general list, read at the reload; the session stays.
  Write(p, "black.txt", "4673\n");
  KivdRun reload = kivd(p, {"--reload"});
  EXPECT_EQ(reload.status, 0) << reload.out << reload.err;
  const Submit after[] = {{"4670", "4000", 0}, {"4673", "4000", 0x0A}, {"4680", "4000", 0}};
  Check(esme, after, sizeof after / sizeof after[0]);

  // A bad line: the reload keeps the list in force, and --verify fails on it.
  Write(p, "black.txt", "4670\n\tREJECT\n");
  kivd(p, {"--reload"});
  Check(esme, after, sizeof after / sizeof after[0]);
  EXPECT_EQ(esme.Enquire(), 0);
  EXPECT_GE(count_of(p.log() + read_file(in), "black.txt' has a bad line"), 1)
      << p.log();
  esme.Unbind();
  ASSERT_TRUE(gateway.Stop()) << read_file(p.path("stderr"));
  KivdRun verify = kivd(p, {"--verify"});
  EXPECT_NE(verify.status, 0) << verify.out << verify.err;
  Write(p, "black.txt", "4670\n");
  verify = kivd(p, {"--verify"});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
}

// A connector list with a bad line refuses the connector: `kivd --verify` fails, and kivd runs
// without it (nothing listens on its port).
TEST(SmppLists, BadConnectorListRefusesTheConnector) {
  const int port = free_port();
  Product p(e2e::GatewayConfig(port, "", "INSTANCES=1\nBLACKLIST=black.txt\n"));
  Write(p, "black.txt", "4670\tREJECT desaddr\n");
  KivdRun verify = kivd(p, {"--verify"});
  EXPECT_NE(verify.status, 0) << verify.out << verify.err;
  const pid_t pid = spawn(p, {"--fg"});
  ASSERT_TRUE(eventually([&] { return count_of(p.log(), "kivd started\n") >= 1; })) << p.log();
  EXPECT_FALSE(listening(port));
  EXPECT_GE(count_of(p.log() + read_file(p.path("log/connector.in")),
                     "removing incorrect connector `in'"),
            1)
      << p.log();
  EXPECT_TRUE(e2e::StopGateway(p, pid));
}

// A general list with a bad line: kivd does not start (it would run with the gate open), and
// `kivd --verify` says so too.
TEST(SmppLists, BadGeneralListStopsTheStart) {
  const int port = free_port();
  Product p(e2e::GatewayConfig(port, "WHITELIST=white.txt\n", "INSTANCES=1\n"));
  Write(p, "white.txt", "4670\n\tOK\n");
  KivdRun verify = kivd(p, {"--verify"});
  EXPECT_NE(verify.status, 0) << verify.out << verify.err;
  KivdRun start = kivd(p, {"--fg"}, 60);
  EXPECT_NE(start.status, 0) << start.out << start.err;
  EXPECT_NE(start.status, -1) << "kivd did not end";
  EXPECT_EQ(count_of(p.log(), "kivd started\n"), 0) << p.log();
}
