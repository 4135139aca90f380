// Test helper: a raw HTTP client on a loopback TCP connection for the API server tests. It writes
// request bytes as given and reads one reply at a time: status line, header fields, and the body
// by Content-Length, chunked coding or up to the close. Every wait is bounded.
#ifndef KIV_TESTS_WEB_HTTP_CLIENT_H
#define KIV_TESTS_WEB_HTTP_CLIENT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>

#include "tests/base/loopback.h"

namespace httpclient {

struct Reply {
  int status = -1;  // -1: no reply
  std::string statusline;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool has(const std::string &name) const { return headers.count(name) != 0; }
};

class Client {
 public:
  explicit Client(int port) {
    fd_ = loopback_dial(port);
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  bool ok() const { return fd_ >= 0; }
  bool Send(const std::string &bytes) {
    // No SIGPIPE when the server has closed already: the write just fails.
    return fd_ >= 0 && send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(bytes.size());
  }
  // A GET of target as HTTP/1.1 with a Host field.
  bool Get(const std::string &target) {
    return Send("GET " + target + " HTTP/1.1\r\nHost: gw\r\n\r\n");
  }
  bool Post(const std::string &target, const std::string &type, const std::string &body) {
    return Send("POST " + target + " HTTP/1.1\r\nHost: gw\r\nContent-Type: " + type +
                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  // Read one reply within timeout_ms.
  Reply Read(int timeout_ms = 10000) {
    Reply r;
    deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string line;
    if (!Line(&line)) return r;
    r.statusline = line;
    if (line.size() >= 12) r.status = atoi(line.c_str() + 9);
    while (Line(&line) && !line.empty()) {
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char &c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') v++;
      r.headers[name] = line.substr(v);
    }
    auto te = r.headers.find("transfer-encoding");
    auto cl = r.headers.find("content-length");
    if (te != r.headers.end() && strcasecmp(te->second.c_str(), "chunked") == 0) {
      for (;;) {
        if (!Line(&line)) return r;
        const long size = strtol(line.c_str(), nullptr, 16);
        if (size <= 0) {
          while (Line(&line) && !line.empty()) {
          }
          break;
        }
        std::string piece;
        if (!Bytes(static_cast<size_t>(size), &piece)) return r;
        r.body += piece;
        Line(&line);
      }
    } else if (cl != r.headers.end()) {
      Bytes(static_cast<size_t>(atol(cl->second.c_str())), &r.body);
    } else {
      std::string rest;
      while (Fill()) {
      }
      r.body = buf_;
      buf_.clear();
    }
    return r;
  }

  // Whether the server closed the connection within timeout_ms (unread bytes are skipped).
  bool ClosedWithin(int timeout_ms) {
    buf_.clear();
    deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Fill()) buf_.clear();
    return closed_;
  }

 private:
  // Read more bytes into buf_; false at the close, an error or the deadline.
  bool Fill() {
    if (fd_ < 0 || closed_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline_ - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char tmp[8192];
    const ssize_t n = read(fd_, tmp, sizeof tmp);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  bool Line(std::string *line) {
    size_t nl;
    while ((nl = buf_.find("\r\n")) == std::string::npos)
      if (!Fill()) return false;
    *line = buf_.substr(0, nl);
    buf_.erase(0, nl + 2);
    return true;
  }
  bool Bytes(size_t n, std::string *out) {
    while (buf_.size() < n)
      if (!Fill()) return false;
    *out = buf_.substr(0, n);
    buf_.erase(0, n);
    return true;
  }

  int fd_ = -1;
  bool closed_ = false;
  std::string buf_;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace httpclient

#endif  // KIV_TESTS_WEB_HTTP_CLIENT_H
