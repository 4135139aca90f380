// Connecting outgoing instances over loopback: the connection lines of the PDU log, per-instance
// source ports, refused peers attempted again while the address is paused, the ERROR pause,
// SIMULATE 2, a message's own URL failing the message, the walk over a mail domain's hosts, TLS
// with certificates made at test time (and its failures: no client context, an untrusted peer),
// the login step, and the state machine's connect hook handing its message back once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/thread/deadline.h"
#include "base/net/dns_int.h"
#include "base/net/dnstype.h"
#include "base/io.h"
#include "base/log.h"
#include "base/net/xssl.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/csm.h"
#include "connector/group/group.h"
#include "connector/queue/queue.h"
#include "connector/send/windowsize.h"
#include "connector/session/session.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "tests/connector/connectors_fixture.h"
#include "tests/connector/log_texts.h"
#include "tests/support/pki.h"
#include "tests/support/serving_loops.h"

namespace {

using testpki::kOpenssl;

// Two CAs and a server certificate for 127.0.0.1 signed by the first, made once.
class Pki : public ::testing::Environment {
 public:
  static std::string dir;
  void SetUp() override {
    ASSERT_EQ(0, access(kOpenssl, X_OK)) << kOpenssl << " is missing";
    char tmpl[] = "/tmp/kiv_connect_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir = tmpl;
    for (const char *ca : {"ca", "ca2"}) testpki::MakeCa(dir, ca);
    testpki::MakeLeaf(dir, "server", "ca", "subjectAltName=DNS:localhost,IP:127.0.0.1");
    ASSERT_FALSE(testpki::ReadFile(dir + "/server.crt").empty()) << "certificates were not made";
  }
  void TearDown() override {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};
std::string Pki::dir;
::testing::Environment *const kPki = ::testing::AddGlobalTestEnvironment(new Pki);

sslinfo_t *Context(const std::string &key, const std::string &ca) {
  vbuf_t k, p, c;
  vbuf_init0(&k);
  vbuf_init0(&p);
  vbuf_init0(&c);
  if (!key.empty()) vbuf_append(&k, (Pki::dir + "/" + key).c_str());
  if (!ca.empty()) vbuf_append(&c, (Pki::dir + "/" + ca).c_str());
  sslinfo_t *ctx = ssl_init(&k, &p, &c, 0);
  vbuf_freeptr(&k);
  vbuf_freeptr(&p);
  vbuf_freeptr(&c);
  return ctx;
}

int LocalPort(int fd) {
  struct sockaddr_in sin = {};
  socklen_t len = sizeof sin;
  getsockname(fd, reinterpret_cast<struct sockaddr *>(&sin), &len);
  return ntohs(sin.sin_port);
}

int BoundSocket(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A listener on 127.0.0.1 at a free port.
struct Listener {
  Listener() {
    fd = BoundSocket(0);
    listen(fd, 8);
    port = LocalPort(fd);
  }
  ~Listener() {
    for (int a : accepted) close(a);
    close(fd);
  }
  // The next connection within two seconds (its peer port in *peer), or -1.
  int Accept(int *peer = nullptr) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) return -1;
    struct sockaddr_in sin = {};
    socklen_t len = sizeof sin;
    int a = accept(fd, reinterpret_cast<struct sockaddr *>(&sin), &len);
    if (a >= 0) accepted.push_back(a);
    if (peer != nullptr) *peer = ntohs(sin.sin_port);
    return a;
  }
  bool Waiting() {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }
  int fd = -1, port = 0;
  std::vector<int> accepted;
};

// A port on 127.0.0.1 that nothing listens on.
int DeadPort() {
  int fd = BoundSocket(0);
  int port = LocalPort(fd);
  close(fd);
  return port;
}

// The first of n consecutive free ports.
int FreePorts(int n) {
  for (int tries = 0; tries < 200; tries++) {
    const int base = 20000 + (rand() % 20000);
    bool ok = true;
    for (int i = 0; i < n && ok; i++) {
      int fd = BoundSocket(base + i);
      ok = fd >= 0;
      if (fd >= 0) close(fd);
    }
    if (ok) return base;
  }
  return -1;
}

// The time stamp that begins the line holding needle ("" when none).
std::string StampOf(const std::string &text, const std::string &needle) {
  const size_t at = text.find(needle);
  if (at == std::string::npos) return "";
  const size_t begin = text.rfind('\n', at);
  return text.substr(begin == std::string::npos ? 0 : begin + 1, 26);
}

int g_login_result = 0;
int g_logins = 0;
int Login(connectorthread_t *, QE *) {
  g_logins++;
  return g_login_result;
}

class Connect : public ConnectorsTest {
 protected:
  void SetUp() override {
    ConnectorsTest::SetUp();
    ssl_library_init();
    saved_level_ = thread_loglevel;
    thread_loglevel = XLOG_DEBUG2;
    g_login_result = 0;
    g_logins = 0;
  }
  void TearDown() override {
    for (connectorchild_t *cc : made_) connector_disconnect(cc);
    thread_loglevel = saved_level_;
    ConnectorsTest::TearDown();
    if (dns_used_) dns_destroy();
  }
  // One outgoing connector "out" with extra lines; its instances log everything.
  void Make(int port, const std::string &extra = "") {
    ASSERT_EQ(Create("CONNECTOR out <\nPROTOCOL=UCP\nTYPE=OUTGOING\nINSTANCES=3\nADDRESS=127.0.0.1:" +
                     std::to_string(port) + "\n" + extra + ">\n"),
              0);
    Instance("out");
    Out()->func_login = nullptr;
  }
  static connector_t *Out() { return connector_find(slice_from_str("out")); }
  connectorchild_t *Child() {
    connectorchild_t *cc = connector_createchild(Out());
    made_.push_back(cc);
    return cc;
  }
  std::string Pdu() const { return spool_.read("log/pdu.out"); }
  // Every log file's text, by name, and what was added to them since before.
  std::map<std::string, std::string> Logs() const { return logtexts::ByFile(spool_); }
  std::string Since(const std::map<std::string, std::string> &before) const {
    return logtexts::Since(spool_, before);
  }

  std::vector<connectorchild_t *> made_;
  int saved_level_ = 0;
  bool dns_used_ = false;
};

// Each instance connects from TCPSOURCEPORT plus its number; the PDU log has one connection line
// per instance naming the peer and the thread; the instance is CONNECTED with its remote texts.
TEST_F(Connect, InstancesConnectFromTheirOwnSourcePorts) {
  Listener peer;
  const int base = FreePorts(3);
  ASSERT_GT(base, 0);
  Make(peer.port, "TCPSOURCEPORT=" + std::to_string(base) + "\n");
  const std::string line = "Connected to 127.0.0.1:" + std::to_string(peer.port) +
                           ", handled by thread ";
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    connectorchild_t *cc = Child();
    ASSERT_EQ(cc->instance, i);
    ASSERT_EQ(connector_connect(cc), 0);
    int from = 0;
    ASSERT_GE(peer.Accept(&from), 0);
    EXPECT_EQ(from, base + i);
    EXPECT_EQ(cc_getstate(cc), ZRTTHREADSTATE_CONNECTED);
    EXPECT_STREQ(cc->remoteip, "127.0.0.1");
    EXPECT_EQ(std::string(vbuf_notnull(&cc->remoteport)), std::to_string(peer.port));
    EXPECT_NE(cc_getflags(cc) & CC_FLAG_JUST_CONNECTED, 0);
    EXPECT_NE(cc->FD->fd, -1);
    EXPECT_EQ(CountOf(Pdu(), line), i + 1) << Pdu();
  }
  EXPECT_EQ(Pdu().find("using SSL protocol"), std::string::npos);
  EXPECT_EQ(CountOf(EventLog("out"), "CONNECT OK"), 3) << EventLog("out");
}

// The login result decides: 0 connected, else -1 with a LOGIN failure of that code.
TEST_F(Connect, LoginResultDecides) {
  Listener peer;
  Make(peer.port);
  Out()->func_login = Login;
  for (int result : {0, 7}) {
    SCOPED_TRACE(result);
    g_login_result = result;
    connectorchild_t *cc = Child();
    const std::string events = EventLog("out");
    EXPECT_EQ(connector_connect(cc), result == 0 ? 0 : -1);
    const std::string added = EventLog("out").substr(events.size());
    EXPECT_EQ(CountOf(added, "LOGIN ERR (info=\"7\")"), result == 0 ? 0 : 1) << added;
  }
  EXPECT_EQ(g_logins, 2);
}

// Toward a port nothing listens on every attempt is made and logged, although the address was
// paused by the first failure; each failure is counted and pauses the instance.
TEST_F(Connect, RefusedPeerIsAttemptedEachTime) {
  const int port = DeadPort();
  Make(port);
  connectorchild_t *cc = Child();
  const std::string line = "Connection to 127.0.0.1:" + std::to_string(port) +
                           " failed with errno 111";
  for (int attempt = 1; attempt <= 2; attempt++) {
    SCOPED_TRACE(attempt);
    cc->maxfailedtime = 0;  // the pause after the last failure is over
    EXPECT_EQ(connector_connect(cc), -1);
    EXPECT_EQ(CountOf(Pdu(), line), attempt) << Pdu();
    EXPECT_EQ(cc->failedconnects, attempt);
    EXPECT_EQ(cc_getstate(cc), ZRTTHREADSTATE_ERROR);
    EXPECT_EQ(cc->FD->fd, -1);
  }
  EXPECT_EQ(CountOf(EventLog("out"), "CONNECT ERR (info=\"-111 127.0.0.1\")"), 2)
      << EventLog("out");
}

// Within the ERROR pause the sequence sleeps a second and gives up without trying or counting;
// SIMULATE 2 is BOUND without any connection.
TEST_F(Connect, ErrorPauseAndSimulateMakeNoConnection) {
  Listener peer;
  Make(peer.port);
  connectorchild_t *cc = Child();
  cc_setstate(cc, ZRTTHREADSTATE_ERROR);
  cc->maxfailedtime = get_timing_secs(nullptr) + 100;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(connector_connect(cc), -1);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  EXPECT_FALSE(peer.Waiting());
  EXPECT_EQ(cc->failedconnects, 0);
  EXPECT_EQ(cc_getstate(cc), ZRTTHREADSTATE_ERROR);

  Out()->simulate = 2;
  connectorchild_t *sim = Child();
  EXPECT_EQ(connector_connect(sim), 0);
  EXPECT_EQ(cc_getstate(sim), ZRTTHREADSTATE_BOUND);
  EXPECT_EQ(sim->FD->fd, -1);
  EXPECT_FALSE(peer.Waiting());
  EXPECT_EQ(Pdu().find("Connected to"), std::string::npos);
}

// Only WINDOWSIZE "auto" makes the window adaptive: a connection starts its search at window 1;
// without the key no search state is kept. A modem that does not answer CONNECT fails the
// instance.
TEST_F(Connect, AdaptiveWindowOnlyWithAutoAndModemFailure) {
  Listener peer;
  ASSERT_EQ(Create("CONNECTOR fixed <\nPROTOCOL=UCP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                   std::to_string(peer.port) + "\n>\nCONNECTOR auto <\nPROTOCOL=UCP\nTYPE=OUTGOING\n"
                   "INSTANCES=1\nWINDOWSIZE=auto\nADDRESS=127.0.0.1:" + std::to_string(peer.port) +
                   "\n>\n"),
            0);
  for (const char *name : {"fixed", "auto"}) {
    SCOPED_TRACE(name);
    Instance(name);
    connector_t *c = connector_find(slice_from_str(name));
    c->func_login = nullptr;
    connectorchild_t *cc = connector_createchild(c);
    made_.push_back(cc);
    ASSERT_EQ(connector_connect(cc), 0);
    EXPECT_GE(peer.Accept(), 0);
    if (std::string(name) == "auto") {
      ASSERT_NE(cc->wsinfo, nullptr);
      EXPECT_EQ(cc->wsinfo->ws, 1);
    } else {
      EXPECT_EQ(cc->wsinfo, nullptr);
    }
  }
  connector_t *modem = connector_find(slice_from_str("fixed"));
  modem->conntype = 2;
  connectorchild_t *cc = connector_createchild(modem);
  const std::string events = EventLog("fixed");
  EXPECT_EQ(connector_connect(cc), -1);
  EXPECT_FALSE(peer.Waiting());
  EXPECT_EQ(CountOf(EventLog("fixed").substr(events.size()), "CONNECT ERR"), 1)
      << EventLog("fixed");
  EXPECT_EQ(cc->failedconnects, 1);
}

// A message with its own URL that cannot be reached fails as the message's failure (level 1):
// the message is retried, the instance is neither paused nor counted. The same message toward
// the connector's unreachable address fails the instance.
TEST_F(Connect, OwnUrlFailsTheMessageNotTheInstance) {
  const int port = DeadPort();
  Make(port, "MAXTRIES=5\n");
  struct Case {
    bool own_url;
    int failedconnects;
    thread_state_t state;
  } const cases[] = {{true, 0, ZRTTHREADSTATE_IDLE}, {false, 1, ZRTTHREADSTATE_ERROR}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.own_url);
    connectorchild_t *cc = Child();
    QE *qe = Taken("out");
    if (k.own_url)
      qe_more(qe)->url = url_create(("127.0.0.1:" + std::to_string(port)).c_str());
    cc_swap_qe(cc, qe);
    const int queued = connector_queuesize(Out(), 0, 0);
    const auto before = Logs();
    connectorthread_t ct;
    ct_init(&ct, cc, CT_FLAG_WRITER);
    ct_update(&ct);
    EXPECT_EQ(connector_connectqe(&ct, qe), -1);
    ct_destroy(&ct);
    const std::string added = Since(before);
    EXPECT_NE(added.find("level " + std::to_string(k.own_url ? 1 : 0) + " event 0"),
              std::string::npos)
        << added;
    EXPECT_EQ(cc->qe, nullptr) << "handed back";
    EXPECT_EQ(connector_queuesize(Out(), 0, 0), queued + 1) << "queued again, once";
    EXPECT_EQ(cc->failedconnects, k.failedconnects);
    EXPECT_EQ(cc_getstate(cc), k.state);
  }
}

// An MX connector tries each of its domain's hosts, logging a failure line for each, then
// declares the domain dead; without a domain it fails at once with code 1.
TEST_F(Connect, MailDomainWalkLogsEachHostThenTheDeadDomain) {
  const int port = DeadPort();
  ASSERT_EQ(Create("CONNECTOR mx <\nPROTOCOL=SMTP\nTYPE=OUTGOING\nINSTANCES=2\nADDRESS=MX\n>\n"), 0);
  Instance("mx");
  connector_t *c = connector_find(slice_from_str("mx"));
  c->func_login = nullptr;
  dns_init(nullptr);
  dns_used_ = true;
  dns_domain_settings_t settings = {2, 0, 0, 300, port};
  dns_configure_domain("walk.test", &settings);
  vbuf_t name;
  vbuf_init0(&name);
  vbuf_append(&name, "walk.test");
  domaininfo_t *d = dns_getlockeddomain(&name, nullptr);
  vbuf_freeptr(&name);
  ASSERT_NE(d, nullptr);
  for (int i = 1; i <= 3; i++) {
    MxRecord *mx = new MxRecord;
    mx->prio = i;
    mx->name = "mx" + std::to_string(i) + ".walk.test";
    mx->valid_until = time(nullptr) + 600;
    struct sockaddr_storage ss = {};
    auto *sin = reinterpret_cast<struct sockaddr_in *>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(0x7f000000 + i);  // 127.0.0.1 .. 127.0.0.3
    mx->addrs.push_back(ss);
    pbuf_append(&d->records, mx);
  }
  dns_domainunlock(d);

  connectorchild_t *cc = connector_createchild(c);
  cc->domaininfo = d;
  auto before = Logs();
  connectorthread_t ct;
  ct_init(&ct, cc, CT_FLAG_WRITER);
  ct_update(&ct);
  EXPECT_EQ(ct_make_connection(&ct, c->full_url, nullptr, nullptr, 0), -1);
  std::string added = Since(before);
  const std::string p = ":" + std::to_string(port);
  for (int i = 1; i <= 3; i++)
    EXPECT_EQ(CountOf(added, "Connection to mx" + std::to_string(i) + ".walk.test" + p +
                                 " at 127.0.0." + std::to_string(i) + " failed with OZM error 13"),
              1)
        << added;
  EXPECT_EQ(CountOf(added, "Domain walk.test is dead, disabling for 300 seconds"), 1) << added;
  EXPECT_EQ(CountOf(added, "CONNECT ERR (info=\"1 walk.test\")"), 1) << added;
  // The failure lines (PDU file) all come before the domain is declared dead (debug log).
  EXPECT_LT(StampOf(added, "mx3.walk.test" + p), StampOf(added, "is dead")) << added;
  ct_destroy(&ct);
  cc->domaininfo = nullptr;

  connectorchild_t *none = connector_createchild(c);
  before = Logs();
  ct_init(&ct, none, CT_FLAG_WRITER);
  ct_update(&ct);
  EXPECT_EQ(ct_make_connection(&ct, c->full_url, nullptr, nullptr, 0), -1);
  ct_destroy(&ct);
  added = Since(before);
  EXPECT_EQ(CountOf(added, "CONNECT ERR (info=\"1\")"), 1) << added;
  EXPECT_EQ(added.find("Connection to"), std::string::npos);
}

// A TLS server at the connector's address: a trusted one gives a session named in the connection
// line; an untrusted one, or TLS asked for without a client context, fails with code 13 and
// leaves no connection behind (a later disconnect finds nothing to release).
TEST_F(Connect, TlsSessionOrCodeThirteenWithoutConnection) {
  sslinfo_t *server_ctx = Context("server.pem", "");  // asks no client certificate
  ASSERT_NE(server_ctx, nullptr);
  struct Case {
    const char *what;
    const char *client_ca;  // null: no client context
    bool ok;
  } const cases[] = {
      {"trusted", "ca.pem", true},
      {"untrusted", "ca2.pem", false},
      {"no client context", nullptr, false},
  };
  Listener peer;
  Make(peer.port);
  Out()->full_url->ssl = 1;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    sslinfo_free(Out()->sslinfo);
    Out()->sslinfo = k.client_ca != nullptr ? Context("", k.client_ca) : nullptr;
    std::atomic<bool> handshaken{false};
    std::thread server([&] {
      int fd = peer.Accept();
      if (fd < 0) return;
      vbuf_t v;
      vbuf_init0(&v);
      int number = 0;
      SSL *ssl = ssl_new(server_ctx, fd, 0, nullptr, &v, &number, nullptr, nullptr);
      handshaken = ssl != nullptr;
      if (ssl != nullptr) ssl_destroy(ssl);
      vbuf_freeptr(&v);
    });
    connectorchild_t *cc = Child();
    const std::string pdu = Pdu();
    const int rc = connector_connect(cc);
    server.join();
    const std::string added = Pdu().substr(pdu.size());
    if (k.ok) {
      EXPECT_EQ(rc, 0);
      EXPECT_TRUE(handshaken);
      EXPECT_EQ(CountOf(added, ", using SSL protocol `TLSv1."), 1) << added;
      EXPECT_NE(cc->FD->fd, -1);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_FALSE(handshaken);
      EXPECT_EQ(CountOf(added, "failed with OZM error 13"), 1) << added;
      EXPECT_EQ(added.find("Connected to"), std::string::npos) << added;
      EXPECT_EQ(cc->FD->fd, -1) << "no connection left";
      EXPECT_EQ(cc->FD->refcount, 0);
      connector_disconnect(cc);
      EXPECT_EQ(cc->FD->refcount, 0) << "nothing released twice";
      EXPECT_EQ(cc->failedconnects, 1);
    }
  }
  sslinfo_free(Out()->sslinfo);
  Out()->sslinfo = nullptr;
  sslinfo_free(server_ctx);
}

// A TLS handshake with a silent peer that the instance's termination (shutdown, reload) cuts
// short is no failure: nothing counted or paused, no code 13, no connection left, and the
// message stays where it was (the instance's current one, or the machine's).
TEST_F(Connect, TlsHandshakeCutShortByTerminationIsNoFailure) {
  Listener peer;  // its backlog completes the connect; nobody ever answers the handshake
  Make(peer.port);
  Out()->full_url->ssl = 1;
  Out()->sslinfo = Context("", "ca.pem");
  for (bool machine : {false, true}) {
    SCOPED_TRACE(machine ? "state machine" : "sending loop");
    connectorchild_t *cc = Child();
    csm_t *csm = nullptr;
    QE *qe = Taken("out");
    if (machine) {
      csm = csm_create(&cc->cond);
      ASSERT_NE(csm, nullptr);
      csm_set_hooks(csm, nullptr, cc);
      csm->qe = qe;
    } else {
      cc_swap_qe(cc, qe);
    }
    const std::string pdu = Pdu();
    std::thread stopper([cc] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));
      cc_setflags(cc, CC_FLAG_TERMINATE);
    });
    const auto start = std::chrono::steady_clock::now();
    connectorthread_t ct;
    ct_init(&ct, cc, CT_FLAG_READER | CT_FLAG_WRITER);
    ct_update(&ct);
    const int rc = machine ? ct_csm_connect(csm, &ct) : connector_connect_ct(&ct);
    ct_destroy(&ct);
    stopper.join();
    EXPECT_EQ(rc, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(Pdu().substr(pdu.size()).find("OZM error 13"), std::string::npos) << Pdu();
    EXPECT_EQ(cc->failedconnects, 0);
    EXPECT_NE(cc_getstate(cc), ZRTTHREADSTATE_ERROR);
    EXPECT_EQ(cc->FD->fd, -1) << "no connection left";
    EXPECT_EQ(cc->FD->refcount, 0);
    if (machine) {
      EXPECT_EQ(cc->qe, nullptr);
      EXPECT_EQ(csm_get_qe(csm), qe) << "back in the machine, for its termination";
      retryornotbusy(csm_take_qe(csm), cc);
      csm_free(csm);
    } else {
      EXPECT_EQ(cc->qe, qe) << "still the instance's current message";
    }
  }
  sslinfo_free(Out()->sslinfo);
  Out()->sslinfo = nullptr;
}

// The state machine's hook: connected leaves the message in the machine (and not as the
// instance's current one); a failure hands it back once, so the machine holds nothing after.
// The session is the connector's, even for a message with a URL of its own: the machine sends
// the later entries over it as well.
TEST_F(Connect, MachineHookKeepsOrHandsBackItsMessage) {
  Listener peer;
  Make(peer.port);
  connector_t *c = Out();
  struct Case {
    const char *what;
    bool reachable;
    bool own_url;  // the message carries a URL of its own, where nothing listens
  } const cases[] = {
      {"reachable", true, false},
      {"refused", false, false},
      {"message with its own URL", true, true},
  };
  const int dead = DeadPort();
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    url_free_ptr(&c->full_url);
    c->full_url = url_create(("127.0.0.1:" + std::to_string(k.reachable ? peer.port : dead)).c_str());
    connectorchild_t *cc = Child();
    csm_t *csm = csm_create(&cc->cond);
    ASSERT_NE(csm, nullptr);
    csm_set_hooks(csm, nullptr, cc);
    QE *qe = Taken("out");
    if (k.own_url) qe_more(qe)->url = url_create(("127.0.0.1:" + std::to_string(dead)).c_str());
    csm->qe = qe;
    const int queued = connector_queuesize(c, 0, 0);
    connectorthread_t ct;
    ct_init(&ct, cc, CT_FLAG_READER | CT_FLAG_WRITER);
    ct_update(&ct);
    const int rc = ct_csm_connect(csm, &ct);
    ct_destroy(&ct);
    EXPECT_EQ(cc->qe, nullptr);
    if (k.reachable) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(csm_get_qe(csm), qe);
      EXPECT_EQ(cc_getstate(cc), ZRTTHREADSTATE_CONNECTED);
      EXPECT_EQ(connector_queuesize(c, 0, 0), queued);
      EXPECT_GE(peer.Accept(), 0);
      qe = csm_take_qe(csm);
      retryornotbusy(qe, cc);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(csm_get_qe(csm), nullptr) << "nothing left for the machine to give back";
      EXPECT_EQ(connector_queuesize(c, 0, 0), queued + 1) << "handed back once";
      EXPECT_EQ(cc->failedconnects, 1);
    }
    csm_free(csm);
  }
}

}  // namespace
