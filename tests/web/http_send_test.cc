// The API server through the real instance threads: an incoming HTTP connector (CSM=1 in its
// section: served by the state machine's request reader, unless a test says CSM=0) whose ROUTE
// names an outgoing SMPP
// connector nobody listens for, so that what /bin/send accepts waits in that queue. A raw client
// on loopback writes requests and reads the replies: the dispatch by path and extension, the
// three reply forms, the refusals of whole requests and of single recipients, and what reaches
// the queued message (user data header, UCS-2 text, the pre-split parts).
#include <gtest/gtest.h>
#include <json-parser/json.h>
#include <libxml/parser.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/text/gsmchar.h"
#include "base/list.h"
#include "base/vbuftype.h"
#include "connector/queue/queue.h"
#include "connector/receive/route.h"
#include "message/ozm.h"
#include "message/queuetype.h"
#include "message/option/udh.h"
#include "tests/connector/session_fixture.h"
#include "tests/connector/session_peer.h"
#include "tests/web/http_client.h"
#include "web/httpserver.h"

namespace {

using httpclient::Client;
using httpclient::Reply;

// An accepted message in the text form: its id, then 0 and OK.
const std::regex kAccepted("([^\\n]+)\\n0\\nOK\\r\\n");

class HttpSend : public SessionBase {
 protected:
  int Csm() const override { return 1; }
  void SetUp() override {
    SessionBase::SetUp();
    port_ = session::FreePorts(2);
    ASSERT_GT(port_, 1024);
  }
  void TearDown() override {
    FreeQueuedMessages("out");
    SessionBase::TearDown();
  }
  // "in" with extra keys (recipients must begin with 467, empty texts are refused), routing to
  // "out".
  void Run(const std::string &extra = "") {
    ASSERT_EQ(CreateSessions("CONNECTOR in <\nPROTOCOL=HTTP\nTYPE=INCOMING\nCSM=@CSM@\n"
                             "INSTANCES=2\nADDRESS=http://127.0.0.1:" +
                             std::to_string(port_) +
                             "/\nROUTE=out\nVALID_DESTADDR_IN=467.*\nREJECT_EMPTY=1\n" + extra +
                             ">\nCONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nCSM=@CSM@\n"
                             "ADDRESS=127.0.0.1:" +
                             std::to_string(port_ + 1) + "\nRETRYTIME=60\n>\n"),
              0);
    StartThreads();
  }
  Reply Ask(Client *c, const std::string &target) {
    EXPECT_TRUE(c->Get(target));
    Reply r = c->Read();
    EXPECT_GE(r.status, 0) << target << "\n" << AllLogs();
    return r;
  }
  // The queued message of "out" with that id (null: none).
  static QE *QueuedById(const std::string &id) {
    struct Find {
      const std::string *id;
      QE *found;
    } find{&id, nullptr};
    list_t *list = connector_getqueue_for(Conn("out"), 0, nullptr, nullptr);
    list_foreach(
        list,
        [](void *item, void *arg) {
          auto *f = static_cast<Find *>(arg);
          if (*f->id == qe_id_s(static_cast<QE *>(item))) f->found = static_cast<QE *>(item);
        },
        &find);
    return find.found;
  }
  // The ids of a text body that holds only accepted entries; empty when it holds anything else.
  static std::vector<std::string> AcceptedIds(const std::string &body) {
    std::vector<std::string> ids;
    std::string rest = body;
    std::smatch m;
    while (!rest.empty()) {
      if (!std::regex_search(rest, m, kAccepted) || m.position(0) != 0) return {};
      ids.push_back(m[1]);
      rest = m.suffix();
    }
    return ids;
  }

  int port_ = 0;
};

// Paths and extensions on one kept-alive connection: /bin/send in the text form (also .txt and
// an extension that is no form), JSON and XML; every other path 404 with an empty body.
TEST_F(HttpSend, PathsAndFormsOnOneConnection) {
  Run();
  Client c(port_);
  ASSERT_TRUE(c.ok());
  const std::string q = "?DESTADDR=46701&MESSAGE=hello";
  enum Form { kText, kJson, kXml, kNotFound };
  struct Case {
    std::string target;
    Form form;
  } const cases[] = {
      {"/bin/send" + q, kText},      {"/bin/send.txt" + q, kText},
      {"/bin/send.v2.json" + q, kText}, {"/bin/send.json" + q, kJson},
      {"/bin/send.xml" + q, kXml},   {"/admin2" + q, kNotFound},
      {"/bin/sendx" + q, kNotFound}, {"/hlrlookup.txt", kNotFound},
      {"/admin/info.json", kNotFound},
  };
  int accepted = 0;
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.target);
    const Reply r = Ask(&c, cs.target);
    switch (cs.form) {
      case kText: {
        EXPECT_EQ(r.status, 200);
        const std::vector<std::string> ids = AcceptedIds(r.body);
        ASSERT_EQ(ids.size(), 1u) << r.body;
        EXPECT_NE(QueuedById(ids[0]), nullptr);
        accepted++;
        break;
      }
      case kJson: {
        EXPECT_EQ(r.status, 200);
        json_value *doc = json_parse(r.body.c_str(), r.body.size());
        ASSERT_NE(doc, nullptr) << r.body;
        const json_value &entry = (*doc)["results"][0];
        EXPECT_STREQ(entry["status"].u.string.ptr, "0");
        EXPECT_STREQ(entry["statustext"].u.string.ptr, "OK");
        ASSERT_EQ(entry["msgid"].type, json_string);
        EXPECT_NE(QueuedById(entry["msgid"].u.string.ptr), nullptr);
        json_value_free(doc);
        accepted++;
        break;
      }
      case kXml: {
        EXPECT_EQ(r.status, 200);
        xmlDocPtr doc = xmlReadMemory(r.body.data(), static_cast<int>(r.body.size()), "r.xml",
                                      nullptr, XML_PARSE_NONET);
        ASSERT_NE(doc, nullptr) << r.body;
        xmlFreeDoc(doc);
        EXPECT_NE(r.body.find("<status>0</status>"), std::string::npos) << r.body;
        EXPECT_NE(r.body.find("<statustext>OK</statustext>"), std::string::npos) << r.body;
        accepted++;
        break;
      }
      case kNotFound:
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, "");
        break;
    }
  }
  EXPECT_EQ(Queued("out"), accepted);
}

// Each refusal of a whole request: its one entry (the status stays 200), the connection closes,
// and nothing is queued.
TEST_F(HttpSend, WholeRequestRefusalsAreAnsweredAndClosed) {
  Run();
  struct Case {
    std::string query;
    std::string entry;
  } const cases[] = {
      {"", "2\nMandatory parameters are missing"},
      {"?MESSAGE=hi", "8\nRecipient (DESTADDR) is missing"},
      {"?DESTADDR=999&DESTADDR=888&MESSAGE=hi",
       "8\nReceiver (DESTADDR) 999 not allowed, rejected\r\n-1\n"
       "8\nReceiver (DESTADDR) 888 not allowed, rejected"},
      {"?DESTADDR=46701&MESSAGE=hi&UDH=" + std::string(514, 'A'), "15\nUDH too large"},
      {"?DESTADDR=46701&MESSAGE=hi&UDH=0003CC02", "15\nInconsistent UDH values:0003CC02"},
      {"?DESTADDR=46701&CHARCODE=4&MESSAGE=123", "11\nInvalid message data."},
      {"?DESTADDR=46701&CHARCODE=2&MESSAGE=4G", "11\nInvalid message data."},
      {"?DESTADDR=46701&UDHI=1&MESSAGE=%07%05x", "15\nInconsistent UDH values."},
      {"?DESTADDR=46701", "11\nEmpty message body not allowed."},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.query);
    Client c(port_);
    ASSERT_TRUE(c.ok());
    const Reply r = Ask(&c, "/bin/send" + cs.query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "-1\n" + cs.entry + "\r\n");
    EXPECT_TRUE(c.ClosedWithin(3000)) << "the connection stays after a refused request";
  }
  EXPECT_EQ(Queued("out"), 0);
}

// One good and one refused recipient: an OK entry and a code-8 entry, status 500, and the
// connection serves the next request.
TEST_F(HttpSend, OneRefusedRecipientKeepsTheConnection) {
  Run();
  Client c(port_);
  ASSERT_TRUE(c.ok());
  Reply r = Ask(&c, "/bin/send?DESTADDR=46701&DESTADDR=999&MESSAGE=hi");
  EXPECT_EQ(r.status, 500);
  const std::string refused = "-1\n8\nReceiver (DESTADDR) 999 not allowed, rejected\r\n";
  ASSERT_GT(r.body.size(), refused.size());
  EXPECT_EQ(r.body.substr(r.body.size() - refused.size()), refused);
  EXPECT_EQ(AcceptedIds(r.body.substr(0, r.body.size() - refused.size())).size(), 1u) << r.body;

  r = Ask(&c, "/bin/send?DESTADDR=46702&MESSAGE=again");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(AcceptedIds(r.body).size(), 1u) << r.body;
  EXPECT_EQ(Queued("out"), 2);
}

// What reaches the queued message: the UDH parameter with its length byte put in front when it
// lacks one, and UCS-2 text given in hexadecimal.
TEST_F(HttpSend, HeaderAndHexTextReachTheMessage) {
  Run();
  struct Case {
    std::string query;
    std::string udh;   // the stored header in hexadecimal ("" none expected)
    std::string utf8;  // the stored text read in its character code
  } const cases[] = {
      {"UDH=0003CC0201&MESSAGE=hi", "050003CC0201", "hi"},
      {"UDH=050003CC0201&MESSAGE=hi", "050003CC0201", "hi"},
      {"CHARCODE=4&MESSAGE=0041042F", "", "A\xD0\xAF"},
      {"CHARCODE=UCS2&MESSAGE=00e9", "", "\xC3\xA9"},
  };
  Client c(port_);
  ASSERT_TRUE(c.ok());
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.query);
    const Reply r = Ask(&c, "/bin/send?DESTADDR=46701&" + cs.query);
    const std::vector<std::string> ids = AcceptedIds(r.body);
    ASSERT_EQ(ids.size(), 1u) << r.body;
    QE *qe = QueuedById(ids[0]);
    ASSERT_NE(qe, nullptr);
    vbuf_t out;
    vbuf_init0(&out);
    if (!cs.udh.empty()) {
      ASSERT_NE(qe->udh, nullptr);
      udh_generatehex(qe->udh, &out);
      EXPECT_EQ(std::string(vbuf_notnull(&out)), cs.udh);
    }
    int len = 0;
    const char *text = qe_option_get2(qe, OZM_KEY_MESSAGE, &len);
    vbuf_init(&out);
    xstrcharset2(text, len, qe_option_getint(qe, OZM_KEY_CHARCODE, 0), CHARCODE_UTF8, &out);
    EXPECT_EQ(std::string(vbuf_notnull(&out), vbuf_length(&out)), cs.utf8);
    vbuf_freeptr(&out);
  }
}

// A text the framework splits into three parts: three OK entries with three ids, three queued
// messages.
TEST_F(HttpSend, PreSplitPartsGiveOneEntryEach) {
  Run("PRE_SPLIT=1\n");
  Client c(port_);
  ASSERT_TRUE(c.ok());
  const Reply r = Ask(&c, "/bin/send?DESTADDR=46701&MESSAGE=" + std::string(400, 'a'));
  EXPECT_EQ(r.status, 200);
  const std::vector<std::string> ids = AcceptedIds(r.body);
  ASSERT_EQ(ids.size(), 3u) << r.body;
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3u);
  EXPECT_EQ(Queued("out"), 3);
}

// A report from a client on a connector without ALLOW_INJECT_DLR: code 10, status 200, nothing
// queued, and the connection stays.
TEST_F(HttpSend, InjectedReportNeedsPermission) {
  Run();
  Client c(port_);
  ASSERT_TRUE(c.ok());
  const std::string report =
      "/bin/send?DESTADDR=46701&MSGTYPE=5&ORIGID=abc&MESSAGESTATE=DELIVERED&MESSAGE=x";
  Reply r = Ask(&c, report);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "-1\n10\nInjecting delivery report not allowed\r\n");
  EXPECT_TRUE(WaitLog("connector.in", "injecting delivery report not allowed", 1, 2000) ||
              WaitLog("general", "injecting delivery report not allowed", 1, 10));
  r = Ask(&c, "/bin/send?DESTADDR=46701&MESSAGE=hi");
  EXPECT_EQ(AcceptedIds(r.body).size(), 1u) << r.body;
  EXPECT_EQ(Queued("out"), 1);
}

// With ALLOW_INJECT_DLR a client's report goes to the report store as if an SMSC had sent it: no
// entry, nothing queued for the SMSC, and the connection stays.
TEST_F(HttpSend, InjectedReportGoesToTheReportStore) {
  Run("ALLOW_INJECT_DLR=1\n");
  Client c(port_);
  ASSERT_TRUE(c.ok());
  const std::string report =
      "/bin/send?DESTADDR=46701&MSGTYPE=5&ORIGID=abc&MESSAGESTATE=DELIVERED&MESSAGE=x";
  Reply r = Ask(&c, report);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  r = Ask(&c, "/bin/send?DESTADDR=46701&MESSAGE=hi");
  EXPECT_EQ(AcceptedIds(r.body).size(), 1u) << r.body;
  EXPECT_EQ(Queued("out"), 1);
}

// The same connectors on either road: CSM 0 (blocking) and 1 (the state machine).
class HttpSendRoads : public HttpSend, public testing::WithParamInterface<int> {
 protected:
  int Csm() const override { return GetParam(); }
};

// Methods and versions: HTTP/1.0 is answered and closed; PUT gets 501 naming the method, then the
// close, and so does HEAD on the blocking road, while on the state machine's road HEAD reaches
// the API server (which finds no parameters in it) and its reply ends the connection; HTTP/1.1
// without Host gets 400.
TEST_P(HttpSendRoads, MethodsAndVersions) {
  Run();
  struct Case {
    std::string request;
    int status;
    std::string body;  // "" : an accepted entry
  } const cases[] = {
      {"GET /bin/send?DESTADDR=46701&MESSAGE=hi HTTP/1.0\r\n\r\n", 200, ""},
      {"PUT /bin/send HTTP/1.1\r\nHost: gw\r\nContent-Length: 0\r\n\r\n", 501,
       "<html><body>Method PUT not implemented.</body></html>\r\n"},
      GetParam() == 0 ? Case{"HEAD /bin/send HTTP/1.1\r\nHost: gw\r\n\r\n", 501,
                             "<html><body>Method HEAD not implemented.</body></html>\r\n"}
                      : Case{"HEAD /bin/send HTTP/1.1\r\nHost: gw\r\n\r\n", 200,
                             "-1\n2\nMandatory parameters are missing\r\n"},
      {"GET /bin/send?DESTADDR=46701&MESSAGE=hi HTTP/1.1\r\n\r\n", 400,
       "<html><body>Bad request.<br>HTTP/1.1 without hostname.</body></html>\r\n"},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.request);
    Client c(port_);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Send(cs.request));
    const Reply r = c.Read();
    EXPECT_EQ(r.status, cs.status) << AllLogs();
    if (cs.body.empty()) {
      EXPECT_EQ(AcceptedIds(r.body).size(), 1u) << r.body;
    } else {
      EXPECT_EQ(r.body, cs.body);
    }
    EXPECT_TRUE(c.ClosedWithin(3000));
  }
  EXPECT_EQ(Queued("out"), 1);
}

// Callers from a USERS file on a one-instance connector: a refused login is 401 with code 3 and
// the connection closes; the session user belongs to its connection, so a later connection on
// the same instance must log in again; under XAUTH BASIC the Authorization field's credentials
// count and a refusal carries the challenge.
class HttpSendUsers : public HttpSend {
 protected:
  void RunUsers(const std::string &extra = "") {
    spool_.write("users.txt", "alice secret\n");
    Run("INSTANCES=1\nUSERS=" + spool_.path("users.txt") + "\n" + extra);
  }
};

TEST_F(HttpSendUsers, SessionUserBelongsToItsConnection) {
  RunUsers();
  const std::string q = "/bin/send?DESTADDR=46701&MESSAGE=hi";
  {
    Client c(port_);
    ASSERT_TRUE(c.ok());
    Reply r = Ask(&c, q + "&USERNAME=alice&PASSWORD=wrong");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "-1\n3\nLogin failed\r\n");
    EXPECT_EQ(r.headers["www-authenticate"].rfind("Basic", 0), std::string::npos)
        << "a Basic challenge without XAUTH";
    EXPECT_TRUE(c.ClosedWithin(3000));
  }
  {
    Client c(port_);
    ASSERT_TRUE(c.ok());
    Reply r = Ask(&c, q + "&USERNAME=alice&PASSWORD=secret");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(AcceptedIds(r.body).size(), 1u) << r.body;
    r = Ask(&c, q);  // the same connection: still logged in
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(AcceptedIds(r.body).size(), 1u) << r.body;
  }
  Client next(port_);
  ASSERT_TRUE(next.ok());
  const Reply r = Ask(&next, q);
  EXPECT_EQ(r.status, 401) << "the previous connection's login was kept";
  EXPECT_EQ(r.body, "-1\n10\nLogin failed\r\n");  // no user name at all
  EXPECT_EQ(Queued("out"), 2);
}

TEST_F(HttpSendUsers, BasicCredentialsAndTheChallenge) {
  RunUsers("XAUTH=BASIC\n");
  const std::string target = "/bin/send.json?DESTADDR=46701&MESSAGE=hi";
  struct Case {
    std::string authorization;  // base64 of user:password
    int status;
  } const cases[] = {
      {"YWxpY2U6c2VjcmV0", 200},  // alice:secret
      {"YWxpY2U6d3Jvbmc=", 401},  // alice:wrong
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.authorization);
    Client c(port_);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Send("GET " + target + " HTTP/1.1\r\nHost: gw\r\nAuthorization: Basic " +
                       cs.authorization + "\r\n\r\n"));
    const Reply r = c.Read();
    EXPECT_EQ(r.status, cs.status) << r.body;
    json_value *doc = json_parse(r.body.c_str(), r.body.size());
    ASSERT_NE(doc, nullptr) << r.body;
    const json_value &entry = (*doc)["results"][0];
    EXPECT_STREQ(entry["status"].u.string.ptr, cs.status == 200 ? "0" : "3");
    EXPECT_STREQ(entry["statustext"].u.string.ptr, cs.status == 200 ? "OK" : "Login failed");
    json_value_free(doc);
    if (cs.status == 401) {
      EXPECT_EQ(r.headers.at("www-authenticate").rfind("Basic realm=\"", 0), 0u);
    }
  }
  EXPECT_EQ(Queued("out"), 1);
}

// Where the parameters come from: the query of a GET, a form or JSON body of a POST, the query of
// a POST without body; a JSON body that is no object counts as no parameters. A refused address
// holding a line feed still gives a valid JSON answer.
TEST_F(HttpSend, ParametersFromQueryFormAndJson) {
  Run();
  struct Case {
    std::string target, type, body;
    std::string want;  // "" : one accepted entry
  } const cases[] = {
      {"/bin/send", "application/x-www-form-urlencoded", "DESTADDR=46701&MESSAGE=hello", ""},
      {"/bin/send", "application/json", "{\"DESTADDR\": \"46701\", \"MESSAGE\": \"hej\"}", ""},
      {"/bin/send?DESTADDR=46701&MESSAGE=hi", "text/plain", "", ""},
      {"/bin/send", "application/json", "[1, 2]", "-1\n2\nMandatory parameters are missing\r\n"},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.body);
    Client c(port_);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Post(cs.target, cs.type, cs.body));
    const Reply r = c.Read();
    EXPECT_EQ(r.status, 200) << AllLogs();
    if (cs.want.empty()) {
      EXPECT_EQ(AcceptedIds(r.body).size(), 1u) << r.body;
    } else {
      EXPECT_EQ(r.body, cs.want);
    }
  }
  EXPECT_EQ(Queued("out"), 3);

  Client c(port_);
  ASSERT_TRUE(c.ok());
  const Reply r = Ask(&c, "/bin/send.json?DESTADDR=99%0A9&MESSAGE=hi");
  json_value *doc = json_parse(r.body.c_str(), r.body.size());
  ASSERT_NE(doc, nullptr) << r.body;
  EXPECT_STREQ((*doc)["results"][0]["statustext"].u.string.ptr,
               "Receiver (DESTADDR) 99\n9 not allowed, rejected");
  json_value_free(doc);
}

INSTANTIATE_TEST_SUITE_P(Roads, HttpSendRoads, testing::Values(0, 1));

// On the blocking road (CSM=0, whose waits the test shortens), the waits of one request: a
// header block trickled past its total is cut, a body that stalls is not served, and a connection
// left idle ends at IDLETIMEOUT; each closes the connection. The instance is created without a
// machine, and nothing warns about the road.
class HttpSendBlocking : public HttpSend {
 protected:
  int Csm() const override { return 0; }
};

TEST_F(HttpSendBlocking, WaitsEndTheConnection) {
  http_server_set_test_timeouts(2, 1);
  Run("IDLETIMEOUT=2\n");
  EXPECT_EQ(GeneralLog().find("CSM is not available for incoming HTTP"), std::string::npos);
  EXPECT_EQ(Child("in", 0)->csm, nullptr);
  {
    Client c(port_);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Send("GET /bin/send?DESTADDR=46701&MESSAGE=hi HTTP/1.1\r\n"));
    // A field every quarter of a second, for up to ten seconds: the server cuts the block while
    // it still comes, and not before its two seconds (counted from the request line, which was
    // sent after start).
    const auto start = session::Clock::now();
    int sent = 0;
    bool cut = false;
    for (; sent < 40 && !cut; sent++) {
      if (!c.Send("X-Slow: 1\r\n")) break;
      cut = c.ClosedWithin(250);
    }
    EXPECT_TRUE(c.ClosedWithin(3000)) << "a trickled header block is read on";
    EXPECT_LT(sent, 40) << "the block was read to its end";
    EXPECT_GE(session::MsecsSince(start), 1900) << "cut before its total";
  }
  {
    Client c(port_);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Send("POST /bin/send HTTP/1.1\r\nHost: gw\r\nContent-Length: 40\r\n\r\n"
                       "DESTADDR=46701&MESSAGE=hi"));
    EXPECT_TRUE(c.ClosedWithin(3000)) << "a stalled body keeps the connection";
  }
  {
    Client c(port_);
    ASSERT_TRUE(c.ok());
    const auto start = session::Clock::now();
    EXPECT_TRUE(c.ClosedWithin(5000)) << "an idle connection stays";
    // The framework's idle check counts whole seconds: 2 s end after 1 to 2 s.
    EXPECT_GE(session::MsecsSince(start), 900);
  }
  http_server_set_test_timeouts(0, 0);
  EXPECT_EQ(Queued("out"), 0);
}

// A bearer token nobody owns is a refused login like the others: 401, not the 200 of the
// dispatch.
TEST_F(HttpSendUsers, RefusedBearerTokenIs401) {
  RunUsers("XAUTH=BEARER\n");
  Client c(port_);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Send("GET /bin/send?DESTADDR=46701&MESSAGE=hi HTTP/1.1\r\nHost: gw\r\n"
                     "Authorization: Bearer nobody-owns-this\r\n\r\n"));
  const Reply r = c.Read();
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "-1\n10\nLogin failed\r\n");
  EXPECT_EQ(Queued("out"), 0);
}

// Past the gateway-wide queue limit a request is refused whole: 503 with code 17, closed, and
// nothing more queued.
TEST_F(HttpSend, TotalQueueLimitRefusesWithServerBusy) {
  Run();
  connector_totalqueuesize_setlimits(1, -1);
  Reply busy;
  int before = 0;
  const auto start = session::Clock::now();
  while (busy.status != 503 && session::MsecsSince(start) < 5000) {
    before = Queued("out");
    Client c(port_);
    ASSERT_TRUE(c.ok());
    busy = Ask(&c, "/bin/send?DESTADDR=46701&MESSAGE=hi");
    if (busy.status == 503) {
      EXPECT_TRUE(c.ClosedWithin(3000));
    }
  }
  connector_totalqueuesize_setlimits(-1, -1);
  ASSERT_EQ(busy.status, 503) << "the limit never refused";
  EXPECT_EQ(busy.body, "-1\n17\nServer busy\r\n");
  EXPECT_GE(before, 2);
  EXPECT_EQ(Queued("out"), before);
}

}  // namespace
