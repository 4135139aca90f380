// Test support for whole sessions on loopback: the peer on the far side of the gateway's
// connectors, speaking the line protocol of the line driver, and the free ports it and the
// connectors meet on.
//
// LinePeer runs one thread: a poll loop over its listeners, its connections and a wake pipe. It
// answers the gateway's requests as its options say and records every line it reads; everything
// it records is guarded by its mutex. Every wait is bounded.
#ifndef KIV_TESTS_CONNECTOR_SESSION_PEER_H
#define KIV_TESTS_CONNECTOR_SESSION_PEER_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/base/loopback.h"
#include "tests/support/waiting.h"

namespace session {

using testwait::Clock;
using testwait::MsecsSince;
using testwait::WaitUntil;

// A TCP port on 127.0.0.1 that nothing listens on right now (above 1024: the kernel's range).
inline int FreePort() { return loopback_free_port(); }

// The first of n consecutive free ports on 127.0.0.1 (-1 when none was found).
inline int FreePorts(int n) {
  for (int attempt = 0; attempt < 50; attempt++) {
    const int first = FreePort();
    if (first <= 1024 || first + n > 65535) continue;
    bool all = true;
    for (int i = 1; i < n && all; i++) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      struct sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(first + i));
      all = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
      close(fd);
    }
    if (all) return first;
  }
  return -1;
}

// One line the peer read.
struct PeerLine {
  int conn;  // connection number (order of appearance)
  std::string text;
  long at_ms;  // since the peer started
};

// The loopback peer.
class LinePeer {
 public:
  // How the peer answers the gateway.
  struct Options {
    bool answer_bind = true;
    int bind_status = 0;
    bool answer_submit = true;
    int submit_status = 0;
    bool answer_unbind = true;
    bool answer_ping = true;
    bool drop_on_bind = false;  // close the connection on the login, before answering anything
  };

  LinePeer() : start_(Clock::now()) {
    if (pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
    fcntl(wake_[0], F_SETFL, O_NONBLOCK);
    fcntl(wake_[1], F_SETFL, O_NONBLOCK);
    thread_ = std::thread([this] { Run(); });
  }
  ~LinePeer() {
    stop_ = true;
    Wake();
    thread_.join();
    for (Conn &c : conns_)
      if (c.fd >= 0) close(c.fd);
    for (int fd : listeners_) close(fd);
    close(wake_[0]);
    close(wake_[1]);
  }
  LinePeer(const LinePeer &) = delete;
  LinePeer &operator=(const LinePeer &) = delete;

  void SetOptions(const Options &o) {
    std::lock_guard<std::mutex> g(mu_);
    opts_ = o;
  }
  Options GetOptions() {
    std::lock_guard<std::mutex> g(mu_);
    return opts_;
  }

  // Listen on host:port (for outgoing connectors); 0 or -1.
  int Listen(const char *host, int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = Addr(host, port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
      close(fd);
      return -1;
    }
    std::lock_guard<std::mutex> g(mu_);
    listeners_.push_back(fd);
    Wake();
    return 0;
  }
  void StopListening() {
    std::lock_guard<std::mutex> g(mu_);
    for (int fd : listeners_) close(fd);
    listeners_.clear();
    Wake();
  }

  // Connect from source (port 0: any) to 127.0.0.1:port (for incoming connectors); the
  // connection number, or -1 when the connect failed.
  int Connect(const char *source, int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in src = Addr(source, 0);
    struct sockaddr_in dst = Addr("127.0.0.1", port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof src) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&dst), sizeof dst) != 0) {
      close(fd);
      return -1;
    }
    std::lock_guard<std::mutex> g(mu_);
    conns_.push_back(Conn{fd, false, LocalPort(fd), {}});
    Wake();
    return static_cast<int>(conns_.size()) - 1;
  }

  // Write a line (a line end is added); false when the connection is gone.
  bool Send(int conn, const std::string &line) {
    std::lock_guard<std::mutex> g(mu_);
    if (conn < 0 || conn >= static_cast<int>(conns_.size()) || conns_[conn].fd < 0) return false;
    std::string out = line + "\n";
    return write(conns_[conn].fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
  }
  // Close a connection from this side.
  void Close(int conn) {
    std::lock_guard<std::mutex> g(mu_);
    if (conn < 0 || conn >= static_cast<int>(conns_.size()) || conns_[conn].fd < 0) return;
    close(conns_[conn].fd);
    conns_[conn].fd = -1;
    conns_[conn].closed = true;
    Wake();
  }

  // Number of connections seen (accepted or made).
  int Connections() {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<int>(conns_.size());
  }
  // Whether the connection has been closed (by the gateway or by Close).
  bool Closed(int conn) {
    std::lock_guard<std::mutex> g(mu_);
    return conn >= 0 && conn < static_cast<int>(conns_.size()) && conns_[conn].closed;
  }
  // The gateway's port of an accepted connection (its source port), -1 unknown.
  int PeerPort(int conn) {
    std::lock_guard<std::mutex> g(mu_);
    return conn >= 0 && conn < static_cast<int>(conns_.size()) ? conns_[conn].peer_port : -1;
  }
  // Every line read so far.
  std::vector<PeerLine> Lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  // The lines read starting with word (and a blank), on conn (-1 any).
  std::vector<PeerLine> LinesOf(const std::string &word, int conn = -1) {
    std::vector<PeerLine> out;
    for (const PeerLine &l : Lines())
      if ((conn < 0 || l.conn == conn) && l.text.rfind(word + " ", 0) == 0) out.push_back(l);
    return out;
  }
  int Count(const std::string &word, int conn = -1) {
    return static_cast<int>(LinesOf(word, conn).size());
  }
  // Wait until at least n lines start with word; whether they came in time.
  bool WaitFor(const std::string &word, int n, int timeout_ms, int conn = -1) {
    return WaitUntil([&] { return Count(word, conn) >= n; }, timeout_ms);
  }
  long NowMs() const { return MsecsSince(start_); }

 private:
  struct Conn {
    int fd;
    bool closed;
    int peer_port;
    std::string partial;
  };

  static struct sockaddr_in Addr(const char *host, int port) {
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host, &a.sin_addr);
    return a;
  }
  static int LocalPort(int fd) {
    struct sockaddr_in a = {};
    socklen_t len = sizeof a;
    return getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0 ? ntohs(a.sin_port) : -1;
  }
  static int RemotePort(int fd) {
    struct sockaddr_in a = {};
    socklen_t len = sizeof a;
    return getpeername(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0 ? ntohs(a.sin_port) : -1;
  }
  void Wake() {
    if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  }

  // Answer one line of the gateway (under mu_).
  void Answer(Conn &c, const std::string &line) {
    std::istringstream in(line);
    std::string word;
    int trn = 0;
    if (!(in >> word >> trn)) return;
    std::string reply;
    if (word == "BIND" && opts_.drop_on_bind) {
      close(c.fd);
      c.fd = -1;
      c.closed = true;
      return;
    }
    if (word == "BIND" && opts_.answer_bind)
      reply = "BIND_RESP " + std::to_string(trn) + " " + std::to_string(opts_.bind_status);
    else if (word == "SUBMIT" && opts_.answer_submit)
      reply = "RESP " + std::to_string(trn) + " " + std::to_string(opts_.submit_status) + " id" +
              std::to_string(trn);
    else if ((word == "UNBIND" || word == "LOGOUT") && opts_.answer_unbind)
      reply = "UNBIND_RESP " + std::to_string(trn);
    else if (word == "PING" && opts_.answer_ping)
      reply = "PONG " + std::to_string(trn);
    if (reply.empty()) return;
    reply += "\n";
    (void)!write(c.fd, reply.data(), reply.size());
  }

  void Run() {
    while (!stop_) {
      std::vector<struct pollfd> fds;
      std::vector<int> what;  // -1 wake, -2 - i listener i, else connection index
      {
        std::lock_guard<std::mutex> g(mu_);
        fds.push_back({wake_[0], POLLIN, 0});
        what.push_back(-1);
        for (size_t i = 0; i < listeners_.size(); i++) {
          fds.push_back({listeners_[i], POLLIN, 0});
          what.push_back(-2 - static_cast<int>(i));
        }
        for (size_t i = 0; i < conns_.size(); i++) {
          if (conns_[i].fd < 0) continue;
          fds.push_back({conns_[i].fd, POLLIN, 0});
          what.push_back(static_cast<int>(i));
        }
      }
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      std::lock_guard<std::mutex> g(mu_);
      for (size_t k = 0; k < fds.size(); k++) {
        if (fds[k].revents == 0) continue;
        if (what[k] == -1) {
          char buf[64];
          while (read(wake_[0], buf, sizeof buf) > 0) {
          }
          continue;
        }
        if (what[k] <= -2) {
          const size_t li = static_cast<size_t>(-2 - what[k]);
          if (li >= listeners_.size() || listeners_[li] != fds[k].fd) continue;
          int fd = accept(fds[k].fd, nullptr, nullptr);
          if (fd >= 0) conns_.push_back(Conn{fd, false, RemotePort(fd), {}});
          continue;
        }
        Conn &c = conns_[what[k]];
        if (c.fd != fds[k].fd) continue;
        char buf[4096];
        ssize_t n = read(c.fd, buf, sizeof buf);
        if (n <= 0) {
          close(c.fd);
          c.fd = -1;
          c.closed = true;
          continue;
        }
        c.partial.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = c.partial.find('\n')) != std::string::npos;) {
          std::string line = c.partial.substr(0, nl);
          if (!line.empty() && line.back() == '\r') line.pop_back();
          c.partial.erase(0, nl + 1);
          lines_.push_back(PeerLine{what[k], line, MsecsSince(start_)});
          Answer(c, line);
          if (c.fd < 0) break;
        }
      }
    }
  }

  Clock::time_point start_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  Options opts_;
  std::vector<int> listeners_;
  std::vector<Conn> conns_;
  std::vector<PeerLine> lines_;
  std::thread thread_;
};

}  // namespace session

#endif  // KIV_TESTS_CONNECTOR_SESSION_PEER_H
