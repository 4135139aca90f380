// A message from the SMSC to a web application, end to end: smsc.js sends a plain deliver_sm to
// kivd's outgoing SMPP connector `out`, which takes it (deliver_sm_resp 0) and routes it to `web`,
// an outgoing HTTP connector toward http_app.py. The application records the request in each format
// the connector speaks (form parameters by GET and by POST, JSON, a URL template), and its answer
// decides the message's end: a 503 is retried until a 200 takes it, a 404 fails it at once, and a
// 200 whose body is "-1" fails it with status 400. Both sending roads (CSM 1 and CSM 0).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e_app.h"

using namespace kivdtest;
using e2e::AppRequest;
using e2e::Field;
using e2e::Logs;

namespace {

// The text of the SMSC's message: a blank and double quotes to be encoded.
const char kDeliver[] = "deliver:4930999:4915100000:Hello%20%22web%22";

class HttpOutMo : public e2e::RelayPeers {
 protected:
  void SetUp() override {
    RelayPeers::SetUp();
    app_port_ = free_port();
    while (app_port_ == port_ || app_port_ == smsc_port_) app_port_ = free_port();
  }
  int app_port_ = 0;
};

// The value of name in pairs; "?" when it is not there.
std::string Value(const std::vector<std::pair<std::string, std::string>> &pairs,
                  const std::string &name) {
  for (const auto &kv : pairs)
    if (kv.first == name) return kv.second;
  return "?";
}

// The form parameters of the message as its form dialect writes them: the id first, the addresses
// in order, the text URL-encoded with blanks as "+" and last, no empty item (so no trailing "&"),
// and no DLRADDRESS or credentials (`web` has none).
void ExpectOzmForm(const std::string &form) {
  SCOPED_TRACE(form);
  const auto pairs = e2e::Pairs(form);
  ASSERT_GE(pairs.size(), 4u);
  EXPECT_EQ(pairs.front().first, "ID");
  EXPECT_NE(pairs.front().second, "");
  EXPECT_EQ(pairs.back().first, "MESSAGE");
  EXPECT_EQ(pairs.back().second, "Hello+%22web%22");
  EXPECT_EQ(Value(pairs, "SOURCEADDR"), "4930999");
  EXPECT_EQ(Value(pairs, "DESTADDR"), "4915100000");
  size_t source = 0, dest = 0;
  for (size_t i = 0; i < pairs.size(); i++) {
    EXPECT_NE(pairs[i].first, "") << "an empty item at " << i;
    EXPECT_NE(pairs[i].first, "DLRADDRESS");
    EXPECT_NE(pairs[i].first, "USERNAME");
    EXPECT_NE(pairs[i].first, "PASSWORD");
    if (pairs[i].first == "SOURCEADDR") source = i;
    if (pairs[i].first == "DESTADDR") dest = i;
  }
  EXPECT_LT(source, dest);
  EXPECT_NE(form.back(), '&');
}

}  // namespace

// One deliver_sm per format and road; the request the application recorded.
TEST_F(HttpOutMo, MessageReachesTheAppInEachFormat) {
  enum Format { kFormGet, kFormPost, kJson, kTemplate };
  struct Case {
    const char *what;
    Format format;
    const char *protocol, *path, *keys;
  };
  const Case formats[] = {
      {"form parameters, GET (SMSCOP 1)", kFormGet, "HTTP", "/mo", "DEFAULT_SMSCOP=1\n"},
      {"form parameters, POST (SMSCOP 3, outgoing HTTP's default)", kFormPost, "HTTP", "/mo", ""},
      {"JSON", kJson, "HTTP-JSON", "/mo", ""},
      {"URL template", kTemplate, "HTTP-DYNAMIC",
       "/mo/{SOURCEADDR}?to={DESTADDR}&text={MESSAGE}&hex={MESSAGE/hex}&id={ID}",
       "DEFAULT_SMSCOP=1\n"},
  };
  auto one = [&](const Case &c, int csm) {
    e2e::WebRun run(
        e2e::WebOutConfig(port_, smsc_port_, app_port_, {c.protocol, c.path, csm, c.keys}), port_,
        smsc_port_, app_port_, {"200 body=OK"}, {kDeliver});
    ASSERT_TRUE(run.Up());
    ASSERT_TRUE(run.smsc->WaitFor("deliver_sm_resp", 1)) << run.smsc->Text() << Logs(run.p);
    EXPECT_EQ(Field(run.smsc->Of("deliver_sm_resp")[0], "status"), "0");
    EXPECT_EQ(Field(run.smsc->Of("deliver_sm_resp")[0], "kind"), "plain");
    ASSERT_TRUE(run.app.WaitForRequests(1)) << run.app.Text() << Logs(run.p);
    // The application took it: it is not sent again.
    EXPECT_TRUE(eventually([&] { return run.WebLog().find(" SEND OK") != std::string::npos; }, 10))
        << run.WebLog();
    const AppRequest r = run.app.Requests()[0];
    EXPECT_EQ(r.version, "HTTP/1.1");
    EXPECT_EQ(r.Header("Host").rfind("127.0.0.1", 0), 0u) << r.Header("Host");
    switch (c.format) {
      case kFormGet:
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.path, "/mo");
        EXPECT_EQ(r.body, "");
        ExpectOzmForm(r.query);
        break;
      case kFormPost:
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, "/mo");
        EXPECT_EQ(r.Header("Content-Type").rfind("application/x-www-form-urlencoded", 0), 0u)
            << r.Header("Content-Type");
        EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
        ExpectOzmForm(r.body);
        break;
      case kJson: {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, "/mo");
        EXPECT_EQ(r.Header("Content-Type").rfind("application/json", 0), 0u)
            << r.Header("Content-Type");
        const std::string &b = r.body;
        EXPECT_EQ(b.rfind("{ \"id\": \"", 0), 0u) << b;
        EXPECT_EQ(b.substr(b.size() < 2 ? 0 : b.size() - 2), " }") << b;
        EXPECT_NE(b.find(", \"message\": \"Hello \\\"web\\\"\""), std::string::npos) << b;
        EXPECT_NE(b.find(", \"sourceaddr\": \"4930999\""), std::string::npos) << b;
        EXPECT_NE(b.find(", \"destaddr\": \"4915100000\""), std::string::npos) << b;
        EXPECT_EQ(b.find("\"username\""), std::string::npos) << b;
        break;
      }
      case kTemplate: {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.path, "/mo/4930999");
        const auto q = e2e::Pairs(r.query);
        EXPECT_EQ(Value(q, "to"), "4915100000") << r.target;
        EXPECT_EQ(Value(q, "text"), "Hello+%22web%22") << r.target;
        EXPECT_EQ(Value(q, "hex"), e2e::Hex("Hello \"web\"")) << r.target;
        EXPECT_NE(Value(q, "id"), "") << r.target;
        EXPECT_NE(Value(q, "id"), "?") << r.target;
        break;
      }
    }
    EXPECT_TRUE(run.gateway->Stop());
    EXPECT_EQ(run.app.Requests().size(), 1u) << run.app.Text();
  };
  for (int csm : {1, 0})
    for (const Case &c : formats) {
      SCOPED_TRACE(std::string(c.what) + ", CSM " + std::to_string(csm));
      one(c, csm);
    }
}

// What the application's answer makes of the message: a 503 is retried (the same message, by its
// id, until the 200 takes it); a 404 fails it without a retry; a 200 whose body is "-1" fails it
// with status 400. A failure shows in `web`'s event line with the status as REASON.
TEST_F(HttpOutMo, AnswerDecidesRetryOrFailure) {
  struct Case {
    const char *what;
    std::vector<std::string> replies;
    size_t requests;      // the requests the message makes
    const char *outcome;  // in `web`'s event lines
  };
  const Case cases[] = {
      {"503, then 200", {"503", "200 body=OK"}, 2, " SEND OK"},
      {"404", {"404"}, 1, "REASON:404"},
      {"200 with -1", {"200 body=-1"}, 1, "REASON:400"},
  };
  auto one = [&](const Case &c, int csm) {
    e2e::WebRun run(e2e::WebOutConfig(port_, smsc_port_, app_port_, {"HTTP", "/mo", csm, ""}),
                    port_, smsc_port_, app_port_, c.replies, {kDeliver});
    ASSERT_TRUE(run.Up());
    ASSERT_TRUE(run.smsc->WaitFor("deliver_sm_resp", 1)) << run.smsc->Text() << Logs(run.p);
    EXPECT_EQ(Field(run.smsc->Of("deliver_sm_resp")[0], "status"), "0");
    ASSERT_TRUE(run.app.WaitForRequests(c.requests, 30)) << run.app.Text() << Logs(run.p);
    ASSERT_TRUE(eventually([&] { return run.WebLog().find(c.outcome) != std::string::npos; }, 20))
        << run.WebLog() << run.app.Text();
    // Time for a retry that must not come (RETRYTIME is 1 s).
    sleep(3);
    const std::vector<AppRequest> got = run.app.Requests();
    ASSERT_EQ(got.size(), c.requests) << run.app.Text() << run.WebLog();
    const std::string id = e2e::Param(got[0].Form(), "ID");
    EXPECT_NE(id, "?") << got[0].Form();
    for (const AppRequest &r : got) EXPECT_EQ(e2e::Param(r.Form(), "ID"), id) << r.Form();
    if (c.requests == 1) {
      EXPECT_EQ(count_of(run.WebLog(), " SEND OK"), 0) << run.WebLog();
      EXPECT_NE(run.WebLog().find(" SEND ERR"), std::string::npos) << run.WebLog();
    }
    EXPECT_TRUE(run.gateway->Stop());
  };
  for (int csm : {1, 0})
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", CSM " + std::to_string(csm));
      one(c, csm);
    }
}
