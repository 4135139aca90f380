// The process-test fixture for kivd: a private product directory (server.cfg, spool and log
// directories, a control-segment key of its own) and kivd started on it as a child, in a working
// directory and an environment of choice (the XML modes read and write kiv.xml in the current
// directory), with its stdout and stderr captured in files of the directory; and loopback peers: a
// port nobody listens on, a client connection and whether the daemon still holds it open. Loopback
// only; every wait is bounded.
#ifndef KIV_TESTS_DAEMON_KIVD_FIXTURE_H
#define KIV_TESTS_DAEMON_KIVD_FIXTURE_H

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/base/loopback.h"
#include "tests/support/child_wait.h"

namespace fs = std::filesystem;

namespace kivdtest {

inline const std::string kKivd = KIV_KIVD;

inline std::string read_file(const std::string &name) {
  std::ifstream in(name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A product directory with server.cfg, its spool and log directories, and a segment key of its own.
class Product {
 public:
  explicit Product(const std::string &cfg = "") {
    static int serial = 0;
    char tmpl[] = "/tmp/kivdtest.XXXXXX";
    const char *made = mkdtemp(tmpl);
    dir_ = made != nullptr ? made : "/tmp";
    key_ = 0x4c000000 | ((getpid() & 0xffff) << 4) | (++serial & 0xf);
    fs::create_directory(dir_ + "/log");
    std::ofstream(dir_ + "/server.cfg") << "SPOOLDIR=" << dir_ << "/spool\n" << cfg;
  }
  ~Product() {
    int id = shmget(key_, 0, 0);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Product(const Product &) = delete;
  Product &operator=(const Product &) = delete;

  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  int key() const { return key_; }
  std::string log() const { return read_file(path("log/general")); }
  // The environment kivd runs with; the key comes as an environment override of server.cfg.
  std::vector<std::string> env() const {
    std::vector<std::string> env = {"KIVDIR=" + dir_, "KIVLOGDIR=" + path("log"),
                                    "KIV_SHMKEY=" + std::to_string(key_), "PATH=/usr/bin:/bin"};
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    return env;
  }
  // A further environment entry ("NAME=value", e.g. a KIV_ override) for every kivd started here.
  void add_env(const std::string &entry) { extra_env_.push_back(entry); }
  // Processes attached to the segment; -1 when there is no segment.
  long attached() const {
    int id = shmget(key_, 0, 0);
    struct shmid_ds ds;
    if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0) return -1;
    return static_cast<long>(ds.shm_nattch);
  }

 private:
  std::string dir_;
  int key_;
  std::vector<std::string> extra_env_;
};

struct KivdRun {
  int status = -1;  // exit status; -1 when it did not exit
  std::string out, err;
};

// Start kivd with args in the working directory cwd ("" for the test's own) and the environment
// env (p.env() or a variant of it); its stdout and stderr go to files of the product directory.
inline pid_t spawn_in(const Product &p, std::vector<std::string> env, const std::string &cwd,
                      const std::vector<std::string> &args) {
  pid_t pid = fork();
  if (pid == 0) {
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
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
  return pid;
}

// Start kivd with args on p, as spawn_in in the test's own directory and p's environment.
inline pid_t spawn(const Product &p, const std::vector<std::string> &args) {
  return spawn_in(p, p.env(), "", args);
}

inline int wait_for(pid_t pid, int secs) { return child_wait(pid, secs); }

// kivd with args in the working directory cwd and the environment env, run to its end (or secs).
inline KivdRun kivd_run(const Product &p, std::vector<std::string> env, const std::string &cwd,
                        const std::vector<std::string> &args, int secs = 90) {
  KivdRun run;
  run.status = wait_for(spawn_in(p, std::move(env), cwd, args), secs);
  run.out = read_file(p.path("stdout"));
  run.err = read_file(p.path("stderr"));
  return run;
}

inline KivdRun kivd(const Product &p, const std::vector<std::string> &args, int secs = 90) {
  return kivd_run(p, p.env(), "", args, secs);
}

// kivd with args in the working directory cwd.
inline KivdRun kivd_in(const Product &p, const std::string &cwd,
                       const std::vector<std::string> &args, int secs = 90) {
  return kivd_run(p, p.env(), cwd, args, secs);
}

inline bool eventually(const std::function<bool()> &done, int secs = 30) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// kivd --fg on p, until it logged "kivd started" (true, *pid running) or ended or secs passed
// (false; *status is its exit status, -1 when it had to be killed). Only a start logged after the
// call counts: the log may hold earlier runs.
inline bool start_fg(const Product &p, pid_t *pid, int *status, int secs = 60) {
  const std::string marker = "kivd started\n";
  size_t seen = 0;
  for (std::string log = p.log(); log.find(marker, seen) != std::string::npos;)
    seen = log.find(marker, seen) + marker.size();
  *pid = spawn(p, {"--fg"});
  *status = -1;
  bool up = eventually(
      [&] {
        int st = 0;
        if (waitpid(*pid, &st, WNOHANG) == *pid) {
          *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
          *pid = -1;
          return true;
        }
        return p.log().find(marker, seen) != std::string::npos;
      },
      secs);
  if (*pid < 0) return false;
  if (!up) {
    *status = wait_for(*pid, 0);
    *pid = -1;
  }
  return up;
}

// How often needle stands in text (overlapping finds count).
inline int count_of(const std::string &text, const std::string &needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

// A loopback port that was free a moment ago.
inline int free_port() { return loopback_free_port(); }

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

#endif  // KIV_TESTS_DAEMON_KIVD_FIXTURE_H
