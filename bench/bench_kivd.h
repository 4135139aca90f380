// The built kivd as a child process of a benchmark, on a product directory of its own: started in
// the foreground (its output into files of the directory), killed with the benchmark should that
// end first, stopped with `kivd --stop`; and the figure the gateway benchmarks print beside their
// rates: the synced writes per second the disk gives one writer beside the store (what kivd
// itself spends is read through its pid with bench_proc.h); and the label that prints a figure
// beside its goal.
//
// The program run is the kivd built with the benchmark, or the one the environment names in
// KIVD (an absolute path): so the same benchmark measures another build, e.g. that of an older
// revision, the product directory and the load unchanged.
#ifndef KIV_BENCH_BENCH_KIVD_H
#define KIV_BENCH_BENCH_KIVD_H

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "bench/bench_proc.h"
#include "bench/smpp_ledger.h"
#include "tests/base/loopback.h"
#include "tests/daemon/kivd_fixture.h"

namespace benchkivd {

inline constexpr int kStartSeconds = 60;

// The kivd a benchmark runs: $KIVD when set, else the one built with it.
inline const std::string &kivd_program() {
  static const std::string program = [] {
    const char *given = getenv("KIVD");
    return given != nullptr && *given != '\0' ? std::string(given) : kivdtest::kKivd;
  }();
  return program;
}

class Kivd {
 public:
  // config is server.cfg; in_port the port kivd listens on when it is up. prepare writes further
  // files of the product directory before kivd starts.
  Kivd(int in_port, const std::string &config,
       const std::function<void(const kivdtest::Product &)> &prepare = nullptr)
      : in_port_(in_port), product_(config) {
    if (prepare) prepare(product_);
    pid_ = Spawn();
    up_ = pid_ > 0 &&
          kivdtest::eventually(
              [&] {
                if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                  pid_ = -1;
                  return true;
                }
                return kivdtest::count_of(product_.log(), "kivd started\n") > 0 &&
                       kivdtest::listening(in_port_);
              },
              kStartSeconds) &&
          pid_ > 0;
  }
  ~Kivd() { Stop(); }
  Kivd(const Kivd &) = delete;
  Kivd &operator=(const Kivd &) = delete;

  bool up() const { return up_; }
  // Why the benchmark cannot go on, nullptr when it can: kivd did not come up (its log then goes
  // to stderr), or `ready` (its sessions bound to the benchmark's peers, say) did not hold within
  // 30 s, `unready` then.
  const char *StartFault(const std::function<bool()> &ready, const char *unready) const {
    if (!up_) {
      fprintf(stderr, "%s", log().c_str());
      return "kivd did not start";
    }
    return kivdtest::eventually(ready, 30) ? nullptr : unready;
  }
  int in_port() const { return in_port_; }
  pid_t pid() const { return pid_; }
  // `kivd --stop` (the same program) and the daemon's exit; true when both ended with status 0.
  bool Stop() {
    if (pid_ <= 0) return false;
    const pid_t stop = Spawn({"--stop"}, "stop");
    const int stopped = stop > 0 ? kivdtest::wait_for(stop, 60) : -1;
    const int status = kivdtest::wait_for(pid_, 60);
    pid_ = -1;
    return stopped == 0 && status == 0;
  }
  std::string log() const { return product_.log(); }
  // Synced writes per second of one writer appending a record's worth of bytes to a file beside
  // the store for seconds: what the disk gives every commit of the store at the time of the run.
  double RawSyncRate(double seconds) const {
    const int fd = open(product_.path("syncprobe").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return 0;
    const std::string record(300, 'r');
    long n = 0;
    const int64_t start = smppload::now_ns(), until = start + static_cast<int64_t>(seconds * 1e9);
    while (smppload::now_ns() < until && write(fd, record.data(), record.size()) > 0 &&
           fdatasync(fd) == 0)
      n++;
    const int64_t took = smppload::now_ns() - start;
    close(fd);
    return static_cast<double>(n) * 1e9 / static_cast<double>(took);
  }

 private:
  // kivd with args, its output into files of the product directory named after out (out.stdout,
  // out.stderr; "" for stdout and stderr). Everything the child needs is made before the fork:
  // the benchmark's threads already run in this process.
  pid_t Spawn(const std::vector<std::string> &args = {"--fg"}, const std::string &out_name = "") {
    std::vector<std::string> env = product_.env();
    std::vector<char *> envp;
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char *> argv{const_cast<char *>(kivd_program().c_str())};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const std::string prefix = out_name.empty() ? "" : out_name + ".";
    const int out =
        open(product_.path(prefix + "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err =
        open(product_.path(prefix + "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const pid_t pid = out >= 0 && err >= 0 ? fork() : -1;
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    if (out >= 0) close(out);
    if (err >= 0) close(err);
    return pid;
  }

  int in_port_;
  kivdtest::Product product_;
  pid_t pid_ = -1;
  bool up_ = false;
};

// One goal of a label: "name figure>=goal ok" (op ">=" or "<="), or "... NOT MET".
inline std::string goal(const char *name, double figure, const char *op, double target) {
  const bool met = op[0] == '>' ? figure >= target : figure <= target;
  char text[128];
  snprintf(text, sizeof text, "%s %.4g%s%.4g %s", name, figure, op, target,
           met ? "ok" : "NOT MET");
  return text;
}

}  // namespace benchkivd

#endif  // KIV_BENCH_BENCH_KIVD_H
