// The login of a kept-alive HTTP connection through kivd, from a raw socket: a later request
// without credentials is served on the earlier login (credits checked only), but one that carries
// credentials is checked again, and a wrong password is refused 401 whoever logged in before, by
// parameters and under XAUTH BASIC alike. On a connector with LOCALIPS (a proxy of the operator's
// pools connections of many clients) no request is served on an earlier one's login. Only the
// accepted messages reach the SMSC.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e_http.h"
#include "tests/e2e/e2e_roads.h"

using namespace kivdtest;
using e2e::HttpReply;
using e2e::Logs;
using e2e::OneEntry;
using e2e::RawHttp;

namespace {

class HttpKeptLogin : public e2e::HttpRoads {};

}  // namespace

TEST_P(HttpKeptLogin, CredentialsAreAlwaysCheckedAndProxiesShareNoLogin) {
  const int basic_port = free_port(), proxied_port = free_port();
  e2e::HttpRun run(HttpConfig(port_, smsc_port_, "", "") +
                   HttpConnector("basic", basic_port, "XAUTH=BASIC\n") +
                   HttpConnector("proxied", proxied_port, "LOCALIPS=127.0.0.0/8\n"),
                   port_, smsc_port_);
  ASSERT_TRUE(run.Up({basic_port, proxied_port}));
  Product &p = run.p;
  e2e::Smsc &smsc = *run.smsc;
  e2e::Gateway &gateway = *run.gateway;

  const std::string basic_good = "Authorization: Basic dTpw\r\n";           // u:p
  const std::string basic_wrong = "Authorization: Basic dTp3cm9uZw==\r\n";  // u:wrong
  struct Step {
    std::string params;  // before DESTADDR and MESSAGE
    std::string header;
    int status, code;    // code 0: accepted
  };
  struct Case {
    const char *what;
    int port;
    std::vector<Step> steps;  // on one connection; a refusal closes it and ends the case
  };
  const std::vector<Case> cases = {
      // A user name alone is a credential too: checked, and without its password refused.
      {"parameters",
       port_,
       {{"USERNAME=u&PASSWORD=p&", "", 200, 0}, {"", "", 200, 0}, {"USERNAME=u&", "", 401, 10}}},
      {"wrong password after a login",
       port_,
       {{"USERNAME=u&PASSWORD=p&", "", 200, 0}, {"USERNAME=u&PASSWORD=wrong&", "", 401, 3}}},
      {"XAUTH BASIC",
       basic_port,
       {{"", basic_good, 200, 0}, {"", "", 200, 0}, {"", basic_wrong, 401, 3}}},
      // No credentials: a login without a user name, refused as access denied (10).
      {"LOCALIPS", proxied_port, {{"USERNAME=u&PASSWORD=p&", "", 200, 0}, {"", "", 401, 10}}},
  };
  int accepted = 0, dest = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    RawHttp conn(c.port);
    ASSERT_TRUE(conn.ok());
    for (const Step &s : c.steps) {
      SCOPED_TRACE(s.params + s.header);
      const std::string query = "/bin/send?" + s.params + "DESTADDR=4670000" +
                                std::to_string(100 + ++dest) + "&MESSAGE=hello";
      ASSERT_TRUE(conn.Send(e2e::GetRequest(query, s.header)));
      const HttpReply r = conn.Read();
      ASSERT_EQ(r.status, s.status) << r.head << r.body << Logs(p);
      if (s.code == 0) {
        EXPECT_TRUE(OneEntry(r.body, 0, "OK", true)) << r.body;
        accepted++;
      } else {
        EXPECT_TRUE(OneEntry(r.body, s.code, "Login failed", false)) << r.body;
        EXPECT_TRUE(conn.ClosedWithin(10000));
      }
    }
  }
  // The accepted ones reach the SMSC; a good request last shows that nothing refused went before.
  RawHttp last(port_);
  ASSERT_TRUE(last.Send(e2e::GetRequest("/bin/send?USERNAME=u&PASSWORD=p&DESTADDR=4670000999"
                                        "&MESSAGE=last")));
  ASSERT_EQ(last.Read().status, 200) << Logs(p);
  ASSERT_TRUE(smsc.WaitFor("submit", accepted + 1)) << smsc.Text() << Logs(p);
  EXPECT_TRUE(gateway.Stop());
  EXPECT_EQ(smsc.Of("submit").size(), static_cast<size_t>(accepted + 1)) << smsc.Text();
}

KIV_HTTP_ROADS(HttpKeptLogin);
