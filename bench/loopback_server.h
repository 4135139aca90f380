// Benchmark helper: the server side of a benchmark's peers (an SMSC, a web server): a loopback
// listener whose every accepted connection is served on a thread of its own.
//
// The acceptor polls the listener every 50 ms, so that it sees the stop. `serve` is handed the
// connection's fd, which it owns (and closes); it returns when its peer is done or once stopping()
// is true, which it tests at least that often. Destruction stops the server, joins the acceptor,
// closes the listener and joins the thread of every connection. An owner whose `serve` uses its
// members declares the server as its last member: the server is then made after all it uses and
// gone, its threads joined, before any of it. Neither the server nor an owner of one is copied or
// moved.
#ifndef KIV_BENCH_LOOPBACK_SERVER_H
#define KIV_BENCH_LOOPBACK_SERVER_H

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "tests/base/loopback.h"

namespace benchserver {

class LoopbackServer {
 public:
  LoopbackServer(int backlog, std::function<void(int fd)> serve) : serve_(std::move(serve)) {
    listener_ = loopback_listen(backlog, &port_);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    acceptor_.join();
    close(listener_);
    std::lock_guard<std::mutex> g(mu_);
    for (std::thread &t : connections_) t.join();
  }
  LoopbackServer(const LoopbackServer &) = delete;
  LoopbackServer &operator=(const LoopbackServer &) = delete;

  int port() const { return port_; }
  // Connections accepted so far.
  long accepts() const { return accepts_.load(); }
  bool stopping() const { return stop_.load(); }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p = {listener_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      accepts_++;
      std::lock_guard<std::mutex> g(mu_);
      connections_.emplace_back([this, fd] { serve_(fd); });
    }
  }

  const std::function<void(int fd)> serve_;
  int listener_ = -1, port_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<long> accepts_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> connections_;  // under mu_
};

}  // namespace benchserver

#endif  // KIV_BENCH_LOOPBACK_SERVER_H
