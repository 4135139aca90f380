// The process-test fixture for kivd: a private product directory (server.cfg, spool and log
// directories, a control-segment key of its own) and kivd started on it as a child, with its
// stdout and stderr captured in files of the directory. Loopback only; every wait is bounded.
#ifndef KIV_TESTS_DAEMON_KIVD_FIXTURE_H
#define KIV_TESTS_DAEMON_KIVD_FIXTURE_H

#include <signal.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// Start kivd with args; its stdout and stderr go to files of the product directory.
inline pid_t spawn(const Product &p, const std::vector<std::string> &args) {
  pid_t pid = fork();
  if (pid == 0) {
    freopen(p.path("stdout").c_str(), "w", stdout);
    freopen(p.path("stderr").c_str(), "w", stderr);
    std::vector<std::string> env = p.env();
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

inline int wait_for(pid_t pid, int secs) { return child_wait(pid, secs); }

inline KivdRun kivd(const Product &p, const std::vector<std::string> &args, int secs = 90) {
  KivdRun run;
  run.status = wait_for(spawn(p, args), secs);
  run.out = read_file(p.path("stdout"));
  run.err = read_file(p.path("stderr"));
  return run;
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

}  // namespace kivdtest

#endif  // KIV_TESTS_DAEMON_KIVD_FIXTURE_H
