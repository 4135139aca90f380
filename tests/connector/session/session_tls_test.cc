// TLS sessions through the real instance threads, with and without the state machine, with a
// certificate made at test time by the openssl command: an incoming TLS connector logs the
// protocol of a TLS client and serves it, refuses a client that speaks in clear (and listens
// again); an outgoing connection that asks for TLS without a client context fails with OZM error
// 13 and sends nothing in clear.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "base/net/xssl.h"
#include "tests/connector/session_fixture.h"
#include "tests/connector/session_peer.h"

namespace {

using session::LinePeer;
using session::WaitUntil;

const char kOpenssl[] = "/usr/bin/openssl";

// A self-signed certificate for 127.0.0.1 and its key in one PEM; "" when it could not be made.
std::string MakeServerPem(const std::string &dir) {
  const std::string key = dir + "/tls.key", crt = dir + "/tls.crt";
  const std::string cmd = std::string(kOpenssl) +
                          " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                          " -keyout " + key + " -out " + crt +
                          " -days 2 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1"
                          " >/dev/null 2>&1";
  if (system(cmd.c_str()) != 0) return "";
  std::ifstream k(key), c(crt);
  std::stringstream pem;
  pem << c.rdbuf() << k.rdbuf();
  return pem.str();
}

// A TLS client from 127.0.0.2 speaking the line protocol (no certificate check: the test is about
// the gateway's side).
class TlsClient {
 public:
  TlsClient() { ctx_ = SSL_CTX_new(TLS_client_method()); }
  ~TlsClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
    SSL_CTX_free(ctx_);
  }
  TlsClient(const TlsClient &) = delete;
  TlsClient &operator=(const TlsClient &) = delete;

  // Connect and complete the handshake within 3 s; whether it worked.
  bool Connect(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in src = {}, dst = {};
    src.sin_family = dst.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &src.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    dst.sin_port = htons(static_cast<uint16_t>(port));
    struct timeval tv = {3, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&src), sizeof src) != 0 ||
        connect(fd_, reinterpret_cast<sockaddr *>(&dst), sizeof dst) != 0)
      return false;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    return SSL_connect(ssl_) == 1;
  }
  bool Send(const std::string &line) {
    const std::string out = line + "\n";
    return SSL_write(ssl_, out.data(), static_cast<int>(out.size())) ==
           static_cast<int>(out.size());
  }
  // One line within 3 s ("" when none).
  std::string ReadLine() {
    std::string line;
    char ch;
    while (SSL_read(ssl_, &ch, 1) == 1) {
      if (ch == '\n') return line;
      line += ch;
    }
    return "";
  }

 private:
  SSL_CTX *ctx_ = nullptr;
  SSL *ssl_ = nullptr;
  int fd_ = -1;
};

class SessionTls : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    ASSERT_EQ(access(kOpenssl, X_OK), 0) << kOpenssl << " is missing";
    const std::string pem = MakeServerPem(spool_.path());
    ASSERT_FALSE(pem.empty()) << "no certificate";
    spool_.write("server.pem", pem);
    dir_.write("server.pem", pem);
    pem_ = spool_.path("server.pem");
    port_ = session::FreePort();
    ASSERT_GT(port_, 1024);
  }
  std::string Incoming() const {
    return "CONNECTOR tin <\nPROTOCOL=SMPPS\nTYPE=INCOMING\nCSM=@CSM@\nINSTANCES=1\nPDULOG=1\n"
           "ADDRESS=127.0.0.1:" +
           std::to_string(port_) + "\nACCESS=127.0.0.2\nSSL_KEYFILE=" + pem_ + "\n>\n";
  }

  std::string pem_;
  int port_ = 0;
};

TEST_P(SessionTls, TlsClientIsServedPlainClientRefusedThenListensAgain) {
  loglevel_ = XLOG_INFO;  // a WARNING line shows, DEBUG ones do not
  ASSERT_EQ(CreateSessions(Incoming()), 0) << AllLogs();
  ASSERT_NE(Conn("tin")->sslinfo, nullptr);
  Start();

  // In clear: refused before anything is answered.
  LinePeer plain;
  int conn = -1;
  ASSERT_TRUE(WaitUntil([&] { return (conn = plain.Connect("127.0.0.2", port_)) >= 0; }, 3000));
  plain.Send(conn, "BIND 1");
  EXPECT_TRUE(WaitUntil([&] { return plain.Closed(conn); }, 5000)) << "a plain client stays";
  EXPECT_EQ(plain.Count("BIND_RESP"), 0);
  EXPECT_TRUE(WaitLog("connector.tin", "Connection from 127.0.0.2 rejected.", 1, 3000))
      << EventLog("tin");

  // The instance listens again and serves a TLS client.
  TlsClient tls;
  ASSERT_TRUE(tls.Connect(port_)) << "no handshake";
  ASSERT_TRUE(WaitLog("pdu.tin", "accepted, using SSL protocol `", 1, 3000)) << PduLog("tin");
  const std::regex line(
      "Incoming connection from 127\\.0\\.0\\.2:[0-9]+ accepted, using SSL protocol `[^']+', "
      "handled by thread [0-9A-Fa-f]{16}");
  EXPECT_TRUE(std::regex_search(PduLog("tin"), line)) << PduLog("tin");
  ASSERT_TRUE(tls.Send("BIND 1"));
  EXPECT_EQ(tls.ReadLine(), "BIND_RESP 1 0");
  ASSERT_TRUE(tls.Send("PING 2"));
  EXPECT_EQ(tls.ReadLine(), "PONG 2");
}

// An address that asks for TLS while the connector has no client context: the connect fails with
// OZM error 13 and the login never goes out in clear.
TEST_P(SessionTls, TlsWithoutClientContextFailsWithThirteen) {
  LinePeer peer;
  ASSERT_EQ(peer.Listen("127.0.0.1", port_), 0);
  ASSERT_EQ(CreateSessions("CONNECTOR tout <\nPROTOCOL=SMPPS\nTYPE=OUTGOING\nCSM=@CSM@\n"
                           "INSTANCES=1\nRETRYTIME=1\nADDRESS=127.0.0.1:" +
                           std::to_string(port_) + "\n>\n"),
            0);
  connector_t *c = Conn("tout");
  ASSERT_NE(c->full_url, nullptr);
  ASSERT_NE(c->full_url->ssl, 0) << "the address does not ask for TLS";
  sslinfo_free(c->sslinfo);  // the context is gone, the address still asks for TLS
  c->sslinfo = nullptr;
  Start();
  ASSERT_NE(Queue("tout", "secret"), "");
  EXPECT_TRUE(WaitLog("pdu.tout",
                      "Connection to 127.0.0.1:" + std::to_string(port_) +
                          " failed with OZM error 13",
                      1, 5000))
      << PduLog("tout");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(peer.Lines().empty()) << "sent in clear: " << peer.Lines()[0].text;
}

SESSION_MODELS(SessionTls);

}  // namespace
