// Requests /bin/send refuses as a whole, through kivd with curl: each answers its one entry (no id,
// the code, the text) with its status, the connection ends after the reply, and the SMSC behind
// `out` never sees the message. Logins on a connector with XAUTH BASIC are challenged. The total
// queue limit answers 503.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e_http.h"
#include "tests/e2e/e2e_roads.h"

using namespace kivdtest;
using e2e::Curl;
using e2e::Field;
using e2e::HttpReply;
using e2e::kCredentials;
using e2e::Logs;
using e2e::OneEntry;

namespace {

class HttpRefusal : public e2e::HttpRoads {};

}  // namespace

TEST_P(HttpRefusal, EachWholeRequestRefusalHasItsEntryAndStatus) {
  const int basic_port = free_port();
  e2e::HttpRun run(HttpConfig(port_, smsc_port_, "", "VALID_DESTADDR_IN=46[0-9]+\n") +
                   HttpConnector("basic", basic_port, "XAUTH=BASIC\n"), port_, smsc_port_);
  ASSERT_TRUE(run.Up());
  Product &p = run.p;
  e2e::Smsc &smsc = *run.smsc;
  e2e::Gateway &gateway = *run.gateway;

  const std::string base = "http://127.0.0.1:" + std::to_string(port_) + "/bin/send";
  const std::string basic = "http://127.0.0.1:" + std::to_string(basic_port) + "/bin/send";
  const std::string hello = "&DESTADDR=46700000001&MESSAGE=hello";
  enum Challenge { kNone, kPlain, kBasic };
  struct Case {
    const char *what;
    std::vector<std::string> args;
    int status, code;
    std::string text;
    Challenge challenge;  // the WWW-Authenticate line a 401 carries
  };
  const std::vector<Case> cases = {
      {"wrong password", {base + "?USERNAME=u&PASSWORD=wrong" + hello}, 401, 3, "Login failed",
       kPlain},
      {"unknown user", {base + "?USERNAME=nobody&PASSWORD=p" + hello}, 401, 3, "Login failed",
       kPlain},
      {"wrong Basic password under XAUTH", {"-u", "u:wrong", basic + "?DESTADDR=46700000001&MESSAGE=hello"},
       401, 3, "Login failed", kBasic},
      // The header's (empty) credentials replace the parameters: no user at all is refused as
      // access denied (10).
      {"parameters without a Basic header under XAUTH", {basic + "?" + kCredentials + hello}, 401,
       10, "Login failed", kBasic},
      {"no parameters", {base}, 200, 2, "Mandatory parameters are missing", kNone},
      {"a JSON body that is no object",
       {"-H", "Content-Type: application/json", "--data", "[\"DESTADDR\"]", base}, 200, 2,
       "Mandatory parameters are missing", kNone},
      {"no DESTADDR", {base + "?" + kCredentials + "&MESSAGE=hello"}, 200, 8,
       "Recipient (DESTADDR) is missing", kNone},
      {"the only recipient refused", {base + "?" + kCredentials + "&DESTADDR=4912345&MESSAGE=hi"},
       200, 8, "Receiver (DESTADDR) 4912345 not allowed, rejected", kNone},
      {"UCS-2 text of three hex digits",
       {base + "?" + kCredentials + "&DESTADDR=46700000001&CHARCODE=4&MESSAGE=abc"}, 200, 11,
       "Invalid message data.", kNone},
      {"UDH over 512 hex digits",
       {base + "?" + kCredentials + hello + "&UDH=" + std::string(514, 'A')}, 200, 15,
       "UDH too large", kNone},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string err;
    const HttpReply r = Curl(p, c.args, &err);
    ASSERT_EQ(r.status, c.status) << r.head << r.body << err << Logs(p);
    EXPECT_TRUE(OneEntry(r.body, c.code, c.text, false)) << r.body;
    EXPECT_EQ(r.Header("Connection"), "close") << r.head;
    switch (c.challenge) {
      case kNone:
        EXPECT_EQ(r.Header("WWW-Authenticate"), "") << r.head;
        break;
      case kPlain:
        EXPECT_EQ(r.Header("WWW-Authenticate"), "X-ZRT-KIV") << r.head;
        break;
      case kBasic:
        EXPECT_NE(r.Header("Server"), "") << r.head;
        EXPECT_EQ(r.Header("WWW-Authenticate"), "Basic realm=\"" + r.Header("Server") + "\"")
            << r.head;
        break;
    }
  }
  // In the JSON form the refused address's quote and line feed are escaped: the document stays
  // valid JSON.
  const HttpReply json = Curl(p, {"http://127.0.0.1:" + std::to_string(port_) +
                                  "/bin/send.json?" + kCredentials +
                                  "&DESTADDR=4%229%0A1&MESSAGE=hello"});
  ASSERT_EQ(json.status, 200) << json.head << json.body;
  const std::string results =
      "{\n\t\"results\": [\n\t{\n\t\t\"status\": \"8\",\n\t\t\"statustext\": "
      "\"Receiver (DESTADDR) 4\\\"9\\n1 not allowed, rejected\"\n\t}\n\t]";
  EXPECT_EQ(json.body.substr(0, results.size()), results) << json.body;
  EXPECT_TRUE(e2e::EndsWith(json.body, "}\r\n")) << json.body;

  // A good request last: once it is at the SMSC, nothing refused went before it.
  const HttpReply good = Curl(p, {base + "?" + kCredentials + "&DESTADDR=46700000002&MESSAGE=ok"});
  ASSERT_EQ(good.status, 200) << good.head << good.body;
  ASSERT_TRUE(smsc.WaitFor("submit", 1)) << smsc.Text() << Logs(p);
  EXPECT_TRUE(gateway.Stop());
  ASSERT_EQ(smsc.Of("submit").size(), 1u) << smsc.Text();
  EXPECT_EQ(Field(smsc.Of("submit")[0], "destination_addr"), "46700000002");
}

// With MAXTOTALQUEUESIZE 1 and nobody where `out` connects, the messages stay queued; once the
// total is over the limit a request gets 503 with (17, "Server busy") and the connection ends.
TEST_P(HttpRefusal, TotalQueueLimitAnswersServerBusy) {
  e2e::HttpRun run(HttpConfig(port_, smsc_port_, "MAXTOTALQUEUESIZE=1\n", ""),
                   port_, smsc_port_, false);
  ASSERT_TRUE(run.Up());
  Product &p = run.p;
  e2e::Gateway &gateway = *run.gateway;

  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/bin/send?" +
                          kCredentials + "&MESSAGE=hello&DESTADDR=4670000000";
  int accepted = 0;
  HttpReply busy;
  // The total is counted again at most once a second: a few more pass before the refusal.
  ASSERT_TRUE(eventually(
      [&] {
        const HttpReply r = Curl(p, {url + std::to_string(accepted)});
        if (r.status == 200 && OneEntry(r.body, 0, "OK", true)) {
          accepted++;
          return false;
        }
        // The receive processing checks the same limit: in the second the count is renewed
        // between the two checks, the message is refused there instead (500).
        if (r.status == 500) return false;
        busy = r;
        return true;
      },
      15))
      << Logs(p);
  EXPECT_GE(accepted, 2);
  ASSERT_EQ(busy.status, 503) << busy.head << busy.body << Logs(p);
  EXPECT_TRUE(OneEntry(busy.body, 17, "Server busy", false)) << busy.body;
  EXPECT_EQ(busy.Header("Connection"), "close") << busy.head;
  EXPECT_TRUE(gateway.Stop());
  // What was accepted is kept; the refused one is not.
  EXPECT_EQ(e2e::StoredMessages(e2e::ExportXml(p)).size(), static_cast<size_t>(accepted));
}

KIV_HTTP_ROADS(HttpRefusal);
