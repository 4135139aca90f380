// Passwords of API callers never reach a log file: kivd logs everything at DEBUG2 (the general
// log, the connector logs and the PDU log of `in`), callers log in every way the API offers
// (query string, form body, JSON body, Basic header, and the less usual spellings of the password
// parameter that the parameter reader still takes for one), and no file of the log directory holds
// the password afterwards. Each login is accepted, so each request did carry the password.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

// Long enough that no other text of a log holds it by chance.
const std::string kSecret = "Zq7SecretPw";

class HttpSecrets : public e2e::HttpRoads {};

}  // namespace

TEST_P(HttpSecrets, NoLogFileHoldsTheCallersPassword) {
  const int basic_port = free_port();
  e2e::HttpRun run(HttpConfig(port_, smsc_port_, "LOGLEVEL=DEBUG2\n",
                                   "LOGLEVEL=DEBUG2\nLOGPDU=1\n") +
                   HttpConnector("basic", basic_port,
                                      "XAUTH=BASIC\nLOGLEVEL=DEBUG2\nLOGPDU=1\n"),
                   port_, smsc_port_, true, kSecret);
  ASSERT_TRUE(run.Up({basic_port}));
  Product &p = run.p;
  e2e::Smsc &smsc = *run.smsc;
  e2e::Gateway &gateway = *run.gateway;

  const std::string base = "http://127.0.0.1:" + std::to_string(port_) + "/bin/send";
  const std::string basic = "http://127.0.0.1:" + std::to_string(basic_port) + "/bin/send";
  const std::string hello = "&DESTADDR=46700000001&MESSAGE=hello";
  const std::string json = "{\"USERNAME\":\"u\",\"PASSWORD\":\"" + kSecret +
                           "\",\"DESTADDR\":\"46700000001\",\"MESSAGE\":\"hello\"}";
  struct Case {
    const char *what;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"query string", {base + "?USERNAME=u&PASSWORD=" + kSecret + hello}},
      {"query string of /bin/send.json", {base + ".json?USERNAME=u&PASSWORD=" + kSecret + hello}},
      {"form body", {"--data", "USERNAME=u&PASSWORD=" + kSecret + hello, base}},
      {"form body, chunked",
       {"-H", "Transfer-Encoding: chunked", "--data", "USERNAME=u&PASSWORD=" + kSecret + hello,
        base}},
      {"JSON body", {"-H", "Content-Type: application/json", "--data", json, base}},
      {"Basic header", {"-u", "u:" + kSecret, basic + "?DESTADDR=46700000001&MESSAGE=hello"}},
      // The name escaped, given as the option's number, or the value as a bare segment that the
      // reader adds to the parameter before it.
      {"escaped name", {base + "?USERNAME=u&PASS%57ORD=" + kSecret + hello}},
      {"option number", {base + "?USERNAME=u&23=" + kSecret + hello}},
      {"bare segment", {base + "?USERNAME=u&PASSWORD=x&" + kSecret + hello}},
      {"user information in an absolute target",
       {"--request-target",
        "http://u:" + kSecret + "@127.0.0.1/bin/send?USERNAME=u&PASSWORD=" + kSecret + hello,
        base}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string err;
    const HttpReply r = Curl(p, c.args, &err);
    ASSERT_EQ(r.status, 200) << r.head << r.body << err << Logs(p);
    if (r.Header("Content-Type") == "text/plain") {
      EXPECT_TRUE(OneEntry(r.body, 0, "OK", true)) << r.body;
    }
  }
  ASSERT_TRUE(smsc.WaitFor("submit", cases.size())) << smsc.Text() << Logs(p);
  EXPECT_TRUE(gateway.Stop());

  // The requests were logged (URL, parameters, PDUs), their passwords masked.
  EXPECT_NE(read_file(p.path("log/connector.in")).find("/bin/send"), std::string::npos);
  EXPECT_NE(read_file(p.path("log/pdu.in")).find("PASSWORD=*"), std::string::npos);
  size_t files = 0;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(p.path("log"))) {
    if (!entry.is_regular_file()) continue;
    files++;
    const std::string text = read_file(entry.path().string());
    const size_t at = text.find(kSecret);
    EXPECT_EQ(at, std::string::npos)
        << entry.path() << ": "
        << text.substr(text.rfind('\n', at == std::string::npos ? 0 : at) + 1, 300);
  }
  EXPECT_GE(files, 3u);
}

KIV_HTTP_ROADS(HttpSecrets);
