// What the HTTP end-to-end tests share: kivd with an incoming HTTP connector `in` (users from a
// file) whose ROUTE is an outgoing SMPP connector `out` toward smsc.js, other incoming connectors
// beside it, and the start of all of it in order (HttpRun); curl as the client, run to
// its end with the reply's status line, headers and body taken apart; and a raw loopback client
// that writes bytes of its choice and reads replies one by one (Content-Length or chunked), for
// what curl will not send. Every wait is bounded.
#ifndef KIV_TESTS_E2E_E2E_HTTP_H
#define KIV_TESTS_E2E_E2E_HTTP_H

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/base/loopback.h"
#include "tests/e2e/e2e_gateway.h"
#include "tests/e2e/e2e_node.h"
#include "tests/e2e/e2e_relay.h"

namespace e2e {

// The account every test's caller uses.
inline constexpr char kHttpUser[] = "u";
inline constexpr char kHttpPassword[] = "p";
// Its login as query or form parameters.
inline const std::string kCredentials =
    std::string("USERNAME=") + kHttpUser + "&PASSWORD=" + kHttpPassword;

// The keys of `out`: always connected to the SMSC, with its credentials.
inline constexpr char kHttpOut[] =
    "STATIC=1\nPERSISTENT_INSTANCES=1\nRETRYTIME=1\nUSERNAME=gwuser\nPASSWORD=gwpass\n";

// server.cfg: the general keys, `out` toward smsc_port with out_keys, and `in` of protocol (HTTP
// or HTTPS) on port with ROUTE=out, USERS=users.txt and in_keys.
inline std::string HttpConfig(int port, int smsc_port, const std::string &globals,
                              const std::string &in_keys, const std::string &out_keys = kHttpOut,
                              const std::string &protocol = "HTTP") {
  return globals + "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
         std::to_string(smsc_port) + "\n" + out_keys + ">\nCONNECTOR in <\nPROTOCOL=" + protocol +
         "\nTYPE=INCOMING\nINSTANCES=4\nADDRESS=127.0.0.1:" + std::to_string(port) +
         "\nROUTE=out\nUSERS=users.txt\n" + in_keys + ">\n";
}

// Another incoming HTTP connector `name` beside `in`: on port, with ROUTE=out, USERS=users.txt
// and keys.
inline std::string HttpConnector(const std::string &name, int port, const std::string &keys,
                                 int instances = 2) {
  return "CONNECTOR " + name + " <\nPROTOCOL=HTTP\nTYPE=INCOMING\nINSTANCES=" +
         std::to_string(instances) + "\nADDRESS=127.0.0.1:" + std::to_string(port) +
         "\nROUTE=out\nUSERS=users.txt\n" + keys + ">\n";
}

inline void WriteHttpUsers(const kivdtest::Product &p) {
  std::ofstream(p.path("users.txt")) << kHttpUser << " " << kHttpPassword << "\n";
}

// kivd on a product of server.cfg text config, started in a test's own order: users.txt written
// (the one caller with kHttpPassword unless a password is given), smsc.js started on smsc_port
// when with_smsc (otherwise nobody listens where `out` connects and messages stay stored), and the
// gateway on port only once the SMSC listens. Members go in the reverse order: the gateway first.
class HttpRun {
 public:
  HttpRun(const std::string &config, int port, int smsc_port, bool with_smsc = true,
          const std::string &password = kHttpPassword)
      : p(config) {
    std::ofstream(p.path("users.txt")) << kHttpUser << " " << password << "\n";
    if (with_smsc) smsc.emplace(p, smsc_port, std::vector<std::string>{});
    if (!smsc || smsc->up()) gateway.emplace(p, port);
  }

  // Success once the SMSC (if any) listens, the gateway accepts on port and on each of also, and
  // `out` has bound to the SMSC; otherwise what failed, with the logs.
  ::testing::AssertionResult Up(const std::vector<int> &also = {}) const {
    if (smsc && !smsc->up()) return ::testing::AssertionFailure() << smsc->Text();
    if (!gateway->up())
      return ::testing::AssertionFailure() << Logs(p) << kivdtest::read_file(p.path("stderr"));
    for (int port : also)
      if (!kivdtest::listening(port))
        return ::testing::AssertionFailure() << "nothing listens on " << port << "\n" << Logs(p);
    if (smsc && !smsc->WaitFor("bind", 1))
      return ::testing::AssertionFailure() << smsc->Text() << Logs(p);
    return ::testing::AssertionSuccess();
  }

  kivdtest::Product p;
  std::optional<Smsc> smsc;
  std::optional<Gateway> gateway;
};

// One reply as the client saw it.
struct HttpReply {
  int status = -1;  // -1: no reply
  std::string head;  // status line and header lines, CRLF kept
  std::string body;  // decoded
  // The value of the first header field of that name (case-blind); "" when there is none.
  std::string Header(const std::string &name) const {
    size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
      const size_t start = at + 2, end = head.find("\r\n", start);
      const std::string line = head.substr(start, end - start);
      const size_t colon = line.find(':');
      if (colon == name.size() && strncasecmp(line.c_str(), name.c_str(), colon) == 0) {
        size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') v++;
        return line.substr(v);
      }
      at = end;
    }
    return "";
  }
};

// The status and head of one reply's header block ("HTTP/1.1 200 OK\r\n...\r\n\r\n").
inline void ParseHead(const std::string &head, HttpReply *r) {
  r->head = head;
  if (head.compare(0, 5, "HTTP/") == 0 && head.size() > 12) r->status = std::atoi(head.c_str() + 9);
}

// curl (/usr/bin/curl) with args, bounded to 10 s, run in the product directory; its last reply
// (curl -i shows each reply's header block, the last one's decoded body after it).
inline HttpReply Curl(const kivdtest::Product &p, const std::vector<std::string> &args,
                      std::string *err = nullptr) {
  static int serial = 0;
  const std::string out = p.path("curl" + std::to_string(++serial) + ".out");
  std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "-i", "--max-time", "10", "-o", out};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string log = out + ".err";
  RunIn(p.path(""), argv, log, 20);
  if (err != nullptr) *err = kivdtest::read_file(log);
  const std::string text = kivdtest::read_file(out);
  HttpReply r;
  // The last header block: a 100 Continue block may come first.
  size_t start = 0;
  for (;;) {
    const size_t end = text.find("\r\n\r\n", start);
    if (end == std::string::npos) break;
    ParseHead(text.substr(start, end + 4 - start), &r);
    start = end + 4;
    if (r.status >= 200 || text.compare(start, 5, "HTTP/") != 0) break;
  }
  r.body = text.substr(start);
  return r;
}

// The text form of the one result entry "<id>\n<code>\n<text>\r\n": true when body is exactly one
// such entry with that code and text and an id that is a number (or -1 when none is expected).
inline bool OneEntry(const std::string &body, int code, const std::string &text, bool with_id) {
  const size_t nl = body.find('\n');
  if (nl == std::string::npos || nl == 0) return false;
  const std::string id = body.substr(0, nl);
  if (with_id ? id == "-1" || id.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos
              : id != "-1")
    return false;
  return body.substr(nl + 1) == std::to_string(code) + "\n" + text + "\r\n";
}

inline bool EndsWith(const std::string &text, const std::string &end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A connection to 127.0.0.1:port from the loopback address from (bound before the connect);
// -1 when it could not be made.
inline int DialFrom(const char *from, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local = {}, peer = {};
  local.sin_family = peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(port));
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && (inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
                  bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
                  connect(fd, reinterpret_cast<sockaddr *>(&peer), sizeof peer) != 0)) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// A plain loopback connection that writes whatever it is given and reads replies one at a time;
// from 127.0.0.1, or from the loopback address given.
class RawHttp {
 public:
  explicit RawHttp(int port, const char *from = nullptr) {
    fd_ = from != nullptr ? DialFrom(from, port) : loopback_dial(port);
    const int one = 1;
    if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawHttp() {
    if (fd_ >= 0) close(fd_);
  }
  RawHttp(const RawHttp &) = delete;
  RawHttp &operator=(const RawHttp &) = delete;

  bool ok() const { return fd_ >= 0; }
  // Writes all of bytes; false when the peer refused them (closed, reset).
  bool Send(const std::string &bytes) {
    size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
      const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return fd_ >= 0;
  }
  // The next reply, read within ms; status -1 when none came whole.
  HttpReply Read(int ms = 10000) {
    HttpReply r;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    size_t head_end;
    while ((head_end = in_.find("\r\n\r\n")) == std::string::npos)
      if (!Fill(end)) return r;
    HttpReply parsed;
    ParseHead(in_.substr(0, head_end + 4), &parsed);
    size_t at = head_end + 4;
    if (strcasecmp(parsed.Header("Transfer-Encoding").c_str(), "chunked") == 0) {
      for (;;) {
        size_t line_end;
        while ((line_end = in_.find("\r\n", at)) == std::string::npos)
          if (!Fill(end)) return r;
        const size_t size = std::strtoul(in_.c_str() + at, nullptr, 16);
        at = line_end + 2;
        if (size == 0) {
          while (in_.find("\r\n", at) == std::string::npos)
            if (!Fill(end)) return r;
          at = in_.find("\r\n", at) + 2;  // no trailers are written
          break;
        }
        while (in_.size() < at + size + 2)
          if (!Fill(end)) return r;
        parsed.body += in_.substr(at, size);
        at += size + 2;
      }
    } else {
      const size_t length = std::strtoul(parsed.Header("Content-Length").c_str(), nullptr, 10);
      while (in_.size() < at + length)
        if (!Fill(end)) return r;
      parsed.body = in_.substr(at, length);
      at += length;
    }
    in_.erase(0, at);
    return parsed;
  }
  // Whether the peer closes (or resets) within ms, reading and keeping what it sends meanwhile.
  bool ClosedWithin(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (Fill(end)) {
    }
    return closed_;
  }
  bool closed() const { return closed_; }
  // Bytes read and not yet taken by Read.
  const std::string &pending() const { return in_; }

 private:
  // One read before end; false on the deadline or the peer's close.
  bool Fill(std::chrono::steady_clock::time_point end) {
    if (fd_ < 0 || closed_) return false;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
              .count();
      if (left <= 0) return false;
      pollfd pfd = {fd_, POLLIN, 0};
      const int rc = poll(&pfd, 1, static_cast<int>(left));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return false;
      char buf[65536];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        closed_ = true;
        return false;
      }
      in_.append(buf, static_cast<size_t>(n));
      return true;
    }
  }

  int fd_ = -1;
  bool closed_ = false;
  std::string in_;
};

// A GET of /bin/send with the query on HTTP/1.1 with Host.
inline std::string GetRequest(const std::string &path_and_query, const std::string &extra = "") {
  return "GET " + path_and_query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// The fixture: node peers, two free ports (port_ for `in`, smsc_port_ for smsc.js).
class HttpPeers : public RelayPeers {};

}  // namespace e2e

#endif  // KIV_TESTS_E2E_E2E_HTTP_H
