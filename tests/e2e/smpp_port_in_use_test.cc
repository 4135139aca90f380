// kivd started while another program holds its incoming connector's port: it starts all the same,
// says once that the connector cannot listen yet, and listens as soon as the port is released,
// without a restart: an ESME (esme.js) then binds and unbinds. In both serving models.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e_gateway.h"
#include "tests/e2e/e2e_node.h"
#include "tests/e2e/e2e_relay.h"

using namespace kivdtest;

namespace {

// A plain socket bound to 127.0.0.1:port and listening; -1 when the port could not be had.
int HoldPort(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // not kivd's to inherit
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

class SmppPortInUse : public e2e::NodePeers, public ::testing::WithParamInterface<const char *> {};

}  // namespace

TEST_P(SmppPortInUse, ListensOnceThePortIsReleased) {
  const int port = free_port();
  int holder = HoldPort(port);
  ASSERT_GE(holder, 0);
  Product p(e2e::GatewayConfig(port, "", std::string("INSTANCES=2\n") + GetParam() + "\n"));
  pid_t pid = -1;
  int status = 0;
  ASSERT_TRUE(start_fg(p, &pid, &status)) << p.log() << read_file(p.path("stderr"));
  const std::string waiting = "in cannot listen on port " + std::to_string(port) + " yet";
  EXPECT_TRUE(eventually([&] { return count_of(e2e::Logs(p), waiting) >= 1; }, 10)) << e2e::Logs(p);
  sleep(2);  // attempts made meanwhile are summarised, not logged one by one
  EXPECT_LE(count_of(e2e::Logs(p), "bind to [127.0.0.1]:" + std::to_string(port) + " failed"), 1)
      << e2e::Logs(p);

  close(holder);
  EXPECT_TRUE(eventually([&] { return listening(port); }, 10)) << e2e::Logs(p);
  std::vector<std::string> out = e2e::Esme(p, port, {"bind:transmitter:34", "unbind"});
  ASSERT_EQ(out.size(), 2u) << ::testing::PrintToString(out) << e2e::Logs(p);
  EXPECT_EQ(e2e::Field(out[0], "status"), "0") << out[0];
  EXPECT_EQ(out[1], "unbind_resp status=0");
  EXPECT_TRUE(e2e::StopGateway(p, pid));
}

INSTANTIATE_TEST_SUITE_P(BothServingModels, SmppPortInUse, ::testing::Values("CSM=0", "CSM=1"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           return std::string(info.param) == "CSM=0" ? "Threads" : "StateMachine";
                         });
