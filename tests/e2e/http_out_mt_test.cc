// Messages from a client and delivery reports to a web application, end to end:
//  - esme.js submits to kivd's incoming SMPP connector `in`, routed to `web`, an outgoing HTTP
//    connector toward http_app.py: the request carries the message, and an id in the
//    application's answer (an HLR answer of the Syniverse dialect) becomes the message's SMSC id,
//    under which the answer's own report finds the message's record and reaches the ESME;
//  - a message submitted through `out` to smsc.js with registered_delivery 1: the SMSC's receipt
//    becomes the gateway's report, routed (ROUTEDLR) to `web`, and reaches the application as
//    MSGTYPE=5 with DLRID (the id the ESME was given) and STATUS;
//  - a message whose DLRADDRESS is a URL (set through the HTTP API): its report goes to that URL on
//    a connection of its own, closed after the reply, only when `web`'s URL_ALLOWED_HOSTS names
//    that host and port; any other host is never contacted and the report goes to `web`'s own
//    address.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e_app.h"
#include "tests/e2e/e2e_http.h"

using namespace kivdtest;
using e2e::AppRequest;
using e2e::Decoded;
using e2e::Event;
using e2e::Field;
using e2e::Logs;
using e2e::Param;

namespace {

class HttpOutMt : public e2e::RelayPeers {
 protected:
  void SetUp() override {
    RelayPeers::SetUp();
    app_port_ = Pick();
    app2_port_ = Pick();
    api_port_ = Pick();
  }
  // A free port that no other port of the test has.
  int Pick() const {
    for (;;) {
      const int port = free_port();
      if (port != port_ && port != smsc_port_ && port != app_port_ && port != app2_port_ &&
          port != api_port_)
        return port;
    }
  }
  // The application's port, a second application's, and the incoming HTTP connector's.
  int app_port_ = 0, app2_port_ = 0, api_port_ = 0;
};

// The requests of app that report on a message (MSGTYPE=5).
std::vector<AppRequest> Reports(const e2e::WebApp &app) {
  std::vector<AppRequest> reports;
  for (const AppRequest &r : app.Requests())
    if (Param(r.Form(), "MSGTYPE") == "5") reports.push_back(r);
  return reports;
}

}  // namespace

// A client's message reaches the application with its addresses and text. Its report request goes
// to the application only when `web` says the peer reports (DLR_SUPPORT); otherwise the gateway
// reports from the send's outcome, and the ESME, still bound, gets a delivered receipt.
TEST_F(HttpOutMt, SubmitReachesTheApp) {
  struct Case {
    const char *what;
    const char *keys;
    const char *dlr;  // the request's DLR parameter ("?": none)
  };
  const Case cases[] = {
      {"the gateway reports", "", "?"},
      {"the application reports (DLR_SUPPORT)", "DLR_SUPPORT=1\n", "1"},
  };
  auto one = [&](const Case &c, int csm) {
    e2e::WebRun run(e2e::WebOutConfig(port_, smsc_port_, app_port_, {"HTTP", "/mt", csm, c.keys}),
                    port_, smsc_port_, app_port_, {"200 body=OK"});
    ASSERT_TRUE(run.Up());
    const bool own_report = std::string(c.dlr) == "?";
    const std::vector<std::string> out =
        e2e::Esme(run.p, port_,
                  {"bind:transceiver:34", "submit:4930123:4915100000:Hello%20app:1",
                   own_report ? "deliver" : "quiet:2000", "unbind"});
    ASSERT_EQ(out.size(), 4u) << ::testing::PrintToString(out) << Logs(run.p);
    EXPECT_EQ(Field(out[1], "status"), "0") << out[1];
    ASSERT_TRUE(run.app.WaitForRequests(1)) << Logs(run.p);
    const AppRequest r = run.app.Requests()[0];
    EXPECT_EQ(r.method, "POST");  // SMSCOP 3, the default of outgoing HTTP connectors
    EXPECT_EQ(r.target, "/mt");
    EXPECT_EQ(Param(r.Form(), "SOURCEADDR"), "4930123") << r.Form();
    EXPECT_EQ(Param(r.Form(), "DESTADDR"), "4915100000") << r.Form();
    EXPECT_EQ(Param(r.Form(), "MESSAGE"), "Hello app") << r.Form();
    EXPECT_EQ(Param(r.Form(), "DLR"), c.dlr) << r.Form();
    EXPECT_NE(Param(r.Form(), "ID"), "?") << r.Form();
    EXPECT_TRUE(eventually([&] { return run.WebLog().find(" SEND OK") != std::string::npos; }, 10))
        << run.WebLog();
    if (own_report) {
      ASSERT_EQ(Event(out[2]), "deliver_sm") << out[2] << Logs(run.p);
      const std::string text = Decoded(Field(out[2], "short_message"));
      EXPECT_EQ(text.rfind("id:" + Field(out[1], "message_id") + " ", 0), 0u) << text;
      EXPECT_NE(text.find(" stat:DELIVRD "), std::string::npos) << text;
    } else {
      EXPECT_EQ(out[2], "quiet delivered=0");
    }
    EXPECT_TRUE(run.gateway->Stop());
  };
  for (int csm : {1, 0})
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", CSM " + std::to_string(csm));
      one(c, csm);
    }
}

// The id of the application's answer becomes the message's SMSC id: the event line of its send
// shows it, the report record is keyed by it, and the answer's own report (a delivered HLR status)
// finds that record and reaches the ESME as a receipt for the id it was given.
TEST_F(HttpOutMt, AnswerIdBecomesTheSmscId) {
  auto one = [&](int csm) {
    e2e::WebRun run(e2e::WebOutConfig(port_, smsc_port_, app_port_,
                                      {"HTTP-SYNIVERSEHLR", "/hlr?msisdn={DESTADDR}", csm,
                                       "DLR_LOGLEVEL=DEBUG2\n"}),
                    port_, smsc_port_, app_port_, {"200 body=0|ok|ABC123|1|2||240|08|12345"});
    ASSERT_TRUE(run.Up());
    const std::vector<std::string> out = e2e::Esme(
        run.p, port_,
        {"bind:transceiver:34", "submit:4930123:4915100000:lookup:1", "deliver", "unbind"});
    ASSERT_EQ(out.size(), 4u) << ::testing::PrintToString(out) << Logs(run.p);
    EXPECT_EQ(Field(out[1], "status"), "0") << out[1];
    const std::string id = Field(out[1], "message_id");
    ASSERT_TRUE(run.app.WaitForRequests(1)) << Logs(run.p);
    EXPECT_EQ(run.app.Requests()[0].target, "/hlr?msisdn=4915100000");

    EXPECT_NE(run.WebLog().find(" SMSCID:ABC123"), std::string::npos) << run.WebLog();
    const std::string logs = Logs(run.p);
    EXPECT_NE(logs.find("has the SMSC id `ABC123'"), std::string::npos) << logs;
    EXPECT_NE(logs.find("keyword `ABC123' found "), std::string::npos) << logs;
    const std::string &line = out[2];
    ASSERT_EQ(Event(line), "deliver_sm") << line;
    EXPECT_EQ(Field(line, "esm_class"), "4") << line;
    const std::string text = Decoded(Field(line, "short_message"));
    EXPECT_EQ(text.rfind("id:" + id + " ", 0), 0u) << text;
    EXPECT_NE(text.find(" stat:DELIVRD "), std::string::npos) << text;
    EXPECT_TRUE(run.gateway->Stop());
  };
  for (int csm : {1, 0}) {
    SCOPED_TRACE("CSM " + std::to_string(csm));
    one(csm);
  }
}

// The SMSC's receipt of a message sent through `out` becomes the gateway's report, routed to `web`:
// a request with MSGTYPE=5, the DLRID the ESME was given, and a STATUS.
TEST_F(HttpOutMt, ReceiptReachesTheAppAsReport) {
  auto one = [&](int csm) {
    e2e::WebRun run(e2e::WebOutConfig(port_, smsc_port_, app_port_, {"HTTP", "/dlr", csm, ""}, "",
                                      "ROUTEDLR=web\n", "ROUTE=out\n"),
                    port_, smsc_port_, app_port_, {"200 body=OK"}, {"receipts:DELIVRD"});
    ASSERT_TRUE(run.Up());
    const std::vector<std::string> out = e2e::Esme(
        run.p, port_, {"bind:transmitter:34", "submit:4930123:4915100000:Report%20me:1", "unbind"});
    ASSERT_EQ(out.size(), 3u) << ::testing::PrintToString(out) << Logs(run.p);
    const std::string id = Field(out[1], "message_id");
    ASSERT_TRUE(run.smsc->WaitFor("deliver_sm_resp", 1)) << run.smsc->Text() << Logs(run.p);
    EXPECT_EQ(Field(run.smsc->Of("deliver_sm_resp")[0], "status"), "0");
    ASSERT_TRUE(eventually([&] { return !Reports(run.app).empty(); }, 20))
        << run.app.Text() << Logs(run.p);
    const AppRequest r = Reports(run.app)[0];
    EXPECT_EQ(r.path, "/dlr");
    EXPECT_EQ(Param(r.Form(), "DLRID"), id) << r.Form();
    const std::string status = Param(r.Form(), "STATUS");
    EXPECT_NE(status, "?") << r.Form();
    EXPECT_EQ(status.find_first_not_of("0123456789"), std::string::npos) << r.Form();
    EXPECT_EQ(Reports(run.app).size(), 1u) << run.app.Text();
    EXPECT_TRUE(run.gateway->Stop());
  };
  for (int csm : {1, 0}) {
    SCOPED_TRACE("CSM " + std::to_string(csm));
    one(csm);
  }
}

// DLRADDRESS as the URL of a report: used only for a host and port of URL_ALLOWED_HOSTS, on a
// connection of its own that kivd closes after the reply; any other URL is never contacted and the
// report goes to the connector's address. Only the blocking loop (CSM 0) takes a message's URL
// from its DLRADDRESS; on either road another host is never contacted. The message comes through
// the HTTP API, which lets a caller set DLRADDRESS.
TEST_F(HttpOutMt, DlrAddressOnlyToAllowedHosts) {
  struct Case {
    const char *what;
    int csm;
    bool allowed;
  };
  const Case cases[] = {
      {"allowed host, CSM 0", 0, true},
      {"other host, CSM 0", 0, false},
      {"other host, CSM 1", 1, false},
  };
  auto one = [&](const Case &c) {
    const std::string allow =
        "URL_ALLOWED_HOSTS=127.0.0.1:" + std::to_string(c.allowed ? app2_port_ : app_port_) + "\n";
    const std::string api = "CONNECTOR api <\nPROTOCOL=HTTP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=" +
                            std::string("127.0.0.1:") + std::to_string(api_port_) +
                            "\nUSERS=users.txt\nROUTE=out\n>\n";
    e2e::WebRun run(e2e::WebOutConfig(port_, smsc_port_, app_port_, {"HTTP", "/own", c.csm, allow},
                                      api, "ROUTEDLR=web\n", "ROUTE=out\n"),
                    port_, smsc_port_, app_port_, {"200 body=OK"}, {"receipts:DELIVRD"});
    e2e::WebApp app2(run.p, app2_port_, {"200 body=OK"});
    ASSERT_TRUE(app2.up());
    ASSERT_TRUE(run.Up());
    ASSERT_TRUE(listening(api_port_)) << Logs(run.p);

    const std::string dlraddress = "http://127.0.0.1:" + std::to_string(app2_port_) + "/report";
    const std::string query =
        "USERNAME=esme&PASSWORD=secret&DESTADDR=4915100000&MESSAGE=hi&DLRADDRESS=" + dlraddress;
    const e2e::HttpReply sent =
        e2e::Curl(run.p, {"http://127.0.0.1:" + std::to_string(api_port_) + "/bin/send?" + query});
    ASSERT_EQ(sent.status, 200) << sent.head << sent.body << Logs(run.p);
    ASSERT_TRUE(run.smsc->WaitFor("deliver_sm_resp", 1)) << run.smsc->Text() << Logs(run.p);

    if (c.allowed) {
      ASSERT_TRUE(eventually([&] { return !Reports(app2).empty(); }, 20))
          << app2.Text() << Logs(run.p);
      const AppRequest r = Reports(app2)[0];
      EXPECT_EQ(r.path, "/report");
      EXPECT_EQ(Param(r.Form(), "DLRADDRESS"), "?") << r.Form();
      // One fresh connection (the first of each application is its start-up probe), which ends
      // after the reply although the reply did not ask for it.
      EXPECT_TRUE(eventually([&] { return app2.Closes() == 2; }, 10)) << app2.Text();
      EXPECT_EQ(app2.Accepts(), 2) << app2.Text();
      EXPECT_TRUE(Reports(run.app).empty()) << run.app.Text();
    } else {
      ASSERT_TRUE(eventually([&] { return !Reports(run.app).empty(); }, 20))
          << run.app.Text() << Logs(run.p);
      EXPECT_EQ(Reports(run.app)[0].path, "/own");
      EXPECT_EQ(Param(Reports(run.app)[0].Form(), "DLRADDRESS"), "?");
      sleep(1);
      EXPECT_EQ(app2.Accepts(), 1) << app2.Text();  // its start-up probe only
    }
    EXPECT_TRUE(run.gateway->Stop());
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    one(c);
  }
}
