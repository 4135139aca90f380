// The cookies a client sends to the API server belong to the request that carries them: a reply
// hands back the cookies of its own request and none of an earlier request on the same kept-alive
// connection, and a client that sends large, ever new cookies on one connection does not grow the
// daemon.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/e2e/e2e_http.h"
#include "tests/e2e/e2e_roads.h"

using namespace kivdtest;
using e2e::HttpReply;
using e2e::Logs;
using e2e::RawHttp;

namespace {

const std::string kQuery = "/bin/send?USERNAME=u&PASSWORD=p&DESTADDR=46700000001&MESSAGE=hi";

// Resident memory of a process in KiB (VmRSS), -1 when it cannot be read.
long RssKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6));
  }
  return -1;
}

class HttpCookie : public e2e::HttpRoads {};

}  // namespace

TEST_P(HttpCookie, AReplyHandsBackOnlyTheCookiesOfItsRequest) {
  e2e::HttpRun run(HttpConfig(port_, smsc_port_, "", ""), port_, smsc_port_);
  ASSERT_TRUE(run.Up());
  Product &p = run.p;
  e2e::Gateway &gateway = *run.gateway;

  RawHttp raw(port_);
  ASSERT_TRUE(raw.ok());
  ASSERT_TRUE(raw.Send(e2e::GetRequest(kQuery, "Cookie: first=1\r\n")));
  const HttpReply one = raw.Read();
  ASSERT_EQ(one.status, 200) << one.head << one.body << Logs(p);
  EXPECT_NE(one.head.find("Set-Cookie: first=1;"), std::string::npos) << one.head;
  ASSERT_TRUE(raw.Send(e2e::GetRequest(kQuery, "Cookie: second=2\r\n")));
  const HttpReply two = raw.Read();
  ASSERT_EQ(two.status, 200) << two.head << two.body << Logs(p);
  EXPECT_NE(two.head.find("Set-Cookie: second=2;"), std::string::npos) << two.head;
  EXPECT_EQ(two.head.find("first"), std::string::npos) << two.head;
  ASSERT_TRUE(raw.Send(e2e::GetRequest(kQuery)));
  const HttpReply three = raw.Read();
  ASSERT_EQ(three.status, 200) << three.head << three.body << Logs(p);
  EXPECT_EQ(three.Header("Set-Cookie"), "") << three.head;
  EXPECT_TRUE(gateway.Stop());
}

// 300 requests on one connection, each with a new cookie of 60 KB: the daemon grows by less than
// 10 MB (a jar kept for the connection would hold all 18 MB of them, and hand them all back).
TEST_P(HttpCookie, LargeNewCookiesOnOneConnectionDoNotGrowTheDaemon) {
  Product p(HttpConfig(port_, smsc_port_, "", ""));
  // Freed memory is reused at once rather than held back to catch a late use.
  p.add_env("ASAN_OPTIONS=quarantine_size_mb=1");
  e2e::WriteHttpUsers(p);
  e2e::Smsc smsc(p, smsc_port_, {});
  ASSERT_TRUE(smsc.up()) << smsc.Text();
  const pid_t pid = e2e::StartGateway(p, port_);
  ASSERT_GT(pid, 0) << Logs(p) << read_file(p.path("stderr"));
  ASSERT_TRUE(smsc.WaitFor("bind", 1)) << smsc.Text() << Logs(p);

  RawHttp raw(port_);
  ASSERT_TRUE(raw.ok());
  const std::string big(60 * 1000, 'v');
  // A first round brings every buffer of the serving path to its working size.
  auto round = [&](int from, int to) {
    for (int i = from; i < to; i++) {
      if (!raw.Send(e2e::GetRequest("/nothing", "Cookie: c" + std::to_string(i) + "=" + big +
                                                    "\r\n")))
        return false;
      const HttpReply r = raw.Read();
      if (r.status != 404) {
        ADD_FAILURE() << i << ": " << r.head;
        return false;
      }
    }
    return true;
  };
  ASSERT_TRUE(round(0, 20));
  const long before = RssKib(pid);
  ASSERT_GT(before, 0);
  ASSERT_TRUE(round(20, 320));
  const long after = RssKib(pid);
  EXPECT_LT(after - before, 10 * 1024) << before << " KiB before, " << after << " KiB after";
  EXPECT_TRUE(e2e::StopGateway(p, pid));
}

KIV_HTTP_ROADS(HttpCookie);
