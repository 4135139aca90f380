// HTTP_HEADERS (the extra header lines of the gateway's outgoing HTTP requests) set by a /bin/send
// caller through kivd: by keyword, by its number and in a JSON body, with line ends inside. The
// message is accepted and stored without it, while an ordinary option of the same request is kept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e_http.h"
#include "tests/e2e/e2e_roads.h"

using namespace kivdtest;
using e2e::Curl;
using e2e::HttpReply;
using e2e::Logs;
using e2e::OneEntry;

namespace {

class HttpHeaderOption : public e2e::HttpRoads {};

}  // namespace

TEST_P(HttpHeaderOption, ClientCannotSetHeadersOfOutgoingRequests) {
  // Nobody listens at the SMSC's port: the messages stay stored for the export.
  e2e::HttpRun run(HttpConfig(port_, smsc_port_, "", ""), port_, smsc_port_, false);
  ASSERT_TRUE(run.Up());
  Product &p = run.p;
  e2e::Gateway &gateway = *run.gateway;

  const std::string base = "http://127.0.0.1:" + std::to_string(port_) + "/bin/send";
  const std::string injected = "X-Evil:%20a%0D%0AInjected:%20b";
  const std::string common = "USERNAME=u&PASSWORD=p&MESSAGE=hello&MSC=kept-msc&DESTADDR=";
  struct Case {
    const char *what;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"by keyword", {base + "?" + common + "46700000001&HTTP_HEADERS=" + injected}},
      {"by number", {base + "?" + common + "46700000002&219=" + injected}},
      {"in a form body", {"--data", common + "46700000003&HTTP_HEADERS=" + injected, base}},
      {"in a JSON body",
       {"-H", "Content-Type: application/json", "--data",
        "{\"USERNAME\":\"u\",\"PASSWORD\":\"p\",\"MESSAGE\":\"hello\",\"MSC\":\"kept-msc\","
        "\"DESTADDR\":\"46700000004\",\"HTTP_HEADERS\":\"X-Evil: a\\r\\nInjected: b\"}",
        base}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const HttpReply r = Curl(p, c.args);
    ASSERT_EQ(r.status, 200) << r.head << r.body << Logs(p);
    EXPECT_TRUE(OneEntry(r.body, 0, "OK", true)) << r.body;
  }
  ASSERT_TRUE(gateway.Stop());

  const auto stored = e2e::StoredMessages(e2e::ExportXml(p));
  ASSERT_EQ(stored.size(), cases.size()) << Logs(p);
  for (const auto &[id, qe] : stored) {
    SCOPED_TRACE(id);
    EXPECT_NE(qe.find("<msc>kept-msc</msc>"), std::string::npos) << qe;
    EXPECT_EQ(qe.find("<http_headers"), std::string::npos) << qe;
    EXPECT_EQ(qe.find("Injected"), std::string::npos) << qe;
    EXPECT_EQ(qe.find(e2e::Hex("Injected")), std::string::npos) << qe;
  }
}

KIV_HTTP_ROADS(HttpHeaderOption);
