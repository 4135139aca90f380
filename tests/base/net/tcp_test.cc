// TCP listeners and connections on loopback: both families for "localhost", ports in use,
// connect time-outs against a listener that never accepts, stop requests and source binding.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/net/tcp.h"
#include "tests/support/vbuf_fixture.h"

namespace {

double now_secs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// A port that was free on both loopback addresses a moment ago.
int free_port() {
  for (int tries = 0; tries < 20; tries++) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    bind(fd, reinterpret_cast<struct sockaddr *>(&sin), len);
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&sin), &len);
    close(fd);
    int port = ntohs(sin.sin_port);
    int fd6 = socket(AF_INET6, SOCK_STREAM, 0);
    struct sockaddr_in6 sin6 = {};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = in6addr_loopback;
    sin6.sin6_port = htons(static_cast<uint16_t>(port));
    bool ok = bind(fd6, reinterpret_cast<struct sockaddr *>(&sin6), sizeof sin6) == 0;
    close(fd6);
    if (ok) return port;
  }
  return -1;
}

slice_t S(const char *s) {
  return slice_from_str(s);
}

TEST(TcpListener, LocalhostServesBothFamilies) {
  int port = free_port();
  ASSERT_GT(port, 0);
  Vbuf portv(std::to_string(port));
  fdinfo_t info = {};
  ASSERT_EQ(0, tcp_make_listener("localhost", &portv.v, &info));
  ASSERT_EQ(2, info.nfd);
  Vbuf printed;
  fdinfo_print(&info, &printed.v);
  EXPECT_EQ(std::to_string(info.fds[0]) + "/" + std::to_string(info.fds[1]),
            vbuf_tostring(&printed.v));
  std::vector<struct pollfd> pfds(info.nfd);
  EXPECT_EQ(2, fdinfo_set_pollfds(&info, pfds.data()));

  for (const char *host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    kiv_ipaddr_t actual;
    ipaddr_init(&actual);
    slice_t none = {0, nullptr};
    int c = tcp_make_connection_unblocked(S(host), &portv.v, none, 0, nullptr, &actual, 2, nullptr,
                                          nullptr);
    ASSERT_GE(c, 0);
    char text[64] = "";
    ipaddr_name(&actual, text, sizeof text, 1);
    EXPECT_STREQ(host, text);
    ASSERT_EQ(info.nfd, poll(pfds.data(), info.nfd, 2000) > 0 ? info.nfd : -1);
    int lfd = -1;
    for (auto &p : pfds)
      if (p.revents & POLLIN) lfd = p.fd;
    Vbuf remote;
    char portbuf[16];
    kiv_ipaddr_t peer;
    ipaddr_init(&peer);
    int a = fd_accept(lfd, &remote.v, &peer, portbuf, sizeof portbuf);
    ASSERT_GE(a, 0);
    EXPECT_STREQ(host, vbuf_tostring(&remote.v));
    EXPECT_GT(atoi(portbuf), 0);
    close(a);
    close(c);
    ipaddr_free(&peer);
    ipaddr_free(&actual);
  }
  fdinfo_clear(&info);
  EXPECT_EQ(0, fdinfo_isopen(&info));
}

TEST(TcpListener, NoHostListensOnEveryLocalAddressOfBothFamilies) {
  int port = free_port();
  Vbuf portv(std::to_string(port));
  fdinfo_t info = {};
  ASSERT_EQ(0, tcp_make_listener(nullptr, &portv.v, &info));
  EXPECT_EQ(2, info.nfd);  // 0.0.0.0 and ::, side by side
  for (const char *host : {"127.0.0.1", "::1"}) {
    int c = tcp_make_connection(S(host), &portv.v);
    EXPECT_GE(c, 0) << host;
    if (c >= 0) close(c);
  }
  fdinfo_clear(&info);
}

TEST(TcpListener, PortInUseOnEveryAddressFails) {
  Vbuf zero("0");
  fdinfo_t first = {};
  ASSERT_EQ(0, tcp_make_listener("127.0.0.1", &zero.v, &first));
  struct sockaddr_in sin;
  socklen_t len = sizeof sin;
  getsockname(first.fds[0], reinterpret_cast<struct sockaddr *>(&sin), &len);
  Vbuf portv(std::to_string(ntohs(sin.sin_port)));
  fdinfo_t second = {};
  EXPECT_EQ(-1, tcp_make_listener("127.0.0.1", &portv.v, &second));
  EXPECT_EQ(0, second.nfd);
  fdinfo_clear(&first);
}

// A caller that is gone by the time of the accept (taken by another, or reset) must not hold the
// accepting thread until the next caller arrives: the accept fails at once, and what it does
// accept is a blocking socket.
TEST(TcpListener, AcceptWithoutPendingCallerReturnsAtOnce) {
  Vbuf zero("0");
  fdinfo_t info = {};
  ASSERT_EQ(0, tcp_make_listener("127.0.0.1", &zero.v, &info));
  const int lfd = info.fds[0];
  ASSERT_NE(fcntl(lfd, F_GETFL) & O_NONBLOCK, 0) << "a blocking listener would wait here";
  struct sockaddr_in sin;
  socklen_t len = sizeof sin;
  getsockname(lfd, reinterpret_cast<struct sockaddr *>(&sin), &len);
  Vbuf portv(std::to_string(ntohs(sin.sin_port)));
  int c = tcp_make_connection(S("127.0.0.1"), &portv.v);
  ASSERT_GE(c, 0);
  struct pollfd p = {lfd, POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 2000));
  char portbuf[16];
  int a = fd_accept(lfd, nullptr, nullptr, portbuf, sizeof portbuf);
  ASSERT_GE(a, 0);
  EXPECT_EQ(0, fcntl(a, F_GETFL) & O_NONBLOCK);
  close(a);
  close(c);
  errno = 0;
  EXPECT_EQ(-1, fd_accept(lfd, nullptr, nullptr, portbuf, sizeof portbuf));
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
  fdinfo_clear(&info);
}

// A listener with a full accept queue: further connects stay unanswered.
class SilentListener {
 public:
  SilentListener() {
    lfd_ = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    bind(lfd_, reinterpret_cast<struct sockaddr *>(&sin), len);
    listen(lfd_, 0);
    getsockname(lfd_, reinterpret_cast<struct sockaddr *>(&sin), &len);
    port = ntohs(sin.sin_port);
    // Fill the queue with connections that are never accepted.
    for (int i = 0; i < 3; i++) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(fd, reinterpret_cast<struct sockaddr *>(&sin), len);
      fillers_.push_back(fd);
    }
    usleep(100000);
  }
  ~SilentListener() {
    for (int fd : fillers_) close(fd);
    close(lfd_);
  }
  int port = 0;

 private:
  int lfd_;
  std::vector<int> fillers_;
};

int stop_now(void *arg) {
  ++*static_cast<int *>(arg);
  return 1;
}

TEST(TcpConnect, SilentListenerTimesOutAtTheBound) {
  SilentListener silent;
  Vbuf portv(std::to_string(silent.port));
  slice_t none = {0, nullptr};
  double start = now_secs();
  errno = 0;
  int fd = tcp_make_connection_unblocked(S("127.0.0.1"), &portv.v, none, 0, nullptr, nullptr, 2,
                                         nullptr, nullptr);
  double took = now_secs() - start;
  if (fd >= 0) close(fd);
  ASSERT_EQ(-1, fd) << "the queue of the silent listener did not fill";
  EXPECT_EQ(ETIMEDOUT, errno);
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 3.5);

  int asked = 0;
  start = now_secs();
  fd = tcp_make_connection_unblocked(S("127.0.0.1"), &portv.v, none, 0, nullptr, nullptr, 15,
                                     stop_now, &asked);
  took = now_secs() - start;
  EXPECT_EQ(-1, fd);
  EXPECT_EQ(1, asked);
  EXPECT_LT(took, 2.5);
}

TEST(TcpConnect, RefusedPortFailsAtOnceAndServiceNamesResolve) {
  int port = free_port();
  Vbuf portv(std::to_string(port));
  double start = now_secs();
  EXPECT_EQ(-1, tcp_make_connection(S("127.0.0.1"), &portv.v));
  EXPECT_EQ(ECONNREFUSED, errno);
  EXPECT_LT(now_secs() - start, 1.0);
  Vbuf bogus("no-such-service-name");
  EXPECT_EQ(-1, tcp_make_connection(S("127.0.0.1"), &bogus.v));
  EXPECT_EQ(EINVAL, errno);
  // A service name is accepted as a port, also through an address record.
  kiv_ipaddr_t rec;
  ipaddr_init(&rec);
  struct sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ipaddr_set(&rec, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin);
  Vbuf smtp("smtp");
  slice_t none = {0, nullptr};
  int fd = tcp_make_connection3(none, &smtp.v, none, 0, &rec);
  if (fd >= 0)
    close(fd);
  else
    EXPECT_NE(EINVAL, errno);
  EXPECT_EQ(25, ntohs(reinterpret_cast<struct sockaddr_in *>(&rec.addr)->sin_port));
  ipaddr_free(&rec);
}

TEST(TcpConnect, SourceAddressAndPortAreBound) {
  Vbuf zero("0");
  fdinfo_t info = {};
  ASSERT_EQ(0, tcp_make_listener("127.0.0.1", &zero.v, &info));
  struct sockaddr_in sin;
  socklen_t len = sizeof sin;
  getsockname(info.fds[0], reinterpret_cast<struct sockaddr *>(&sin), &len);
  Vbuf portv(std::to_string(ntohs(sin.sin_port)));
  int sport = free_port();
  int c = tcp_make_connection2(S("127.0.0.1"), &portv.v, S("127.0.0.1"), sport);
  ASSERT_GE(c, 0);
  char portbuf[16];
  int a = fd_accept(info.fds[0], nullptr, nullptr, portbuf, sizeof portbuf);
  ASSERT_GE(a, 0);
  EXPECT_EQ(sport, atoi(portbuf));
  close(a);
  close(c);
  // A source of the other family cannot be bound: no connection, no descriptor left open.
  EXPECT_EQ(-1, tcp_make_connection2(S("127.0.0.1"), &portv.v, S("::1"), 0));
  fdinfo_clear(&info);
}

TEST(TcpAddr, RecordsCopyCompareAndName) {
  kiv_ipaddr_t a, b;
  ipaddr_init(&a);
  ipaddr_init(&b);
  struct sockaddr_in6 sin6 = {};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_addr = in6addr_loopback;
  ipaddr_set(&a, reinterpret_cast<struct sockaddr *>(&sin6), sizeof sin6);
  vbuf_append(&a.name, "mx.example");
  a.prio = 10;
  ipaddr_copy(&b, &a);
  EXPECT_EQ(1, ipaddr_compare(&a, &b));
  EXPECT_STREQ("mx.example", vbuf_tostring(&b.name));
  EXPECT_EQ(10, b.prio);
  char text[64];
  ipaddr_name(&b, text, sizeof text, 1);
  EXPECT_STREQ("::1", text);
  ipaddr_name(&b, text, 3, 1);  // cut to the buffer, still terminated
  EXPECT_LT(strlen(text), 3u);
  ipaddr_set(&b, nullptr, 0);
  EXPECT_EQ(0, ipaddr_compare(&a, &b));
  ipaddr_free(&a);
  ipaddr_free(&b);
}

}  // namespace
