// More of the kivd process-test fixture: kivd run in a working directory and an environment of
// choice (the XML modes read and write kiv.xml in the current directory), and loopback peers: a
// port nobody listens on, a client connection and whether the daemon still holds it open. Every
// wait is bounded.
#ifndef KIV_TESTS_DAEMON_KIVD_EXTRAS_H
#define KIV_TESTS_DAEMON_KIVD_EXTRAS_H

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/daemon/kivd_fixture.h"

namespace kivdtest {

// kivd with args in the working directory cwd and the environment env (p.env() or a variant of
// it); stdout and stderr go to the files spawn uses.
inline KivdRun kivd_run(const Product &p, std::vector<std::string> env, const std::string &cwd,
                        const std::vector<std::string> &args, int secs = 90) {
  KivdRun run;
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    freopen(p.path("stdout").c_str(), "w", stdout);
    freopen(p.path("stderr").c_str(), "w", stderr);
    std::vector<char *> argv{const_cast<char *>(kKivd.c_str())}, envp;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (auto &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(kKivd.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  run.status = wait_for(pid, secs);
  run.out = read_file(p.path("stdout"));
  run.err = read_file(p.path("stderr"));
  return run;
}

// kivd with args in the working directory cwd.
inline KivdRun kivd_in(const Product &p, const std::string &cwd,
                       const std::vector<std::string> &args, int secs = 90) {
  return kivd_run(p, p.env(), cwd, args, secs);
}

inline int count_of(const std::string &text, const std::string &needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

// A loopback port that was free a moment ago (bound to port 0, then closed).
inline int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  int port = -1;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len) == 0)
    port = ntohs(sin.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

// A TCP connection to 127.0.0.1:port; fd -1 when nobody accepted it. Closed with the object.
struct Client {
  explicit Client(int port) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~Client() {
    if (fd >= 0) close(fd);
  }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  // What the peer sends within ms (up to 255 bytes, "" when nothing came).
  std::string read_some(int ms) const {
    char buf[256];
    pollfd pfd = {fd, POLLIN, 0};
    if (fd < 0 || poll(&pfd, 1, ms) <= 0) return "";
    ssize_t n = recv(fd, buf, sizeof buf - 1, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  // Whether the peer closes (or resets) the connection within ms; what it sends meanwhile (an
  // unbind, say) is read and dropped. False while it stays open.
  bool closed_within(int ms) const {
    if (fd < 0) return true;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      end - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return false;
      pollfd pfd = {fd, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
      char buf[256];
      ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        return true;
    }
  }

  int fd = -1;
};

// Whether something accepts connections on 127.0.0.1:port.
inline bool listening(int port) { return Client(port).fd >= 0; }

}  // namespace kivdtest

#endif  // KIV_TESTS_DAEMON_KIVD_EXTRAS_H
