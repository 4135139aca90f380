// Requests whose framing is ambiguous, on raw loopback sockets to kivd: each is answered 400 and
// its connection closed, and nothing that follows it on the connection (a second request hidden
// where a body might end) is served. An address holding a NUL byte is refused like any other
// address the connector does not accept. A sentinel request sent last proves that no refused or
// hidden message reached the SMSC before it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e_http.h"
#include "tests/e2e/e2e_roads.h"

using namespace kivdtest;
using e2e::Field;
using e2e::HttpReply;
using e2e::kCredentials;
using e2e::Logs;
using e2e::OneEntry;
using e2e::RawHttp;

namespace {

class HttpFraming : public e2e::HttpRoads {};

}  // namespace

TEST_P(HttpFraming, AmbiguousRequestsAreAnswered400AndClosed) {
  e2e::HttpRun run(HttpConfig(port_, smsc_port_, "", ""), port_, smsc_port_);
  ASSERT_TRUE(run.Up());
  Product &p = run.p;
  e2e::Smsc &smsc = *run.smsc;
  e2e::Gateway &gateway = *run.gateway;

  // A POST whose query logs in and sends (so that it is served when its body is taken as empty),
  // with the given header lines and body; the body itself is a whole second request to another
  // recipient, which must never be served.
  const std::string hidden = e2e::GetRequest("/bin/send?" + kCredentials +
                                             "&DESTADDR=46700000099&MESSAGE=hidden");
  auto post = [&](const std::string &head, const std::string &body) {
    return "POST /bin/send?" + kCredentials + "&DESTADDR=46700000001&MESSAGE=hello HTTP/1.1\r\n" +
           "Host: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n" + head +
           "\r\n" + body;
  };
  const std::string len = std::to_string(hidden.size());
  struct Case {
    const char *what;
    std::string request;
  } const cases[] = {
      {"two different Content-Length values",
       post("Content-Length: " + len + "\r\nContent-Length: 0\r\n", hidden)},
      {"a blank before the colon of Content-Length",
       post("Content-Length : " + len + "\r\n", hidden)},
      {"a tab before the colon of Content-Length",
       post("Content-Length\t: " + len + "\r\n", hidden)},
      {"Content-Length beside chunked",
       post("Transfer-Encoding: chunked\r\nContent-Length: " + len + "\r\n", "0\r\n\r\n" + hidden)},
      {"an empty chunk size line", post("Transfer-Encoding: chunked\r\n", "\r\n" + hidden)},
      {"a chunk size in 0x notation",
       post("Transfer-Encoding: chunked\r\n", "0x5\r\nhello\r\n0\r\n\r\n" + hidden)},
      {"a chunk size followed by a blank and no extension",
       post("Transfer-Encoding: chunked\r\n", "0 \r\n\r\n" + hidden)},
      {"a NUL in a field name", post(std::string("Content-\0Length: ", 17) + len + "\r\n", hidden)},
      {"a NUL opening a field line", post(std::string("\0X-Note: 1\r\n", 12), "")},
      {"a field line without a colon", post("X-Note 1\r\n", "")},
      {"chunked named twice",
       post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n" + hidden)},
      {"HTTP/9.9", "GET /bin/send?" + kCredentials +
                       "&DESTADDR=46700000001&MESSAGE=hello HTTP/9.9\r\nHost: 127.0.0.1\r\n\r\n"},
      {"HTTP/2.0", "GET /bin/send?" + kCredentials +
                       "&DESTADDR=46700000001&MESSAGE=hello HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n"},
      {"no HTTP version", "GET /bin/send?" + kCredentials +
                              "&DESTADDR=46700000001&MESSAGE=hello FTP\r\nHost: 127.0.0.1\r\n\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    RawHttp raw(port_);
    ASSERT_TRUE(raw.ok());
    raw.Send(c.request);
    const HttpReply r = raw.Read();
    EXPECT_EQ(r.status, 400) << r.head << r.body << raw.pending();
    EXPECT_EQ(r.head.compare(0, 9, "HTTP/1.1 "), 0) << r.head;
    EXPECT_EQ(r.Header("Connection"), "close") << r.head;
    EXPECT_TRUE(raw.ClosedWithin(5000));
    EXPECT_EQ(raw.pending(), "");  // no reply to a hidden request
  }

  // An address with a NUL byte: refused with the address error, shown with the byte escaped.
  struct Refusal {
    const char *what;
    std::string query;
    int code;
    std::string text;
  } const refusals[] = {
      {"DESTADDR", "&DESTADDR=4670000%0099&MESSAGE=hello", 8,
       "Receiver (DESTADDR) 4670000%0099 not allowed, rejected"},
      {"SOURCEADDR", "&SOURCEADDR=12%003&DESTADDR=46700000001&MESSAGE=hello", 9,
       "Sender (SOURCEADDR) 12%003 not allowed, rejected"},
  };
  for (const Refusal &c : refusals) {
    SCOPED_TRACE(c.what);
    RawHttp raw(port_);
    ASSERT_TRUE(raw.ok());
    raw.Send(e2e::GetRequest("/bin/send?" + kCredentials + c.query));
    const HttpReply r = raw.Read();
    ASSERT_EQ(r.status, 200) << r.head << r.body << Logs(p);
    EXPECT_TRUE(OneEntry(r.body, c.code, c.text, false)) << r.body;
  }

  // The sentinel is the first and only message the SMSC sees.
  RawHttp raw(port_);
  ASSERT_TRUE(raw.ok());
  raw.Send(e2e::GetRequest("/bin/send?" + kCredentials + "&DESTADDR=46700000002&MESSAGE=last"));
  const HttpReply last = raw.Read();
  ASSERT_EQ(last.status, 200) << last.head << last.body << Logs(p);
  ASSERT_TRUE(smsc.WaitFor("submit", 1)) << smsc.Text() << Logs(p);
  EXPECT_TRUE(gateway.Stop());
  const std::vector<std::string> submits = smsc.Of("submit");
  ASSERT_EQ(submits.size(), 1u) << smsc.Text();
  EXPECT_EQ(Field(submits[0], "destination_addr"), "46700000002");
}

KIV_HTTP_ROADS(HttpFraming);
