// /bin/send through kivd with curl as the client: an incoming HTTP connector `in` (users from a
// file) routes to an outgoing SMPP connector `out` bound to smsc.js. Every accepted form (query,
// form body, JSON body, chunked body, Basic credentials on an XAUTH connector, the JSON and XML
// reply documents, HTTPS) answers with one accepted entry and the SMSC receives exactly one
// submit_sm for it; the connection rules of the message layer (HTTP/1.0 closed after its reply,
// HTTP/1.1 without Host, other methods, body framing) seen from a raw socket.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/e2e_http.h"
#include "tests/e2e/e2e_roads.h"
#include "tests/support/pki.h"

using namespace kivdtest;
using e2e::Curl;
using e2e::Field;
using e2e::HttpReply;
using e2e::kCredentials;
using e2e::Logs;
using e2e::OneEntry;
using e2e::RawHttp;

namespace {

// A second incoming connector `basic` on port with XAUTH=BASIC, logging at DEBUG (where the
// Authorization field's value is shown masked, and must still be the one the login reads).
std::string BasicConnector(int port) {
  return e2e::HttpConnector("basic", port, "XAUTH=BASIC\nLOGLEVEL=DEBUG\n");
}

// The id of the accepted entry of a JSON or XML document between before and after; "" when the
// document does not hold it there.
std::string Between(const std::string &doc, const std::string &before, const std::string &after) {
  const size_t at = doc.find(before);
  if (at == std::string::npos) return "";
  const size_t start = at + before.size(), end = doc.find(after, start);
  return end == std::string::npos ? "" : doc.substr(start, end - start);
}

class HttpSend : public e2e::HttpRoads {};

}  // namespace

// Each form of an accepted request: 200, one accepted entry in the asked form (text, JSON, XML)
// with its Content-Type, and one submit_sm at the SMSC to that request's recipient with "hello".
// Kept-alive text and JSON replies are chunked; an XML reply carries a Content-Length. The PDU
// log shows no password.
TEST_P(HttpSend, EachFormIsAcceptedAndReachesTheSmscOnce) {
  const int basic_port = free_port();
  e2e::HttpRun run(
      HttpConfig(port_, smsc_port_, "", "LOGPDU=1\n") + OnRoad(BasicConnector(basic_port)), port_,
      smsc_port_);
  ASSERT_TRUE(run.Up({basic_port}));
  Product &p = run.p;
  e2e::Smsc &smsc = *run.smsc;
  e2e::Gateway &gateway = *run.gateway;

  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  const std::string basic = "http://127.0.0.1:" + std::to_string(basic_port);
  enum Form { kText, kJson, kXml };
  struct Case {
    const char *what;
    std::string dest;
    std::vector<std::string> args;
    Form form;
  };
  auto dest = [](int n) { return "4670000000" + std::to_string(n); };
  const std::vector<Case> cases = {
      {"GET with the query", dest(1),
       {base + "/bin/send?" + kCredentials + "&DESTADDR=" + dest(1) + "&MESSAGE=hello"}, kText},
      {"POST form", dest(2),
       {"--data", kCredentials + "&DESTADDR=" + dest(2) + "&MESSAGE=hello", base + "/bin/send"},
       kText},
      {"POST JSON", dest(3),
       {"-H", "Content-Type: application/json", "--data",
        "{\"USERNAME\":\"u\",\"PASSWORD\":\"p\",\"DESTADDR\":\"" + dest(3) +
            "\",\"MESSAGE\":\"hello\"}",
        base + "/bin/send"},
       kText},
      {"POST form, chunked", dest(4),
       {"-H", "Transfer-Encoding: chunked", "--data",
        kCredentials + "&DESTADDR=" + dest(4) + "&MESSAGE=hello", base + "/bin/send"},
       kText},
      {"Basic credentials on XAUTH BASIC", dest(5),
       {"-u", "u:p", basic + "/bin/send?DESTADDR=" + dest(5) + "&MESSAGE=hello"}, kText},
      {"/bin/send.txt", dest(6),
       {base + "/bin/send.txt?" + kCredentials + "&DESTADDR=" + dest(6) + "&MESSAGE=hello"},
       kText},
      {"/bin/send.json", dest(7),
       {base + "/bin/send.json?" + kCredentials + "&DESTADDR=" + dest(7) + "&MESSAGE=hello"},
       kJson},
      {"/bin/send.xml", dest(8),
       {base + "/bin/send.xml?" + kCredentials + "&DESTADDR=" + dest(8) + "&MESSAGE=hello"},
       kXml},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string err;
    const HttpReply r = Curl(p, c.args, &err);
    ASSERT_EQ(r.status, 200) << r.head << r.body << err << Logs(p);
    switch (c.form) {
      case kText:
        EXPECT_TRUE(OneEntry(r.body, 0, "OK", true)) << r.body;
        EXPECT_EQ(r.Header("Content-Type"), "text/plain") << r.head;
        EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked") << r.head;
        break;
      case kJson: {
        const std::string id =
            Between(r.body, "{\n\t\"results\": [\n\t{\n\t\t\"status\": \"0\",\n\t\t\"msgid\": \"",
                    "\",\n\t\t\"statustext\": \"OK\"\n\t}\n\t]");
        EXPECT_NE(id, "") << r.body;
        EXPECT_TRUE(e2e::EndsWith(r.body, "}\r\n")) << r.body;
        EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=UTF-8") << r.head;
        EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked") << r.head;
        break;
      }
      case kXml: {
        const std::string id = Between(
            r.body, "<response>\n  <results>\n    <result>\n      <status>0</status>\n      <msgid>",
            "</msgid>\n      <statustext>OK</statustext>\n    </result>\n  </results>\n");
        EXPECT_NE(id, "") << r.body;
        EXPECT_TRUE(e2e::EndsWith(r.body, "</response>\r\n")) << r.body;
        EXPECT_EQ(r.Header("Content-Type"), "text/xml; charset=UTF-8") << r.head;
        EXPECT_NE(r.Header("Content-Length"), "") << r.head;
        break;
      }
    }
  }
  ASSERT_TRUE(smsc.WaitFor("submit", cases.size())) << smsc.Text() << Logs(p);
  // One submit per request, each to its request's recipient with the text.
  std::map<std::string, int> seen;
  for (const std::string &line : smsc.Of("submit")) {
    seen[Field(line, "destination_addr")]++;
    EXPECT_EQ(Field(line, "short_message"), "hello") << line;
  }
  for (const Case &c : cases) EXPECT_EQ(seen[c.dest], 1) << c.what << "\n" << smsc.Text();
  EXPECT_EQ(smsc.Of("submit").size(), cases.size()) << smsc.Text();
  EXPECT_TRUE(gateway.Stop());
  // The PDU log of `in` holds every request, its password (query, form, JSON) as "*".
  const std::string pdus = read_file(p.path("log/pdu.in"));
  EXPECT_NE(pdus.find("PASSWORD=*"), std::string::npos) << pdus;
  for (const char *clear : {"PASSWORD=p&", "PASSWORD=p\n", "\"PASSWORD\":\"p\""})
    EXPECT_EQ(pdus.find(clear), std::string::npos) << clear << "\n" << pdus;
}

// Over HTTPS (PROTOCOL HTTPS, a certificate made for the test and checked by curl against its
// CA) the same GET is accepted and relayed.
TEST_P(HttpSend, HttpsGetIsAcceptedAndRelayed) {
  Product p("");
  const std::string dir = p.path("");
  testpki::MakeCa(dir, "ca");
  testpki::MakeLeaf(dir, "gw", "ca", "subjectAltName=IP:127.0.0.1");
  ASSERT_TRUE(fs::exists(p.path("gw.pem"))) << "no certificates (" << testpki::kOpenssl << ")";
  std::ofstream(p.path("server.cfg"), std::ios::app)
      << HttpConfig(port_, smsc_port_, "", "SSL_KEYFILE=" + p.path("gw.pem") + "\n",
                         e2e::kHttpOut, "HTTPS");
  e2e::WriteHttpUsers(p);
  e2e::Smsc smsc(p, smsc_port_, {});
  ASSERT_TRUE(smsc.up()) << smsc.Text();
  e2e::Gateway gateway(p, port_);
  ASSERT_TRUE(gateway.up()) << Logs(p) << read_file(p.path("stderr"));
  ASSERT_TRUE(smsc.WaitFor("bind", 1)) << smsc.Text() << Logs(p);

  std::string err;
  const HttpReply r =
      Curl(p,
           {"--cacert", p.path("ca.pem"),
            "https://127.0.0.1:" + std::to_string(port_) + "/bin/send?" + kCredentials +
                "&DESTADDR=46700000001&MESSAGE=hello"},
           &err);
  ASSERT_EQ(r.status, 200) << r.head << r.body << err << Logs(p);
  EXPECT_TRUE(OneEntry(r.body, 0, "OK", true)) << r.body;
  ASSERT_TRUE(smsc.WaitFor("submit", 1)) << smsc.Text() << Logs(p);
  EXPECT_EQ(Field(smsc.Of("submit")[0], "destination_addr"), "46700000001");
  EXPECT_EQ(Field(smsc.Of("submit")[0], "short_message"), "hello");

  // Plain HTTP on the TLS port is no request: no reply, the connection ends.
  RawHttp raw(port_);
  ASSERT_TRUE(raw.ok());
  raw.Send(e2e::GetRequest("/bin/send?" + kCredentials + "&DESTADDR=46700000002&MESSAGE=x"));
  EXPECT_TRUE(raw.ClosedWithin(10000));
  EXPECT_EQ(raw.pending().find("HTTP/1.1 200"), std::string::npos) << raw.pending();
  EXPECT_TRUE(gateway.Stop());
  EXPECT_EQ(smsc.Of("submit").size(), 1u) << smsc.Text();
}

// Two recipients of which `in` refuses one (VALID_DESTADDR_IN): 500 with the accepted entry and
// the refusal in the recipients' order; the connection stays open and answers the next request;
// only the accepted recipient reaches the SMSC.
TEST_P(HttpSend, OneOfTwoRecipientsRefusedKeepsTheConnection) {
  e2e::HttpRun run(HttpConfig(port_, smsc_port_, "", "VALID_DESTADDR_IN=46[0-9]+\n"),
                   port_, smsc_port_);
  ASSERT_TRUE(run.Up());
  Product &p = run.p;
  e2e::Smsc &smsc = *run.smsc;
  e2e::Gateway &gateway = *run.gateway;

  RawHttp raw(port_);
  ASSERT_TRUE(raw.ok());
  ASSERT_TRUE(raw.Send(e2e::GetRequest("/bin/send?" + kCredentials +
                                       "&DESTADDR=46700000001&DESTADDR=4912345&MESSAGE=hello")));
  const HttpReply two = raw.Read();
  ASSERT_EQ(two.status, 500) << two.head << two.body << Logs(p);
  const size_t split = std::min(two.body.size(), two.body.find("\r\n") + 2);
  EXPECT_TRUE(OneEntry(two.body.substr(0, split), 0, "OK", true)) << two.body;
  EXPECT_EQ(two.body.substr(split), "-1\n8\nReceiver (DESTADDR) 4912345 not allowed, rejected\r\n");
  EXPECT_EQ(two.Header("Connection"), "") << two.head;

  ASSERT_TRUE(raw.Send(e2e::GetRequest("/bin/send?" + kCredentials +
                                       "&DESTADDR=46700000002&MESSAGE=again")));
  const HttpReply next = raw.Read();
  ASSERT_EQ(next.status, 200) << next.head << next.body << Logs(p);
  EXPECT_TRUE(OneEntry(next.body, 0, "OK", true)) << next.body;

  ASSERT_TRUE(smsc.WaitFor("submit", 2)) << smsc.Text() << Logs(p);
  EXPECT_TRUE(gateway.Stop());
  const std::vector<std::string> submits = smsc.Of("submit");
  ASSERT_EQ(submits.size(), 2u) << smsc.Text();
  EXPECT_EQ(Field(submits[0], "destination_addr"), "46700000001");
  EXPECT_EQ(Field(submits[1], "destination_addr"), "46700000002");
  EXPECT_EQ(Field(submits[1], "short_message"), "again");
}

// Several recipients with synced saves (LevelDB, PERSISTFILES): their saves are written together
// and the reply waits for them all, yet the entries keep the recipients' order around a refusal
// in the middle (an accepted entry, the refusal, two more accepted ones, all ids distinct); every
// accepted recipient reaches the SMSC once.
TEST_P(HttpSend, SeveralRecipientsAnsweredInTheirOrder) {
  e2e::HttpRun run(HttpConfig(port_, smsc_port_, "PERSISTFILES=1\nBACKEND_QE=LEVELDB\n",
                                   "VALID_DESTADDR_IN=46[0-9]+\n"),
                   port_, smsc_port_);
  ASSERT_TRUE(run.Up());
  Product &p = run.p;
  e2e::Smsc &smsc = *run.smsc;
  e2e::Gateway &gateway = *run.gateway;

  RawHttp raw(port_);
  ASSERT_TRUE(raw.ok());
  ASSERT_TRUE(raw.Send(e2e::GetRequest("/bin/send?" + kCredentials +
                                       "&DESTADDR=46700000001&DESTADDR=4912345"
                                       "&DESTADDR=46700000002&DESTADDR=46700000003"
                                       "&MESSAGE=hello")));
  const HttpReply r = raw.Read();
  ASSERT_EQ(r.status, 500) << r.head << r.body << Logs(p);
  std::vector<std::string> entries;
  for (size_t at = 0; at < r.body.size();) {
    const size_t end = r.body.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << r.body;
    entries.push_back(r.body.substr(at, end + 2 - at));
    at = end + 2;
  }
  ASSERT_EQ(entries.size(), 4u) << r.body;
  EXPECT_EQ(entries[1], "-1\n8\nReceiver (DESTADDR) 4912345 not allowed, rejected\r\n");
  std::set<std::string> ids;
  for (int i : {0, 2, 3}) {
    EXPECT_TRUE(OneEntry(entries[i], 0, "OK", true)) << r.body;
    ids.insert(entries[i].substr(0, entries[i].find('\n')));
  }
  EXPECT_EQ(ids.size(), 3u) << r.body;

  ASSERT_TRUE(smsc.WaitFor("submit", 3)) << smsc.Text() << Logs(p);
  EXPECT_TRUE(gateway.Stop());
  std::multiset<std::string> dests;
  for (const std::string &submit : smsc.Of("submit"))
    dests.insert(Field(submit, "destination_addr"));
  EXPECT_EQ(dests, (std::multiset<std::string>{"46700000001", "46700000002", "46700000003"}))
      << smsc.Text();
}

// The connection rules, each on a fresh raw connection: the status, the exact body where it is
// fixed, whether the connection ends after the reply, and whether the message was sent.
TEST_P(HttpSend, ConnectionRulesOfTheMessageLayer) {
  e2e::HttpRun run(HttpConfig(port_, smsc_port_, "", ""), port_, smsc_port_);
  ASSERT_TRUE(run.Up());
  Product &p = run.p;
  e2e::Smsc &smsc = *run.smsc;
  e2e::Gateway &gateway = *run.gateway;

  const std::string form = kCredentials + "&DESTADDR=46700000009&MESSAGE=hello";
  const std::string query = "/bin/send?" + form;
  auto post = [&](const std::string &framing, const std::string &body) {
    return "POST /bin/send HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\n" +
           framing + "\r\n" + body;
  };
  auto chunked = [](const std::string &body) {
    char size[16];
    snprintf(size, sizeof size, "%zx", body.size());
    return std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
  };
  struct Case {
    const char *what;
    std::string request;
    int status;
    const char *body;  // the exact body, or null when not fixed
    bool closed;       // the connection ends after the reply
    bool sent;         // the message reached the SMSC
  } const cases[] = {
      {"HTTP/1.0 without headers", "GET " + query + " HTTP/1.0\r\n\r\n", 200, nullptr, true, true},
      {"HTTP/1.1 without Host", "GET " + query + " HTTP/1.1\r\n\r\n", 400,
       "<html><body>Bad request.<br>HTTP/1.1 without hostname.</body></html>\r\n", true, false},
      {"PUT", "PUT " + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", 501,
       "<html><body>Method PUT not implemented.</body></html>\r\n", true, false},
      // The blocking road serves GET and POST only; on the state machine's road HEAD reaches the
      // API server (which takes parameters from a GET's query only, so none are found), and its
      // reply, which carries the body, ends the connection.
      Csm() == 0 ? Case{"HEAD", "HEAD " + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 501,
                        "<html><body>Method HEAD not implemented.</body></html>\r\n", true, false}
                 : Case{"HEAD", "HEAD " + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200,
                        "-1\n2\nMandatory parameters are missing\r\n", true, false},
      {"Connection: close", e2e::GetRequest(query, "Connection: close\r\n"), 200, nullptr, true,
       true},
      {"chunked body, kept alive", post("Transfer-Encoding: chunked\r\n", chunked(form)), 200,
       nullptr, false, true},
      {"chunked body beside a Content-Length",
       post("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", chunked(form)), 400,
       "<html><body>Bad request.<br>Content-Length beside chunked.</body></html>\r\n", true,
       false},
      {"another transfer coding", post("Transfer-Encoding: gzip\r\n", form), 501, nullptr, true,
       false},
      {"negative Content-Length", post("Content-Length: -5\r\n", form), 400, nullptr, true, false},
      {"Content-Length with letters", post("Content-Length: 12abc\r\n", form), 400, nullptr, true,
       false},
      {"Content-Length beyond 64 bits",
       post("Content-Length: 99999999999999999999999\r\n", form), 400, nullptr, true, false},
      {"Content-Length over the body cap", post("Content-Length: 1048577\r\n", form), 400,
       nullptr, true, false},
  };
  size_t sent = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    RawHttp raw(port_);
    ASSERT_TRUE(raw.ok());
    raw.Send(c.request);
    const HttpReply r = raw.Read();
    ASSERT_EQ(r.status, c.status) << r.head << r.body << raw.pending() << Logs(p);
    EXPECT_EQ(r.head.compare(0, 9, "HTTP/1.1 "), 0) << r.head;
    if (c.body != nullptr) {
      EXPECT_EQ(r.body, c.body);
    }
    if (c.status == 200 && c.sent) {
      EXPECT_TRUE(OneEntry(r.body, 0, "OK", true)) << r.body;
    }
    if (c.closed) {
      EXPECT_EQ(r.Header("Connection"), "close") << r.head;
      EXPECT_TRUE(raw.ClosedWithin(5000));
    } else {
      EXPECT_EQ(r.Header("Connection"), "") << r.head;
      EXPECT_FALSE(raw.ClosedWithin(300));
    }
    // Nothing of the request is left over to be read as a further request.
    EXPECT_EQ(raw.pending(), "");
    if (c.sent) {
      sent++;
      EXPECT_TRUE(smsc.WaitFor("submit", sent)) << smsc.Text();
    }
  }
  EXPECT_TRUE(gateway.Stop());
  EXPECT_EQ(smsc.Of("submit").size(), sent) << smsc.Text();
}

KIV_HTTP_ROADS(HttpSend);
