// The bounds of a request read by kivd's HTTP API server, from raw loopback sockets: a request
// line, header block, field count or body beyond its cap gets 400 and the connection ends, while
// one exactly at the cap is served; a header block trickled in byte by byte is cut when its total
// time is up, as is a body that stops arriving, a request line that never ends and a connection
// that sends nothing (IDLETIMEOUT, counted from the accept or the previous reply). The waits run
// side by side, each on its own connection, so the program takes the longest of them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_http.h"
#include "tests/e2e/e2e_roads.h"

using namespace kivdtest;
using e2e::HttpReply;
using e2e::Logs;
using e2e::OneEntry;
using e2e::RawHttp;

namespace {

const std::string kQuery = "/bin/send?USERNAME=u&PASSWORD=p&DESTADDR=46700000001&MESSAGE=hello";

constexpr int kIdleSecs = 3;

// `in` (default waits) and `idle` on idle_port with a short IDLETIMEOUT; no SMSC needed: an
// accepted message stays queued on `out`.
std::string Config(int port, int smsc_port, int idle_port) {
  return e2e::HttpConfig(port, smsc_port, "", "") +
         e2e::HttpConnector("idle", idle_port, "IDLETIMEOUT=" + std::to_string(kIdleSecs) + "\n",
                            4);
}

double Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

class HttpBounds : public e2e::HttpRoads {
 protected:
  void SetUp() override {
    e2e::HttpRoads::SetUp();
    idle_port_ = free_port();
    while (idle_port_ == port_ || idle_port_ == smsc_port_) idle_port_ = free_port();
  }
  int idle_port_ = 0;
};

}  // namespace

// Each cap and the request just at it: the exact-size request is answered (and kept open), the
// one a byte or a field over gets 400 and the connection ends.
TEST_P(HttpBounds, CapsOfLineHeadersFieldsAndBody) {
  e2e::HttpRun run(OnRoad(Config(port_, smsc_port_, idle_port_)), port_, smsc_port_, false);
  ASSERT_TRUE(run.Up());
  Product &p = run.p;
  e2e::Gateway &gateway = *run.gateway;

  // A request line of exactly n bytes (before its CRLF).
  auto line_of = [](size_t n) {
    const std::string head = "GET " + kQuery + "&XPAD=", tail = " HTTP/1.1";
    return head + std::string(n - head.size() - tail.size(), 'a') + tail;
  };
  // n header fields in all (Host among them), each line of `width` bytes.
  auto fields = [](int n, size_t width) {
    std::string block = "Host: 127.0.0.1\r\n";
    for (int i = 1; i < n; i++) {
      const std::string name = "X-Pad-" + std::to_string(i) + ": ";
      block += name + std::string(width > name.size() ? width - name.size() : 1, 'b') + "\r\n";
    }
    return block;
  };
  // A form body of exactly n bytes, sent with a Content-Length or chunked in 64 KiB pieces.
  auto form_of = [](size_t n) {
    const std::string head = kQuery.substr(10) + "&XPAD=";
    return head + std::string(n - head.size(), 'c');
  };
  auto post = [](const std::string &body, bool chunked) {
    std::string r = "POST /bin/send HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    "Content-Type: application/x-www-form-urlencoded\r\n";
    if (!chunked) return r + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    r += "Transfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < body.size(); at += 65536) {
      const std::string piece = body.substr(at, 65536);
      char size[16];
      snprintf(size, sizeof size, "%zx", piece.size());
      r += std::string(size) + "\r\n" + piece + "\r\n";
    }
    return r + "0\r\n\r\n";
  };
  const size_t kLine = 4094, kHeaderBytes = 64 * 1024, kBody = 1024 * 1024;
  struct Case {
    const char *what;
    std::string request;
    bool refused;  // 400 and close; else answered 200 and kept open
  } const cases[] = {
      {"request line of 4094 bytes", line_of(kLine) + "\r\nHost: 127.0.0.1\r\n\r\n", false},
      {"request line of 4095 bytes", line_of(kLine + 1) + "\r\nHost: 127.0.0.1\r\n\r\n", true},
      {"request line of 64 KiB", line_of(65536) + "\r\nHost: 127.0.0.1\r\n\r\n", true},
      {"100 header fields", "GET " + kQuery + " HTTP/1.1\r\n" + fields(100, 20) + "\r\n", false},
      {"101 header fields", "GET " + kQuery + " HTTP/1.1\r\n" + fields(101, 20) + "\r\n", true},
      {"a header block of 60 KiB", "GET " + kQuery + " HTTP/1.1\r\n" + fields(60, 1000) + "\r\n",
       false},
      {"a header block over 64 KiB",
       "GET " + kQuery + " HTTP/1.1\r\n" + fields(70, kHeaderBytes / 68) + "\r\n", true},
      {"one header line over 64 KiB",
       "GET " + kQuery + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " +
           std::string(kHeaderBytes + 1, 'd') + "\r\n\r\n",
       true},
      {"a body of 1 MiB", post(form_of(kBody), false), false},
      {"a chunked body of 1 MiB", post(form_of(kBody), true), false},
      {"a chunked body over 1 MiB", post(form_of(kBody + 1), true), true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    RawHttp raw(port_);
    ASSERT_TRUE(raw.ok());
    raw.Send(c.request);  // a refused request may be cut off while it is still being written
    const HttpReply r = raw.Read(15000);
    if (c.refused) {
      ASSERT_EQ(r.status, 400) << r.head << r.body << Logs(p);
      EXPECT_EQ(r.Header("Connection"), "close") << r.head;
      EXPECT_EQ(r.body.compare(0, 28, "<html><body>Bad request.<br>"), 0) << r.body;
      EXPECT_TRUE(raw.ClosedWithin(5000));
    } else {
      ASSERT_EQ(r.status, 200) << r.head << r.body << Logs(p);
      EXPECT_TRUE(OneEntry(r.body, 0, "OK", true)) << r.body;
      EXPECT_FALSE(raw.ClosedWithin(300));
    }
  }
  EXPECT_TRUE(gateway.Stop());
}

// The waits, side by side: a header block trickled a byte a second is cut at its 30 s total, a
// body that stops is cut at 5 s, and on `idle` (IDLETIMEOUT 3) a connection that never sends,
// one that goes quiet after a reply, and a request line trickled a byte every half second each
// end about 3 s after the accept or the reply. None of them is answered 200.
TEST_P(HttpBounds, TrickledAndStalledRequestsEndAtTheirDeadlines) {
  e2e::HttpRun run(OnRoad(Config(port_, smsc_port_, idle_port_)), port_, smsc_port_, false);
  ASSERT_TRUE(run.Up({idle_port_}));
  Product &p = run.p;
  e2e::Gateway &gateway = *run.gateway;

  struct Wait {
    const char *what;
    double low, high;  // the seconds within which the connection must end
    double took = -1;  // measured; -1 while it stayed open
    std::string seen;  // what the server wrote
  };
  Wait waits[] = {
      {"header block trickled", 29, 36, -1, ""},
      {"body stalled", 4, 9, -1, ""},
      {"idle after accept", kIdleSecs - 1, kIdleSecs + 4, -1, ""},
      {"idle after a reply", kIdleSecs - 1, kIdleSecs + 4, -1, ""},
      {"request line trickled", kIdleSecs - 1, kIdleSecs + 4, -1, ""},
  };
  // Writes piece every interval until the server closes or `limit` seconds pass.
  auto trickle = [](RawHttp *raw, const std::string &piece, int interval_ms, double limit,
                    std::chrono::steady_clock::time_point start) {
    while (Since(start) < limit && raw->Send(piece) && !raw->ClosedWithin(interval_ms)) {
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back([&, w = &waits[0]] {
    RawHttp raw(port_);
    raw.Send("GET " + kQuery + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    const auto start = std::chrono::steady_clock::now();
    trickle(&raw, "x", 1000, 45, start);
    if (raw.closed()) w->took = Since(start);
    w->seen = raw.pending();
  });
  threads.emplace_back([&, w = &waits[1]] {
    RawHttp raw(port_);
    raw.Send("POST /bin/send HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
             "application/x-www-form-urlencoded\r\nContent-Length: 100\r\n\r\nUSERNAME=u");
    const auto start = std::chrono::steady_clock::now();
    if (raw.ClosedWithin(20000)) w->took = Since(start);
    w->seen = raw.pending();
  });
  threads.emplace_back([&, w = &waits[2]] {
    const auto start = std::chrono::steady_clock::now();
    RawHttp raw(idle_port_);
    if (raw.ClosedWithin(20000)) w->took = Since(start);
    w->seen = raw.pending();
  });
  threads.emplace_back([&, w = &waits[3]] {
    RawHttp raw(idle_port_);
    raw.Send(e2e::GetRequest("/nothing-here"));  // 404 on a connection kept open
    const HttpReply missing = raw.Read();
    const auto start = std::chrono::steady_clock::now();
    if (missing.status == 404 && raw.ClosedWithin(20000)) w->took = Since(start);
    w->seen = raw.pending();
  });
  threads.emplace_back([&, w = &waits[4]] {
    const auto start = std::chrono::steady_clock::now();
    RawHttp raw(idle_port_);
    trickle(&raw, "G", 500, 20, start);
    if (raw.closed()) w->took = Since(start);
    w->seen = raw.pending();
  });
  for (std::thread &t : threads) t.join();
  for (const Wait &w : waits) {
    SCOPED_TRACE(w.what);
    EXPECT_GE(w.took, w.low) << Logs(p);
    EXPECT_LE(w.took, w.high) << Logs(p);
    EXPECT_EQ(w.seen.find("HTTP/1.1 200"), std::string::npos) << w.seen;
  }
  EXPECT_TRUE(gateway.Stop());
}

KIV_HTTP_ROADS(HttpBounds);
