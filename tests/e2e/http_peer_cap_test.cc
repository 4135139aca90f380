// The per-peer connection cap of the HTTP connectors through kivd. Idle raw connections come from
// 127.0.0.2, the client that must still be served from 127.0.0.1: one peer address may hold one
// fewer connection than the connector has instances (or MAXCONNECTIONSPERIP, 0 for no cap); one
// more is answered 503 and closed at once, with one WARNING however often the peer tries.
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

constexpr char kPeer[] = "127.0.0.2";
const std::string kSend = "/bin/send?USERNAME=u&PASSWORD=p&MESSAGE=hello&DESTADDR=4670000000";

class HttpPeerCap : public e2e::HttpRoads {};

using Conns = std::vector<std::unique_ptr<RawHttp>>;

// n idle connections from the peer to port.
Conns Idle(int port, int n) {
  Conns conns;
  for (int i = 0; i < n; i++) conns.push_back(std::make_unique<RawHttp>(port, kPeer));
  return conns;
}

// The index of the one connection answered 503 and closed, read within 10 s; -1 when none was.
// Accepting instances may count their connections in any order, so it need not be the last.
int Refused(Conns &conns) {
  int refused = -1;
  eventually(
      [&] {
        for (size_t i = 0; i < conns.size() && refused < 0; i++) {
          if (conns[i]->closed()) continue;
          conns[i]->ClosedWithin(20);
          if (conns[i]->pending().find("HTTP/1.1 503 ") == 0) refused = static_cast<int>(i);
        }
        return refused >= 0;
      },
      10);
  return refused;
}

// Every connection but skip sends a request and gets 200: none was refused.
void AllServed(Conns &conns, int skip, const std::string &what) {
  for (size_t i = 0; i < conns.size(); i++) {
    if (static_cast<int>(i) == skip) continue;
    SCOPED_TRACE(what + " connection " + std::to_string(i));
    ASSERT_TRUE(conns[i]->Send(e2e::GetRequest(kSend + std::to_string(i))));
    const HttpReply r = conns[i]->Read();
    EXPECT_EQ(r.status, 200) << r.head << r.body << conns[i]->pending();
    EXPECT_TRUE(OneEntry(r.body, 0, "OK", true)) << r.body;
  }
}

}  // namespace

// INSTANCES=4 and no MAXCONNECTIONSPERIP: three idle connections from one address are held, the
// fourth is refused, and a client elsewhere is served at once.
TEST_P(HttpPeerCap, IdlePeerLeavesAnInstanceForOthers) {
  e2e::HttpRun run(HttpConfig(port_, smsc_port_, "", ""), port_, smsc_port_, false);
  ASSERT_TRUE(run.Up());
  Product &p = run.p;
  e2e::Gateway &gateway = *run.gateway;

  Conns idle = Idle(port_, 4);
  for (const auto &c : idle) ASSERT_TRUE(c->ok());
  const int refused = Refused(idle);
  ASSERT_GE(refused, 0) << Logs(p);
  RawHttp &refused_conn = *idle[refused];
  EXPECT_TRUE(refused_conn.ClosedWithin(10000));
  HttpReply busy;
  e2e::ParseHead(refused_conn.pending().substr(0, refused_conn.pending().find("\r\n\r\n") + 4),
                 &busy);
  EXPECT_EQ(busy.status, 503) << refused_conn.pending();
  EXPECT_EQ(busy.Header("Connection"), "close") << busy.head;

  // The fourth instance is free again: a client from another address is answered within 1 s.
  const auto start = std::chrono::steady_clock::now();
  const HttpReply other = Curl(p, {"http://127.0.0.1:" + std::to_string(port_) + kSend + "9"});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(other.status, 200) << other.head << other.body << Logs(p);
  EXPECT_TRUE(OneEntry(other.body, 0, "OK", true)) << other.body;
  EXPECT_LT(took, std::chrono::seconds(1));

  // More tries from the peer are refused alike.
  for (int i = 0; i < 3; i++) {
    RawHttp again(port_, kPeer);
    ASSERT_TRUE(again.ClosedWithin(10000)) << Logs(p);
    EXPECT_EQ(again.pending().find("HTTP/1.1 503 "), 0u) << again.pending();
  }

  // The held connections were admitted: each is served when it asks.
  AllServed(idle, refused, "held");
  // Stopped, kivd has written every line.
  EXPECT_TRUE(gateway.Stop());
  // One WARNING, and the summary of the repeats that followed it, written at the stop.
  const std::string logs = Logs(p);
  EXPECT_EQ(count_of(logs, "WARNING  http_server: connector in: peer 127.0.0.2 holds 3 "
                           "connections already"),
            1)
      << logs;
  EXPECT_EQ(count_of(logs, "holds 3 connections already"), 2) << logs;
  EXPECT_EQ(count_of(logs, "refused with 503, 3 more times"), 1) << logs;
}

// MAXCONNECTIONSPERIP sets the cap: 1 admits one connection of the peer, 0 every one.
TEST_P(HttpPeerCap, SettingSetsTheCap) {
  const int one_port = free_port(), open_port = free_port();
  e2e::HttpRun run(HttpConfig(port_, smsc_port_, "", "") +
                   HttpConnector("one", one_port, "MAXCONNECTIONSPERIP=1\n", 3) +
                   HttpConnector("open", open_port, "MAXCONNECTIONSPERIP=0\n", 3),
                   port_, smsc_port_, false);
  ASSERT_TRUE(run.Up({one_port, open_port}));
  Product &p = run.p;
  e2e::Gateway &gateway = *run.gateway;

  Conns one = Idle(one_port, 2);
  const int refused = Refused(one);
  ASSERT_GE(refused, 0) << Logs(p);
  AllServed(one, refused, "cap 1");

  // No cap: all three instances serve the one address.
  Conns open = Idle(open_port, 3);
  AllServed(open, -1, "no cap");
  EXPECT_TRUE(gateway.Stop());
  EXPECT_EQ(count_of(Logs(p), "peer 127.0.0.2 holds 1 connections already"), 1) << Logs(p);
  EXPECT_EQ(count_of(Logs(p), "MAXCONNECTIONSPERIP"), 1) << Logs(p);
}

KIV_HTTP_ROADS(HttpPeerCap);
