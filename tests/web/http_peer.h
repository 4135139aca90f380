// Test helper: a scripted HTTP peer on 127.0.0.1 and a client connection handle to it.
//
// CannedPeer listens on a kernel-chosen loopback port and serves one connection on its own
// thread: it plays its script (write bytes, pause, close) and then, unless the script closed,
// records every byte the client sends until the client closes. Every wait is bounded (5 s for
// the accept and for the recording). Client opens a KIVSocket connected to the peer.
#ifndef KIV_TESTS_WEB_HTTP_PEER_H
#define KIV_TESTS_WEB_HTTP_PEER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "tests/base/loopback.h"

namespace httppeer {

struct Step {
  enum Kind { kWrite, kPause, kClose } kind;
  std::string bytes;
  int ms = 0;
};

inline Step Write(std::string bytes) { return Step{Step::kWrite, std::move(bytes), 0}; }
inline Step Pause(int ms) { return Step{Step::kPause, "", ms}; }
inline Step Close() { return Step{Step::kClose, "", 0}; }
// bytes one at a time, ms apart.
inline std::vector<Step> Trickle(const std::string &bytes, int ms) {
  std::vector<Step> steps;
  for (char c : bytes) {
    steps.push_back(Write(std::string(1, c)));
    steps.push_back(Pause(ms));
  }
  return steps;
}

class CannedPeer {
 public:
  explicit CannedPeer(std::vector<Step> script) : script_(std::move(script)) {
    listen_fd_ = loopback_listen(1, &port_);
    if (listen_fd_ < 0) return;
    thread_ = std::thread([this] { Serve(); });
  }
  ~CannedPeer() { Join(); }
  CannedPeer(const CannedPeer &) = delete;
  CannedPeer &operator=(const CannedPeer &) = delete;

  int port() const { return port_; }
  // Wait for the peer to finish; what the client sent.
  const std::string &Received() {
    Join();
    return received_;
  }

 private:
  void Join() {
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
  }
  void Serve() {
    pollfd p = {listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return;
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    for (const Step &s : script_) {
      if (s.kind == Step::kWrite) {
        send(fd, s.bytes.data(), s.bytes.size(), MSG_NOSIGNAL);
      } else if (s.kind == Step::kPause) {
        std::this_thread::sleep_for(std::chrono::milliseconds(s.ms));
      } else {
        close(fd);
        return;
      }
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
      pollfd q = {fd, POLLIN, 0};
      if (poll(&q, 1, 100) <= 0) continue;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      received_.append(buf, static_cast<size_t>(n));
    }
    close(fd);
  }

  std::vector<Step> script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string received_;
};

// A connection handle to 127.0.0.1:port, closed (the owner's reference released) on destruction.
class Client {
 public:
  explicit Client(int port) {
    const int fd = loopback_dial(port);
    if (fd < 0) return;
    handle_ = fd_create();
    fd_fb_create(handle_, fd);
  }
  ~Client() { Close(); }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  KIVSocket *conn() { return reinterpret_cast<KIVSocket *>(handle_); }
  // Close now (the peer sees the end of what was sent).
  void Close() {
    if (handle_ == nullptr) return;
    fd_fb_release(conn());
    fd_free(handle_);
    handle_ = nullptr;
  }

 private:
  FaxData *handle_ = nullptr;
};

}  // namespace httppeer

#endif  // KIV_TESTS_WEB_HTTP_PEER_H
