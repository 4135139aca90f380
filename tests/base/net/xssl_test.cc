// TLS sessions over loopback with certificates made at test time by the openssl command: protocol
// and cipher reports, host name and address verification, client certificate fingerprints, CA file
// replacement, peers that close without close_notify; version names, random bytes and SHA-256.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/io.h"
#include "base/net/xssl.h"
#include "tests/base/loopback.h"
#include "tests/support/pki.h"
#include "tests/support/vbuf_fixture.h"

namespace {

using testpki::kOpenssl;
using testpki::MakeCa;
using testpki::MakeLeaf;
const auto &run = testpki::Run;
const auto &read_file = testpki::ReadFile;

// CA, server and client certificates in a temporary directory, made once for all tests.
class Pki : public ::testing::Environment {
 public:
  static std::string dir;

  void SetUp() override {
    ASSERT_EQ(0, access(kOpenssl, X_OK)) << kOpenssl << " is missing (scripts/install-deps)";
    char tmpl[] = "/tmp/kiv_xssl_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir = tmpl;
    const std::string o = std::string(kOpenssl);
    for (const char *ca : {"ca", "ca2"}) MakeCa(dir, ca);
    MakeLeaf(dir, "server", "ca", "subjectAltName=DNS:localhost,IP:127.0.0.1");
    MakeLeaf(dir, "server2", "ca2", "subjectAltName=DNS:localhost,IP:127.0.0.1");
    MakeLeaf(dir, "client", "ca", "extendedKeyUsage=clientAuth");
    // The server key once more, encrypted with a password, in a file of its own.
    std::string d = dir + "/";
    run(o + " pkey -in " + d + "server.key -aes256 -passout pass:letmein -out " + d + "enc.key");
    std::ofstream(d + "enc.pem") << read_file(d + "server.crt") << read_file(d + "enc.key");
    ASSERT_FALSE(read_file(d + "server.pem").empty()) << "certificates were not made";
    ASSERT_FALSE(read_file(d + "enc.pem").empty());
  }

  void TearDown() override {
    if (!dir.empty()) run("rm -rf " + dir);
  }
};

std::string Pki::dir;
::testing::Environment *const kPki = ::testing::AddGlobalTestEnvironment(new Pki);

std::string pki(const std::string &name) {
  return name.empty() ? "" : Pki::dir + "/" + name;
}

sslinfo_t *context(const std::string &key, const std::string &ca, const std::string &pw = "") {
  Vbuf k(pki(key)), p(pw), c(pki(ca));
  return ssl_init(&k.v, &p.v, &c.v, 0);
}

// A connected loopback TCP pair.
struct Pair {
  explicit Pair(int family = AF_INET) { EXPECT_EQ(0, loopback_pair(family, &client, &server)); }
  ~Pair() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
  int client = -1, server = -1;
};

struct Result {
  SSL *ssl = nullptr;
  std::string version;
  int number = 0;
};

Result start(sslinfo_t *ctx, int fd, int outgoing, const char *host) {
  Result r;
  Vbuf version;
  r.ssl = ssl_new(ctx, fd, outgoing, host, &version.v, &r.number, nullptr, nullptr);
  r.version = version.str();
  return r;
}

// Handshake both ends at once; returns {client, server}.
std::pair<Result, Result> handshake(sslinfo_t *cctx, sslinfo_t *sctx, Pair &pair,
                                    const char *host) {
  auto server =
      std::async(std::launch::async, [&] { return start(sctx, pair.server, 0, nullptr); });
  Result c = start(cctx, pair.client, 1, host);
  if (!c.ssl) shutdown(pair.client, SHUT_RDWR);  // let the server side give up at once
  Result s = server.get();
  return {c, s};
}

TEST(Tls, PairNegotiatesAndReportsProtocolAndCipher) {
  sslinfo_t *sctx = context("server.pem", "");
  sslinfo_t *cctx = context("", "ca.pem");
  ASSERT_NE(nullptr, sctx);
  ASSERT_NE(nullptr, cctx);
  Pair pair;
  auto [c, s] = handshake(cctx, sctx, pair, "localhost");
  ASSERT_NE(nullptr, c.ssl);
  ASSERT_NE(nullptr, s.ssl);
  EXPECT_EQ(0x304, c.number);
  EXPECT_EQ(0x304, s.number);
  EXPECT_EQ(0u, c.version.find("TLSv1.3: TLS_")) << c.version;
  EXPECT_EQ(c.version, s.version);
  // The client sees the server's certificate; the server asked for none.
  Vbuf fp;
  EXPECT_EQ(1, ssl_get_peer_cert(c.ssl, &fp.v));
  EXPECT_EQ(0, ssl_get_peer_cert(s.ssl, &fp.v));
  ssl_destroy(c.ssl);
  ssl_destroy(s.ssl);
  sslinfo_free(sctx);
  sslinfo_free(cctx);
}

TEST(Tls, TrafficRunsThroughTheConnectionHandle) {
  sslinfo_t *sctx = context("server.pem", "");
  sslinfo_t *cctx = context("", "ca.pem");
  Pair pair;
  FaxData *ch = fd_create();
  FaxData *sh = fd_create();
  fd_fb_create(ch, pair.client);
  fd_fb_create(sh, pair.server);
  pair.client = pair.server = -1;  // the handles own them now
  Vbuf cv, sv;
  auto server = std::async(std::launch::async, [&] {
    return fd_ssl_new(sh, sctx, 0, nullptr, &sv.v, nullptr, nullptr);
  });
  ASSERT_EQ(1, fd_ssl_new(ch, cctx, 1, "localhost", &cv.v, nullptr, nullptr));
  ASSERT_EQ(1, server.get());
  EXPECT_EQ(0x304, reinterpret_cast<KIVSocket *>(ch)->ssl_version);
  EXPECT_EQ(0, fd_write(ch, "hello over tls\r\n", 16));
  char line[64];
  deadline_t dl;
  deadline_init(30, &dl);
  EXPECT_EQ(14, fd_read_line(sh, line, sizeof line, &dl));
  EXPECT_STREQ("hello over tls", line);
  // A peer that goes away without close_notify: the reader sees a closed connection, not a retry.
  fd_fb_release(reinterpret_cast<KIVSocket *>(ch));
  deadline_init(30, &dl);
  EXPECT_EQ(-2, fd_read_line(sh, line, sizeof line, &dl));
  fd_fb_release(reinterpret_cast<KIVSocket *>(sh));
  fd_free(ch);
  fd_free(sh);
  sslinfo_free(sctx);
  sslinfo_free(cctx);
}

// The reader thread of a session reads while its instance thread writes: both use the one TLS
// session at the same time, and every line must come back whole and in order.
TEST(Tls, ReaderAndWriterThreadsShareOneSession) {
  sslinfo_t *sctx = context("server.pem", "");
  sslinfo_t *cctx = context("", "ca.pem");
  Pair pair;
  FaxData *ch = fd_create();
  FaxData *sh = fd_create();
  fd_fb_create(ch, pair.client);
  fd_fb_create(sh, pair.server);
  pair.client = pair.server = -1;
  auto server = std::async(std::launch::async, [&] {
    return fd_ssl_new(sh, sctx, 0, nullptr, nullptr, nullptr, nullptr);
  });
  ASSERT_EQ(1, fd_ssl_new(ch, cctx, 1, "localhost", nullptr, nullptr, nullptr));
  ASSERT_EQ(1, server.get());
  const int kLines = 3000;
  auto line_of = [](int i) {
    return "line " + std::to_string(i) + " " + std::string(i % 200, 'x');
  };
  // The peer echoes every line.
  std::thread echo([&] {
    char buf[512];
    for (;;) {
      deadline_t dl;
      deadline_init(100, &dl);
      int n = fd_read_line(sh, buf, sizeof buf, &dl);
      if (n < 0 || strcmp(buf, "end") == 0) break;
      std::string back = std::string(buf, n) + "\n";
      if (fd_write(sh, back.data(), static_cast<int>(back.size())) != 0) break;
    }
  });
  std::thread writer([&] {
    for (int i = 0; i < kLines; i++) {
      std::string l = line_of(i) + "\n";
      if (fd_write(ch, l.data(), static_cast<int>(l.size())) != 0) return;
    }
    fd_write(ch, "end\n", 4);
  });
  int good = 0;
  char buf[512];
  for (int i = 0; i < kLines; i++) {
    deadline_t dl;
    deadline_init(100, &dl);
    int rc = fd_read_line(ch, buf, sizeof buf, &dl);
    if (rc < 0 || line_of(i) != buf) {
      ADD_FAILURE() << "line " << i << ": read returned " << rc << ", got `" << buf << "'";
      break;
    }
    good++;
  }
  writer.join();
  echo.join();
  EXPECT_EQ(kLines, good);
  fd_fb_release(reinterpret_cast<KIVSocket *>(ch));
  fd_fb_release(reinterpret_cast<KIVSocket *>(sh));
  fd_free(ch);
  fd_free(sh);
  sslinfo_free(sctx);
  sslinfo_free(cctx);
}

TEST(Tls, PeerNameIsAlwaysVerified) {
  sslinfo_t *sctx = context("server.pem", "");
  sslinfo_t *cctx = context("", "ca.pem");
  struct Case {
    int family;
    const char *host;
    bool ok;
  } cases[] = {
      {AF_INET, "localhost", true}, {AF_INET, "wrong.example", false},
      {AF_INET, "127.0.0.1", true},  // a numeric host is checked as an address
      {AF_INET, nullptr, true},      // no host: the connected address 127.0.0.1 is checked
      {AF_INET6, nullptr, false},    // ::1 is not in the certificate
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.host ? k.host : "(none)");
    Pair pair(k.family);
    auto [c, s] = handshake(cctx, sctx, pair, k.host);
    EXPECT_EQ(k.ok, c.ssl != nullptr);
    ssl_destroy(c.ssl);
    ssl_destroy(s.ssl);
  }
  sslinfo_free(sctx);
  sslinfo_free(cctx);
}

TEST(Tls, ClientCertificateGivesItsFingerprint) {
  sslinfo_t *sctx =
      context("server.pem", "ca.pem");  // a CA file makes client certificates required
  sslinfo_t *with = context("client.pem", "ca.pem");
  sslinfo_t *without = context("", "ca.pem");
  {
    Pair pair;
    auto [c, s] = handshake(with, sctx, pair, "localhost");
    ASSERT_NE(nullptr, s.ssl);
    Vbuf fp;
    ASSERT_EQ(1, ssl_get_peer_cert(s.ssl, &fp.v));
    std::string want =
        run(std::string(kOpenssl) + " x509 -noout -fingerprint -sha1 -in " + pki("client.crt"));
    want = want.substr(want.find('=') + 1);
    std::string hex;
    for (char ch : want)
      if (isxdigit(static_cast<unsigned char>(ch))) hex += ch;
    EXPECT_EQ(40u, fp.str().size());
    EXPECT_EQ(hex, fp.str());
    ssl_destroy(c.ssl);
    ssl_destroy(s.ssl);
  }
  {
    Pair pair;
    auto [c, s] = handshake(without, sctx, pair, "localhost");
    EXPECT_EQ(nullptr, s.ssl);
    ssl_destroy(c.ssl);
  }
  sslinfo_free(sctx);
  sslinfo_free(with);
  sslinfo_free(without);
}

TEST(Tls, ReplacedCaFileTakesEffectOnTheNextSession) {
  std::string trust = pki("trust.pem");
  std::ofstream(trust) << read_file(pki("ca.pem"));
  sslinfo_t *cctx = context("", "trust.pem");
  sslinfo_t *first = context("server.pem", "");
  sslinfo_t *second = context("server2.pem", "");
  auto attempt = [&](sslinfo_t *sctx) {
    Pair pair;
    auto [c, s] = handshake(cctx, sctx, pair, "localhost");
    bool ok = c.ssl != nullptr;
    ssl_destroy(c.ssl);
    ssl_destroy(s.ssl);
    return ok;
  };
  EXPECT_TRUE(attempt(first));
  EXPECT_FALSE(attempt(second));
  std::ofstream(trust, std::ios::trunc) << read_file(pki("ca2.pem"));
  struct stat st;
  stat(trust.c_str(), &st);
  struct utimbuf later = {st.st_atime, st.st_mtime + 10};
  utime(trust.c_str(), &later);
  EXPECT_FALSE(attempt(first));  // the old CA is gone, not merely joined by the new one
  EXPECT_TRUE(attempt(second));
  sslinfo_free(cctx);
  sslinfo_free(first);
  sslinfo_free(second);
}

int stop_now(void *) {
  return 1;
}

TEST(Tls, IncomingSessionEndsWhenTheClientNeverSpeaksOrHangsUp) {
  sslinfo_t *sctx = context("server.pem", "");
  {
    Pair pair;
    Vbuf v;
    EXPECT_EQ(nullptr, ssl_new(sctx, pair.server, 0, nullptr, &v.v, nullptr, stop_now, nullptr));
  }
  {
    Pair pair;  // the client connects and goes away in the middle of the handshake
    ASSERT_EQ(5, write(pair.client, "\x16\x03\x01\x00\x10", 5));
    close(pair.client);
    pair.client = -1;
    Vbuf v;
    EXPECT_EQ(nullptr, ssl_new(sctx, pair.server, 0, nullptr, &v.v, nullptr, nullptr, nullptr));
  }
  sslinfo_free(sctx);
}

TEST(Tls, OutgoingSessionToASilentServerEndsWhenAskedToStop) {
  sslinfo_t *cctx = context("", "ca.pem");
  Pair pair;  // the server end never speaks
  Vbuf v;
  int asked = 0;
  auto stop_second = [](void *arg) { return ++*static_cast<int *>(arg) >= 2 ? 1 : 0; };
  EXPECT_EQ(nullptr,
            ssl_new(cctx, pair.client, 1, "localhost", &v.v, nullptr, stop_second, &asked));
  EXPECT_EQ(2, asked);
  sslinfo_free(cctx);
}

TEST(Tls, KeyFilesAndPasswords) {
  sslinfo_t *ok = context("enc.pem", "", "letmein");
  EXPECT_NE(nullptr, ok);
  sslinfo_free(ok);
  EXPECT_EQ(nullptr, context("enc.pem", "", "wrong"));
  EXPECT_EQ(nullptr, context("missing.pem", ""));
  EXPECT_EQ(nullptr, context("", "missing-ca.pem"));
  EXPECT_EQ(nullptr, ssl_new(nullptr, 0, 1, "x", nullptr, nullptr, nullptr, nullptr));
}

TEST(TlsVersions, NamesAreExactAndCaseSensitive) {
  struct {
    const char *name;
    int number;
  } cases[] = {{"SSLv3", 0x300},   {"TLS", 0x301},     {"TLSv1.1", 0x302}, {"TLS1_2", 0x303},
               {"TLSv1.2", 0x303}, {"TLSv1.3", 0x304}, {"tlsv1.2", 0},     {nullptr, 0}};
  for (const auto &c : cases) EXPECT_EQ(c.number, ssl_version_by_name(c.name));
}

TEST(TlsRandom, BytesAndDigests) {
  unsigned char a[32] = {}, b[32] = {};
  EXPECT_EQ(0, ssl_random_bytes(a, sizeof a));
  EXPECT_EQ(0, ssl_random_bytes(b, sizeof b));
  EXPECT_NE(0, memcmp(a, b, sizeof a));
  EXPECT_NE(ssl_random(), ssl_random());
  unsigned char d[32];
  ssl_sha256_digest("abc", 3, d);
  const unsigned char want[4] = {0xba, 0x78, 0x16, 0xbf};
  EXPECT_EQ(0, memcmp(d, want, 4));
}

}  // namespace
