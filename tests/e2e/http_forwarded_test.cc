// The forwarded client address through kivd: X-Forwarded-For and X-Forwarded-SourcePort become the
// message's REMOTEIP and REMOTEPORT only on a connector whose LOCALIPS holds the peer (the proxy
// in front of it); from any other peer they are ignored and the connection's own address stays.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/e2e_http.h"
#include "tests/e2e/e2e_roads.h"

using namespace kivdtest;
using e2e::Curl;
using e2e::HttpReply;
using e2e::Logs;
using e2e::OneEntry;

namespace {

class HttpForwarded : public e2e::HttpRoads {};

}  // namespace

TEST_P(HttpForwarded, ForwardedAddressOnlyFromLocalIps) {
  const int proxied_port = free_port();
  // Nobody listens at the SMSC's port: the messages stay stored for the export.
  e2e::HttpRun run(HttpConfig(port_, smsc_port_, "", "") +
                   HttpConnector("proxied", proxied_port, "LOCALIPS=127.0.0.0/8\n"),
                   port_, smsc_port_, false);
  ASSERT_TRUE(run.Up());
  Product &p = run.p;
  e2e::Gateway &gateway = *run.gateway;

  const std::string query = "/bin/send?USERNAME=u&PASSWORD=p&MESSAGE=hello&DESTADDR=";
  const std::vector<std::string> forwarded = {"-H", "X-Forwarded-For: 10.9.8.7", "-H",
                                              "X-Forwarded-SourcePort: 4711"};
  std::vector<std::string> direct_args = forwarded, proxied_args = forwarded;
  direct_args.push_back("http://127.0.0.1:" + std::to_string(port_) + query + "46700000001");
  proxied_args.push_back("http://127.0.0.1:" + std::to_string(proxied_port) + query +
                         "46700000002");
  const HttpReply direct = Curl(p, direct_args);
  const HttpReply proxied = Curl(p, proxied_args);
  ASSERT_EQ(direct.status, 200) << direct.head << direct.body << Logs(p);
  ASSERT_EQ(proxied.status, 200) << proxied.head << proxied.body << Logs(p);
  ASSERT_TRUE(gateway.Stop());

  std::string direct_qe, proxied_qe;
  for (const auto &[id, qe] : e2e::StoredMessages(e2e::ExportXml(p))) {
    if (qe.find(e2e::Hex("46700000001")) != std::string::npos ||
        qe.find("46700000001") != std::string::npos)
      direct_qe = qe;
    if (qe.find(e2e::Hex("46700000002")) != std::string::npos ||
        qe.find("46700000002") != std::string::npos)
      proxied_qe = qe;
  }
  ASSERT_FALSE(direct_qe.empty()) << Logs(p);
  ASSERT_FALSE(proxied_qe.empty()) << Logs(p);
  auto holds = [](const std::string &qe, const std::string &text) {
    return qe.find(text) != std::string::npos || qe.find(e2e::Hex(text)) != std::string::npos;
  };
  EXPECT_TRUE(holds(proxied_qe, "10.9.8.7")) << proxied_qe;
  EXPECT_TRUE(holds(proxied_qe, "4711")) << proxied_qe;
  EXPECT_FALSE(holds(direct_qe, "10.9.8.7")) << direct_qe;
  EXPECT_TRUE(holds(direct_qe, "127.0.0.1")) << direct_qe;
}

KIV_HTTP_ROADS(HttpForwarded);
