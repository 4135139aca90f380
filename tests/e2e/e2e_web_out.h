// What the tests of outgoing HTTP connectors share: kivd with an incoming HTTP connector `in`
// (the caller of e2e_http.h, users from a file) whose ROUTE is an outgoing HTTP connector `web`
// toward http_app.py (e2e_app.h), and optionally an incoming SMPP connector for esme.js routed
// there too; messages handed in with /bin/send (curl), one at a time, their ids taken from the
// accepted entry; and the event lines `web` logged for its sends (" SEND OK", " SEND ERR" with the
// status in its info) read back. Every wait is bounded.
#ifndef KIV_TESTS_E2E_E2E_WEB_OUT_H
#define KIV_TESTS_E2E_E2E_WEB_OUT_H

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/e2e_app.h"
#include "tests/e2e/e2e_gateway.h"
#include "tests/e2e/e2e_http.h"
#include "tests/e2e/e2e_relay.h"

namespace e2e {

// server.cfg: `in` on in_port (ROUTE=web) and `web` of protocol (HTTP or a dialect) toward url
// with RETRYTIME=1 and web_keys, then the further connectors given.
inline std::string WebOutConfig(int in_port, const std::string &url, const std::string &web_keys,
                                const std::string &protocol = "HTTP",
                                const std::string &more = "") {
  return "CONNECTOR web <\nPROTOCOL=" + protocol +
         "\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=" + url + "\nRETRYTIME=1\nLOGLEVEL=DEBUG\n" +
         web_keys +
         ">\nCONNECTOR in <\nPROTOCOL=HTTP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
         std::to_string(in_port) + "\nROUTE=web\nUSERS=users.txt\n>\n" + more;
}

// An incoming SMPP connector `smpp` on port with ROUTE=web, for esme.js (system_id "esme",
// password "secret", from smppusers.txt).
inline std::string SmppToWeb(int port) {
  return "CONNECTOR smpp <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
         std::to_string(port) + "\nROUTE=web\nUSERS=smppusers.txt\n>\n";
}

// kivd on such a product beside the web application on app_port (its script of replies given),
// started in that order; members go in the reverse order.
class WebOutRun {
 public:
  WebOutRun(const std::string &config, int in_port, int app_port,
            const std::vector<std::string> &replies)
      : p(config), in_port_(in_port) {
    WriteHttpUsers(p);
    std::ofstream(p.path("smppusers.txt")) << "esme secret\n";
    app.emplace(p, app_port, replies);
    if (app->up()) gateway.emplace(p, in_port);
  }
  ::testing::AssertionResult Up() const {
    if (!app->up()) return ::testing::AssertionFailure() << "http_app.py did not start";
    if (!gateway->up())
      return ::testing::AssertionFailure() << Logs(p) << kivdtest::read_file(p.path("stderr"));
    return ::testing::AssertionSuccess();
  }
  // /bin/send of one message with further query parameters (already encoded); the id of its
  // accepted entry, "" when it was not accepted.
  std::string Send(const std::string &dest, const std::string &text,
                   const std::string &more = "") {
    const HttpReply r = Curl(p, {"http://127.0.0.1:" + std::to_string(in_port_) + "/bin/send?" +
                                 kCredentials + "&DESTADDR=" + dest + "&MESSAGE=" + text + more});
    const size_t nl = r.body.find('\n');
    if (r.status != 200 || nl == std::string::npos || r.body.compare(nl, 3, "\n0\n") != 0) {
      ADD_FAILURE() << "not accepted: " << r.status << " " << r.head << r.body;
      return "";
    }
    return r.body.substr(0, nl);
  }
  // The lines of web's event log holding what ("SEND OK", ...).
  std::vector<std::string> WebLines(const std::string &what) const {
    std::vector<std::string> of;
    for (const std::string &line : Lines(kivdtest::read_file(p.path("log") + "/connector.web")))
      if (line.find(what) != std::string::npos) of.push_back(line);
    return of;
  }
  bool WaitForWebLines(const std::string &what, size_t n, int secs = 20) const {
    return kivdtest::eventually([&] { return WebLines(what).size() >= n; }, secs);
  }
  std::string Text() const {
    return Logs(p) + "\n--- the web application:\n" + (app ? app->Text() : "");
  }

  kivdtest::Product p;
  std::optional<WebApp> app;
  std::optional<Gateway> gateway;

 private:
  int in_port_;
};

// The fixture: node peers (for the tests that also use esme.js), and two free ports.
class WebOutPeers : public RelayPeers {
 protected:
  void SetUp() override {
    RelayPeers::SetUp();
    app_port_ = kivdtest::free_port();
    while (app_port_ == port_ || app_port_ == smsc_port_) app_port_ = kivdtest::free_port();
  }
  int app_port_ = 0;
};

}  // namespace e2e

#endif  // KIV_TESTS_E2E_E2E_WEB_OUT_H
