// Connections that hold an HTTP connector's instances: one that sends no first request within
// FIRSTREQUESTTIMEOUT is closed (long before IDLETIMEOUT), one that has sent it keeps its idle
// wait; with every instance serving, a new caller is answered 503 with Connection: close and
// closed at once, with one WARNING however often it happens, and is served again once an
// instance is free.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/e2e_http.h"
#include "tests/e2e/e2e_roads.h"

using namespace kivdtest;
using e2e::Curl;
using e2e::HttpReply;
using e2e::Logs;
using e2e::OneEntry;
using e2e::RawHttp;

namespace {

const std::string kSend = "/bin/send?USERNAME=u&PASSWORD=p&MESSAGE=hello&DESTADDR=4670000000";

class HttpBusy : public e2e::HttpRoads {};

using Conns = std::vector<std::unique_ptr<RawHttp>>;

// One request on conn, answered 200 with one accepted entry.
void Served(const Product &p, RawHttp &conn, const std::string &what) {
  SCOPED_TRACE(what);
  ASSERT_TRUE(conn.Send(e2e::GetRequest(kSend)));
  const HttpReply r = conn.Read();
  EXPECT_EQ(r.status, 200) << r.head << r.body << conn.pending() << Logs(p);
  EXPECT_TRUE(OneEntry(r.body, 0, "OK", true)) << r.body;
}

// A new caller answered 503 with Connection: close and closed within 3 s.
void RefusedBusy(int port, const std::string &what) {
  SCOPED_TRACE(what);
  RawHttp extra(port);
  ASSERT_TRUE(extra.ok());
  ASSERT_TRUE(extra.ClosedWithin(3000)) << extra.pending();
  HttpReply busy;
  e2e::ParseHead(extra.pending().substr(0, extra.pending().find("\r\n\r\n") + 4), &busy);
  EXPECT_EQ(busy.status, 503) << extra.pending();
  EXPECT_EQ(busy.Header("Connection"), "close") << busy.head;
}

}  // namespace

// FIRSTREQUESTTIMEOUT=1 with IDLETIMEOUT=60: a silent connection and one whose request line never
// ends are closed after about a second (a DEBUG line each); one that sent its first request
// before them is still open after they closed, and served.
TEST_P(HttpBusy, SilentConnectionClosedAtFirstRequestDeadline) {
  Product p(HttpConfig(port_, smsc_port_, "",
                            "IDLETIMEOUT=60\nFIRSTREQUESTTIMEOUT=1\nLOGLEVEL=DEBUG\n"));
  e2e::WriteHttpUsers(p);
  e2e::Gateway gateway(p, port_);
  ASSERT_TRUE(gateway.up()) << Logs(p) << read_file(p.path("stderr"));

  RawHttp talking(port_);
  Served(p, talking, "first request");
  const auto start = std::chrono::steady_clock::now();
  RawHttp silent(port_), half(port_);
  ASSERT_TRUE(half.Send("GET /bin/send"));  // a request line begun and never ended
  EXPECT_TRUE(silent.ClosedWithin(5000)) << Logs(p);
  EXPECT_TRUE(half.ClosedWithin(5000)) << Logs(p);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(silent.pending(), "");

  // The connection that had sent its first request waits for IDLETIMEOUT: still served.
  EXPECT_FALSE(talking.closed());
  Served(p, talking, "after the silent ones closed");
  EXPECT_TRUE(gateway.Stop());
  EXPECT_EQ(count_of(Logs(p), "no first request within 1 seconds, closing\n"), 2) << Logs(p);
}

// INSTANCES=4, no per-peer cap: four connections hold every instance; each further caller is
// answered 503 at once (one WARNING for all of them), one from a denied address is closed
// unanswered and logged as the accept logs a refusal, the four are served, and once one of them
// has ended a new caller is served again.
TEST_P(HttpBusy, BusyConnectorAnswers503) {
  Product p(HttpConfig(port_, smsc_port_, "IP_DENY=127.0.0.3\n",
                            "MAXCONNECTIONSPERIP=0\nFIRSTREQUESTTIMEOUT=60\nLOGLEVEL=DEBUG\n"));
  e2e::WriteHttpUsers(p);
  e2e::Gateway gateway(p, port_);
  ASSERT_TRUE(gateway.up()) << Logs(p) << read_file(p.path("stderr"));

  Conns held;
  for (int i = 0; i < 4; i++) held.push_back(std::make_unique<RawHttp>(port_));
  for (const auto &c : held) ASSERT_TRUE(c->ok());
  for (int i = 0; i < 4; i++) RefusedBusy(port_, "extra caller " + std::to_string(i));
  {
    RawHttp denied(port_, "127.0.0.3");
    ASSERT_TRUE(denied.ok());
    EXPECT_TRUE(denied.ClosedWithin(3000));
    EXPECT_EQ(denied.pending(), "");
    EXPECT_TRUE(eventually(
        [&] { return count_of(Logs(p), "Connection from 127.0.0.3 rejected.\n") == 1; }, 5))
        << Logs(p);
  }
  for (size_t i = 0; i < held.size(); i++) Served(p, *held[i], "held " + std::to_string(i));

  // One held connection ends: its instance serves a new caller.
  held.pop_back();
  HttpReply again;
  EXPECT_TRUE(eventually(
      [&] {
        again = Curl(p, {"http://127.0.0.1:" + std::to_string(port_) + kSend});
        return again.status == 200;
      },
      10))
      << again.head << again.body << Logs(p);
  EXPECT_TRUE(OneEntry(again.body, 0, "OK", true)) << again.body;

  EXPECT_TRUE(gateway.Stop());
  const std::string logs = Logs(p);
  // Counted in the general log alone: once any thread has written a DEBUG line there (as the state
  // machine's road does), every general line is copied to the debug file as well.
  EXPECT_EQ(count_of(read_file(p.path("log/general")),
                     "WARNING  http_server: connector in: all 4 instances are busy, "
                     "further connections are refused with 503\n"),
            1)
      << logs;
  EXPECT_GE(count_of(logs, "further connections are refused with 503, "), 1) << logs;
}

KIV_HTTP_ROADS(HttpBusy);
