// Accepting connections on an incoming connector over real loopback sockets: the peer check
// (ACCESS, IP_DENY, IP_ALLOW, users, the loopback-only rule of a connector without any access
// control), what is logged of admitted and refused peers, TLS from the first byte, running out of
// descriptors, and the state machine's accept step with the connector's accept lock.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>

#include "base/log.h"
#include "base/log/repeat.h"
#include "base/net/tcp.h"
#include "base/net/xssl.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/csm.h"
#include "connector/session/session.h"
#include "policy/ipaccess.h"
#include "protocol/modem.h"
#include "tests/connector/connectors_fixture.h"
#include "tests/support/pki.h"
#include "tests/support/vbuf_fixture.h"

// The user database's address rules, scripted: whether any user may connect from the peer.
static int g_anybody = 1;
bool access_ok_for_anybody(connectorchild_t * /*cc*/) { return g_anybody != 0; }
// The modem's answer to a call, scripted: 0 CONNECT, -1 none.
static int g_answer = -1;
int modem_answer(connectorchild_t * /*cc*/) { return g_answer; }

namespace {

// The state of an admitted SMPP session without users: its client must still bind.
constexpr thread_state_t kAdmitted = ZRTTHREADSTATE_CONNECTED;

using testpki::kOpenssl;
using testpki::ReadFile;

// The first line of text holding needle ("" when none).
std::string LineWith(const std::string &text, const std::string &needle) {
  size_t at = text.find(needle);
  if (at == std::string::npos) return "";
  size_t begin = text.rfind('\n', at);
  begin = begin == std::string::npos ? 0 : begin + 1;
  size_t end = text.find('\n', at);
  return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// A CA and a server certificate for 127.0.0.1, made once per program with the openssl command.
const std::string &Pki() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/kiv_accept_pki_XXXXXX";
    std::string d = mkdtemp(tmpl) != nullptr ? tmpl : "";
    testpki::MakeCa(d, "ca");
    testpki::MakeLeaf(d, "server", "ca", "subjectAltName=IP:127.0.0.1");
    return d;
  }();
  return dir;
}

// A TCP client from source (one of 127.0.0.1-3) to 127.0.0.1:port, or from ::1 to ::1:port;
// closed with the record.
struct Client {
  Client(const char *source, int port) {
    if (strchr(source, ':') != nullptr) {
      fd = socket(AF_INET6, SOCK_STREAM, 0);
      sockaddr_in6 sin6 = {};
      sin6.sin6_family = AF_INET6;
      sin6.sin6_addr = in6addr_loopback;
      sin6.sin6_port = htons(static_cast<uint16_t>(port));
      EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sin6), sizeof sin6), 0)
          << strerror(errno);
      socklen_t len = sizeof sin6;
      getsockname(fd, reinterpret_cast<sockaddr *>(&sin6), &len);
      local_port = ntohs(sin6.sin6_port);
      return;
    }
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, source, &sin.sin_addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0) << source;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &sin.sin_addr);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0) << strerror(errno);
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
    local_port = ntohs(sin.sin_port);
  }
  ~Client() {
    if (fd >= 0) close(fd);
  }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;
  // What the server sent before closing, or until 2 s passed; closed tells which.
  std::string Drain(bool *closed) {
    std::string got;
    *closed = false;
    for (;;) {
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) return got;
      char buf[256];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        *closed = true;
        return got;
      }
      got.append(buf, static_cast<size_t>(n));
    }
  }
  int fd = -1;
  int local_port = 0;
};

class Accept : public ConnectorConfTest {
 protected:
  void SetUp() override {
    ConnectorConfTest::SetUp();
    signal(SIGPIPE, SIG_IGN);
    logserver_alloc();
    flushlogs = 1;
    g_anybody = 1;
  }
  void TearDown() override {
    for (connectorchild_t *cc : {cc_, cc2_}) {
      if (cc != nullptr) connector_disconnect(cc);
    }
    if (c_ != nullptr) fdinfo_clear(&c_->fd);
    ipaccess_cleanup();
    ConnectorConfTest::TearDown();
    logserver_free();
  }

  // One incoming SMPP connector "in" with the extra keys, listening on a free loopback port,
  // and its first instance; general lines go before it.
  void Make(const std::string &extra, const std::string &general = "",
            const char *listen = "127.0.0.1") {
    ASSERT_EQ(Create(general + "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=3\n"
                               "ADDRESS=127.0.0.1:27750\nLOGPDU=1\n" +
                     extra + ">\n"),
              0);
    ipaccess_refresh(conf_keep_);
    c_ = connector_find(slice_from_str("in"));
    ASSERT_NE(c_, nullptr);
    connector_set_loglevels(c_, XLOG_DEBUG2, XLOG_DEBUG2);
    Vbuf zero("0");
    ASSERT_EQ(tcp_make_listener(listen, &zero.v, &c_->fd), 0);
    sockaddr_in6 sin6 = {};  // the port is at the same place in both families
    socklen_t len = sizeof sin6;
    getsockname(c_->fd.fds[0], reinterpret_cast<sockaddr *>(&sin6), &len);
    port_ = ntohs(sin6.sin6_port);
    cc_ = connector_createchild(c_);
    ASSERT_NE(cc_, nullptr);
  }

  // One pass as an incoming instance makes it: the accept lock, then cc_poll. Returns cc_poll's
  // result; the lock is given back here when the pass did not.
  int Pass(connectorchild_t *cc, int *unlocked_out = nullptr, int timeout_ms = 2000) {
    int unlocked = 0;
    mutex_lock(c_->lock);
    int rc = cc_poll(cc, timeout_ms, &unlocked);
    if (!unlocked) mutex_unlock(c_->lock);
    if (unlocked_out != nullptr) *unlocked_out = unlocked;
    return rc;
  }

  int InUse() {
    int inuse = 0;
    connector_instances_inuse(c_, &inuse, nullptr);
    return inuse;
  }
  bool LockFree() {
    if (pthread_mutex_trylock(&c_->lock->mutex) != 0) return false;
    pthread_mutex_unlock(&c_->lock->mutex);
    return true;
  }
  std::string Log() const { return ReadFile(dir_.path("log/connector.in")); }
  std::string Pdu() const { return ReadFile(dir_.path("log/pdu.in")); }

  connector_t *c_ = nullptr;
  connectorchild_t *cc_ = nullptr, *cc2_ = nullptr;
  int port_ = 0;
};

TEST_F(Accept, PeerInAccessListIsLoggedAndAdmitted) {
  Make("ACCESS=127.0.0.2\nPROMPT=welcome\n");
  Client client("127.0.0.2", port_);
  int unlocked = 0;
  ASSERT_EQ(Pass(cc_, &unlocked), 0);
  EXPECT_EQ(unlocked, 1);
  EXPECT_TRUE(LockFree()) << "the next instance must be able to listen";
  // No USERS nor USERDB, but an SMPP client binds: the session waits for its bind.
  EXPECT_EQ(cc_getstate(cc_), ZRTTHREADSTATE_CONNECTED);
  EXPECT_STREQ(cc_->remoteip, "127.0.0.2");
  EXPECT_EQ(std::string(vbuf_tostring(&cc_->remoteport)), std::to_string(client.local_port));
  EXPECT_EQ(InUse(), 1);
  const std::regex line("\\(in,0\\) Incoming connection from 127\\.0\\.0\\.2:" +
                        std::to_string(client.local_port) +
                        " accepted, handled by thread [0-9A-F]{16}\n");
  EXPECT_TRUE(std::regex_search(Pdu(), line)) << Pdu();
  EXPECT_NE(Log().find("CONNECT OK (info=\"0 127.0.0.2\")"), std::string::npos) << Log();
  // The prompt is the first thing the peer reads.
  char buf[16] = {};
  pollfd p = {client.fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  EXPECT_EQ(recv(client.fd, buf, sizeof buf - 1, 0), 8);
  EXPECT_STREQ(buf, "welcome\n");
}

// Peers refused by the connector's list and the general lists, and how loudly each is logged.
struct PeerCase {
  const char *what;
  const char *general;
  const char *extra;
  const char *source;
  bool admitted;
  const char *level;  // of "Connection from ... rejected." when refused
};

void PrintTo(const PeerCase &k, std::ostream *os) { *os << k.what; }

class AcceptPeer : public Accept, public testing::WithParamInterface<PeerCase> {};

TEST_P(AcceptPeer, RefusedBeforeAnyByteOrAdmitted) {
  const PeerCase &k = GetParam();
  Make(std::string("ACCESS=127.0.0.2\nPROMPT=welcome\n") + k.extra, k.general);
  Client client(k.source, port_);
  int unlocked = 0;
  const int rc = Pass(cc_, &unlocked);
  const std::string peer = std::string(k.source) + ":" + std::to_string(client.local_port);
  if (k.admitted) {
    EXPECT_EQ(rc, 0);
    EXPECT_NE(Pdu().find("Incoming connection from " + peer + " accepted"), std::string::npos);
    return;
  }
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(unlocked, 0) << "a refusal leaves the accept lock to the caller";
  bool closed = false;
  EXPECT_EQ(client.Drain(&closed), "") << "nothing may reach a refused peer";
  EXPECT_TRUE(closed);
  EXPECT_EQ(InUse(), 0);
  EXPECT_EQ(cc_getstate(cc_), ZRTTHREADSTATE_IDLE);
  EXPECT_NE(Pdu().find("Incoming connection from " + peer + " rejected with OZM error 10\n"),
            std::string::npos)
      << Pdu();
  const std::string log = Log();
  const std::string rejected =
      LineWith(log, std::string("Connection from ") + k.source + " rejected.");
  EXPECT_NE(rejected.find(k.level), std::string::npos) << rejected;
  EXPECT_NE(log.find(std::string("CONNECT ERR (info=\"10 ") + k.source + "\")"),
            std::string::npos)
      << log;
}

INSTANTIATE_TEST_SUITE_P(
    Lists, AcceptPeer,
    testing::Values(
        PeerCase{"outside ACCESS", "", "", "127.0.0.3", false, "WARNING"},
        PeerCase{"in ACCESS", "", "", "127.0.0.2", true, ""},
        // A blocked address must not fill the log.
        PeerCase{"in IP_DENY", "IP_DENY=127.0.0.3\n", "", "127.0.0.3", false, "DEBUG "},
        PeerCase{"IP_DENY beats ACCESS", "IP_DENY=127.0.0.0/8\n", "", "127.0.0.2", false,
                 "DEBUG "},
        PeerCase{"PERMIT_LOCALHOST does not beat IP_DENY",
                 "IP_DENY=127.0.0.1\nPERMIT_LOCALHOST=1\n", "", "127.0.0.1", false, "DEBUG "},
        PeerCase{"PERMIT_LOCALHOST opens ACCESS to 127.0.0.1", "PERMIT_LOCALHOST=1\n", "",
                 "127.0.0.1", true, ""},
        PeerCase{"IP_ALLOW skips ACCESS", "IP_ALLOW=127.0.0.3\n", "", "127.0.0.3", true, ""}),
    [](const testing::TestParamInfo<PeerCase> &info) {
      std::string name = info.param.what;
      for (char &ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

TEST_F(Accept, Ipv6PeerMatchesOnlyIpv6Entries) {
  Make("ACCESS=127.0.0.0/8\nACCESS=::1\n", "", "::1");
  Client client("::1", port_);
  ASSERT_EQ(Pass(cc_), 0);
  EXPECT_STREQ(cc_->remoteip, "::1");
  EXPECT_NE(Pdu().find("Incoming connection from [::1]:" + std::to_string(client.local_port) +
                       " accepted"),
            std::string::npos)
      << Pdu();
  connector_disconnect(cc_);
  // The IPv4 loopback network says nothing about ::1.
  pbuf_free(c_->aah);
  c_->aah = nullptr;
  accessaddr_parse_to_pbuf("127.0.0.0/8", &c_->aah);
  Client refused("::1", port_);
  EXPECT_EQ(Pass(cc_), -1);
  EXPECT_NE(Log().find("Connection from ::1 rejected."), std::string::npos);
}

TEST_F(Accept, GloballyAllowedPeerIsMarked) {
  Make("ACCESS=127.0.0.2\n", "IP_ALLOW=127.0.0.3\n");
  Client client("127.0.0.3", port_);
  ASSERT_EQ(Pass(cc_), 0);
  EXPECT_NE(cc_getflags(cc_) & CC_FLAG_GLOBALLY_ALLOWED, 0);
  EXPECT_NE(Log().find("remote address 127.0.0.3 is globally allowed"), std::string::npos);
  // The mark belongs to that peer: the next accept starts without it.
  connector_disconnect(cc_);
  Client other("127.0.0.2", port_);
  ASSERT_EQ(Pass(cc_), 0);
  EXPECT_EQ(cc_getflags(cc_) & CC_FLAG_GLOBALLY_ALLOWED, 0);
}

TEST_F(Accept, WithUsersTheSessionWaitsForTheLogin) {
  dir_.write("users.txt", "");
  Make("ACCESS=127.0.0.0/8\nUSERS=" + dir_.path("users.txt") + "\n");
  Client client("127.0.0.2", port_);
  ASSERT_EQ(Pass(cc_), 0);
  EXPECT_EQ(cc_getstate(cc_), ZRTTHREADSTATE_CONNECTED);
}

// Whether a session is bound as it is accepted: only when neither user accounts nor the driver
// ask for a login of the client's own.
TEST_F(Accept, BoundAtOnceOnlyWhenNoLoginFollows) {
  dir_.write("users.txt", "");
  struct Case {
    const char *name;
    bool users;
    int bind_required;
    thread_state_t state;
  } const cases[] = {
      {"driver without a login of its own", false, 0, ZRTTHREADSTATE_BOUND},
      {"SMPP without users", false, 1, ZRTTHREADSTATE_CONNECTED},
      {"users, driver without a login", true, 0, ZRTTHREADSTATE_CONNECTED},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Make(std::string("ACCESS=127.0.0.0/8\n") +
         (k.users ? "USERS=" + dir_.path("users.txt") + "\n" : std::string()));
    EXPECT_EQ(c_->bind_required, 1) << "the SMPP driver asks for the bind";
    c_->bind_required = k.bind_required;
    Client client("127.0.0.2", port_);
    ASSERT_EQ(Pass(cc_), 0);
    EXPECT_EQ(cc_getstate(cc_), k.state);
    connector_disconnect(cc_);
    cc_ = nullptr;
    fdinfo_clear(&c_->fd);
    c_ = nullptr;
    connectors_free();
    conf_keep_ = nullptr;
  }
}

TEST_F(Accept, UserDatabaseWithoutAnyUserForThePeerRefuses) {
  Make("USERDB=users\n");
  g_anybody = 0;
  Client client("127.0.0.2", port_);
  EXPECT_EQ(Pass(cc_), -1);
  EXPECT_NE(LineWith(Log(), "Connection from 127.0.0.2 rejected.").find("WARNING"),
            std::string::npos);
  g_anybody = 1;
  Client next("127.0.0.2", port_);
  EXPECT_EQ(Pass(cc_), 0);
  EXPECT_EQ(cc_getstate(cc_), ZRTTHREADSTATE_CONNECTED);
}

// Without USERS, USERDB and ACCESS nobody would authenticate: only loopback peers get in.
TEST_F(Accept, NoAccessControlAdmitsLoopbackOnly) {
  Make("");
  Client client("127.0.0.3", port_);
  ASSERT_EQ(Pass(cc_), 0);
  EXPECT_EQ(cc_getstate(cc_), kAdmitted);

  struct Case {
    const char *addr;
    int ok;
  } const cases[] = {{"127.0.0.3", 1}, {"192.0.2.1", 0}, {"10.0.0.1", 0}};
  auto check = [&](const char *what) {
    for (const Case &k : cases) {
      sockaddr_in sin = {};
      sin.sin_family = AF_INET;
      inet_pton(AF_INET, k.addr, &sin.sin_addr);
      ipaddr_set(&cc_->remoteaddr, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
      int level = XLOG_WARNING;
      EXPECT_EQ(cc_is_remote_address_ok(cc_, &level), k.ok) << what << " " << k.addr;
    }
  };
  // The list creation gave the connector, and the check itself when a connector has no list.
  check("with the loopback list");
  pbuf_free(c_->aah);
  c_->aah = nullptr;
  check("without a list");
  int level = XLOG_WARNING;
  EXPECT_EQ(cc_is_remote_address_ok(cc_, &level), 0);
  EXPECT_EQ(level, XLOG_ERROR);
  EXPECT_NE(LineWith(Log(), "only loopback peers may connect").find("ERROR"), std::string::npos);
}

TEST_F(Accept, TlsFromTheFirstByte) {
  ASSERT_EQ(access(kOpenssl, X_OK), 0) << kOpenssl << " is missing";
  const std::string &pki = Pki();
  Make("ACCESS=127.0.0.0/8\nSSL=1\nSSL_KEYFILE=" + pki + "/server.pem\n");
  ASSERT_NE(c_->sslinfo, nullptr);

  // A plain client is refused, and the instance listens again.
  {
    Client plain("127.0.0.1", port_);
    ASSERT_EQ(send(plain.fd, "hello\r\n\r\n", 9, 0), 9);
    int unlocked = 0;
    EXPECT_EQ(Pass(cc_, &unlocked), -1);
    EXPECT_EQ(unlocked, 1);  // released when the peer passed the address check
    EXPECT_TRUE(LockFree());
    bool closed = false;
    plain.Drain(&closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(InUse(), 0);
    EXPECT_NE(LineWith(Log(), "Connection from 127.0.0.1 rejected.").find("WARNING"),
              std::string::npos)
        << Log();
    EXPECT_NE(Pdu().find("Incoming connection from 127.0.0.1:" +
                         std::to_string(plain.local_port) + " rejected with OZM error 10"),
              std::string::npos);
    EXPECT_EQ(Pdu().find("Disconnected from"), std::string::npos) << "no session was counted";
  }

  Vbuf none, ca(pki + "/ca.pem"), nopass;
  sslinfo_t *client_ctx = ssl_init(&none.v, &nopass.v, &ca.v, 0);
  ASSERT_NE(client_ctx, nullptr);
  Client tls("127.0.0.1", port_);
  auto handshake = std::async(std::launch::async, [&] {
    Vbuf version;
    return ssl_new(client_ctx, tls.fd, 1, nullptr, &version.v, nullptr, nullptr, nullptr);
  });
  EXPECT_EQ(Pass(cc_), 0);
  SSL *ssl = handshake.get();
  ASSERT_NE(ssl, nullptr);
  const std::regex line("Incoming connection from 127\\.0\\.0\\.1:" +
                        std::to_string(tls.local_port) +
                        " accepted, using SSL protocol `TLSv1\\.[23]: [^']+', handled by thread "
                        "[0-9A-F]{16}\n");
  EXPECT_TRUE(std::regex_search(Pdu(), line)) << Pdu();
  EXPECT_EQ(cc_getstate(cc_), kAdmitted);
  ssl_destroy(ssl);
  sslinfo_free(client_ctx);
}

// Out of descriptors, every caller fails the accept the same way: the ERROR line is written once,
// the repeats only summarised.
TEST_F(Accept, OutOfDescriptorsSleepsASecondThenListensAgain) {
  Make("ACCESS=127.0.0.2\n");
  connector_install_hooks();  // instance lines of the repeat suppression go to its log
  periodic_init();
  Client client("127.0.0.2", port_);
  cc_log(cc_, XLOG_INFO, "open the log file before the descriptors run out\n");
  xlog(XLOG_INFO, "and the general log, where the repeat suppression writes\n");
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  const auto start = std::chrono::steady_clock::now();
  const int rc = Pass(cc_);
  const auto waited = std::chrono::steady_clock::now() - start;
  const int again = Pass(cc_);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(again, -1);
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  const std::string general = ReadFile(dir_.path("log/general"));
  EXPECT_NE(LineWith(general, "accept() failed errno=24").find("ERROR"), std::string::npos)
      << general;
  EXPECT_EQ(CountOf(general, "accept() failed errno=24"), 1) << general;
  periodic_clear();
  // The caller is still in the backlog: the next pass takes it.
  EXPECT_EQ(Pass(cc_), 0);
  EXPECT_EQ(cc_getstate(cc_), kAdmitted);
}

// The caller the poll saw is gone by the accept (here: taken by someone else). The instance must
// neither wait for the next caller with the accept lock held nor report a failed accept.
TEST_F(Accept, CallerGoneBeforeTheAcceptIsNoConnectionThisPass) {
  Make("ACCESS=127.0.0.2\n");
  const int lfd = c_->fd.fds[0];
  {
    Client gone("127.0.0.2", port_);
    pollfd p = {lfd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    const int taken = accept(lfd, nullptr, nullptr);
    ASSERT_GE(taken, 0);
    close(taken);
  }
  // Should the accept wait after all, a late caller ends the wait, so the test fails, not hangs.
  std::promise<void> done;
  auto rescue = std::async(std::launch::async, [&, f = done.get_future()] {
    if (f.wait_for(std::chrono::seconds(3)) == std::future_status::timeout)
      Client late("127.0.0.2", port_);
  });
  mutex_lock(c_->lock);
  int unlocked = 0;
  const auto start = std::chrono::steady_clock::now();
  const int rc = connector_checknet(lfd, cc_, &unlocked);
  const auto waited = std::chrono::steady_clock::now() - start;
  if (!unlocked) mutex_unlock(c_->lock);
  done.set_value();
  rescue.get();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(unlocked, 0) << "no connection: the lock stays with the caller";
  EXPECT_LT(waited, std::chrono::milliseconds(500)) << "no EMFILE pause either";
  EXPECT_EQ(InUse(), 0);
  EXPECT_EQ(Log().find("accept() failed"), std::string::npos) << Log();
}

// A modem connector waits on its own line and takes the call the modem answers.
TEST_F(Accept, ModemLineIsAnsweredInsteadOfAccepted) {
  Make("ACCESS=127.0.0.2\n");
  fdinfo_clear(&c_->fd);
  c_->conntype = 2;
  EXPECT_EQ(Pass(cc_, nullptr, 50), -1);  // no line open
  int line[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, line), 0);
  fd_fb_create(cc_->FD, line[0]);
  ASSERT_EQ(send(line[1], "RING\r\n", 6, 0), 6);

  g_answer = -1;
  EXPECT_EQ(Pass(cc_), -1);
  EXPECT_NE(LineWith(Log(), "(in,0) modem answer failed").find("ERROR"), std::string::npos);
  EXPECT_EQ(InUse(), 0);

  g_answer = 0;
  int unlocked = 0;
  EXPECT_EQ(Pass(cc_, &unlocked), 0);
  EXPECT_EQ(unlocked, 1);
  EXPECT_EQ(cc_getstate(cc_), kAdmitted);
  EXPECT_EQ(cc_->FD->fd, line[0]);
  EXPECT_EQ(InUse(), 1);
  EXPECT_NE(Log().find("Got new fd " + std::to_string(line[0])), std::string::npos);
  connector_disconnect(cc_);
  close(line[1]);
}

// Without listeners (their port taken by another program) each pass tries to open them and,
// while it cannot, still takes its time-out, so the instances taking turns do not spin; the pass
// after the port is free listens.
TEST_F(Accept, NoListeningSocketTakesThePassTimeoutUntilItOpens) {
  Make("ACCESS=127.0.0.2\n");
  vbuf_set_slice(&c_->full_url->port, slice_from_str(std::to_string(port_).c_str()));
  fdinfo_clear(&c_->fd);
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  for (int pass = 0; pass < 2; pass++) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Pass(cc_, nullptr, 300), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
    EXPECT_FALSE(fdinfo_isopen(&c_->fd));
  }
  EXPECT_NE(Log().find("(in,0) no sockets open, returning immediately"), std::string::npos);
  EXPECT_EQ(cc_poll(nullptr, 10, nullptr), -1);

  close(holder);
  EXPECT_EQ(Pass(cc_, nullptr, 100), -1);  // nobody calls yet
  EXPECT_TRUE(fdinfo_isopen(&c_->fd));
  Client client("127.0.0.2", port_);
  EXPECT_EQ(Pass(cc_), 0);
  connector_disconnect(cc_);
}

// A listening socket that only reports an error (here a socket that never listened, which polls
// as hung up) does not make the pass go round again at once.
TEST_F(Accept, BrokenListenerTakesThePassTimeout) {
  Make("ACCESS=127.0.0.2\n");
  ASSERT_GE(c_->fd.nfd, 1);
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  close(c_->fd.fds[0]);
  c_->fd.fds[0] = s;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Pass(cc_, nullptr, 300), -1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
  EXPECT_NE(Log().find("revents fail? yes"), std::string::npos);
}

// The state machine's accept step takes the accept lock itself, waits 1000 + 10 x instance ms,
// and never leaves the lock held.
TEST_F(Accept, StateMachineAcceptStepAndTheLock) {
  Make("ACCESS=127.0.0.2\n");
  cc2_ = connector_createchild(c_);
  connectorchild_t *third = connector_createchild(c_);
  ASSERT_EQ(third->instance, 2);
  connectorthread_t ct;
  ct_init(&ct, third, 0);

  Client client("127.0.0.2", port_);
  EXPECT_EQ(ct_csm_accept(nullptr, &ct), 1);
  EXPECT_TRUE(LockFree());
  EXPECT_NE(Log().find("(in,2) poll for 1 fd's (first is " + std::to_string(c_->fd.fds[0]) +
                       ") with timeout 1020"),
            std::string::npos)
      << Log();
  connector_disconnect(third);

  // Nobody calls: no connection, and the lock is back.
  ct_update(&ct);
  EXPECT_EQ(ct_csm_accept(nullptr, &ct), 0);
  EXPECT_TRUE(LockFree());

  // A refused caller: no connection, the lock back too.
  Client refused("127.0.0.3", port_);
  EXPECT_EQ(ct_csm_accept(nullptr, &ct), 0);
  EXPECT_TRUE(LockFree());
  ct_destroy(&ct);
}

}  // namespace
