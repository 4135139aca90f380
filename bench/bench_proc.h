// Benchmark helper: what a process under measurement spent, read from /proc, and how often it
// synced to disk, so that a gateway benchmark can print the cost of each message beside its rate.
//
//   - ProcSample / proc_sample(pid): the CPU time of another process (utime + stime of
//     /proc/<pid>/stat, every thread it ever ran) and its context switches (voluntary and
//     nonvoluntary, summed over its threads in /proc/<pid>/task/*/status: a thread that ended
//     meanwhile is missing from the sum, which the daemons measured here do not do under load).
//     rusage_sample gives the same two figures of this process, of one of its threads or of its
//     waited-for children, for a benchmark that runs the gateway or the load in its own process.
//   - SyncCounter: the fsync and fdatasync calls of a process between Start and Stop, counted by
//     the kernel's syscall tracepoints (perf_event_open on each of its threads, inherited by the
//     threads they start meanwhile). Counting costs the process a few nanoseconds per sync and no
//     wake-up. -1 when the events may not be opened (they need root or a low
//     kernel.perf_event_paranoid).
//   - Cost: the two samples and the sync count around one phase, divided by the messages the
//     phase carried: CPU µs, context switches and messages (entries) per sync.
#ifndef KIV_BENCH_BENCH_PROC_H
#define KIV_BENCH_BENCH_PROC_H

#include <dirent.h>
#include <errno.h>
#include <linux/perf_event.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace benchproc {

// utime + stime of a /proc stat line, in seconds; 0 when it cannot be read.
inline double stat_cpu_seconds(const std::string &path) {
  std::ifstream in(path);
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t end = stat.rfind(')');  // the command name may hold spaces
  if (end == std::string::npos || end + 2 >= stat.size()) return 0;
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; i++)
    if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);  // utime, stime
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// voluntary_ctxt_switches + nonvoluntary_ctxt_switches of a /proc status file.
inline long status_switches(const std::string &path) {
  std::ifstream in(path);
  long n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
        line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
      n += std::atol(line.c_str() + line.find(':') + 1);
  return n;
}

struct ProcSample {
  double cpu_s = 0;   // user and system
  long switches = 0;  // voluntary and nonvoluntary
};

inline ProcSample operator-(const ProcSample &a, const ProcSample &b) {
  return ProcSample{a.cpu_s - b.cpu_s, a.switches - b.switches};
}
inline ProcSample operator+(const ProcSample &a, const ProcSample &b) {
  return ProcSample{a.cpu_s + b.cpu_s, a.switches + b.switches};
}

// who: RUSAGE_SELF, RUSAGE_THREAD (the calling thread) or RUSAGE_CHILDREN.
inline ProcSample rusage_sample(int who) {
  rusage u = {};
  getrusage(who, &u);
  auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return ProcSample{seconds(u.ru_utime) + seconds(u.ru_stime), u.ru_nvcsw + u.ru_nivcsw};
}

inline ProcSample proc_sample(pid_t pid) {
  ProcSample s;
  const std::string dir = "/proc/" + std::to_string(pid);
  s.cpu_s = stat_cpu_seconds(dir + "/stat");
  DIR *tasks = opendir((dir + "/task").c_str());
  if (tasks == nullptr) return s;
  while (const dirent *e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    s.switches += status_switches(dir + "/task/" + e->d_name + "/status");
  }
  closedir(tasks);
  return s;
}

// fsync + fdatasync calls of a process while it runs: a counting event on the kernel's two syscall
// tracepoints for each of its threads, inherited by the threads they start.
class SyncCounter {
 public:
  SyncCounter() = default;
  ~SyncCounter() { Close(); }
  SyncCounter(const SyncCounter &) = delete;
  SyncCounter &operator=(const SyncCounter &) = delete;

  // Attaches to every thread of pid; false when the events cannot be had (not permitted, no
  // tracepoints), and Stop then gives -1.
  bool Start(pid_t pid) {
    Close();
    const long fsync = TracepointId("sys_enter_fsync");
    const long fdatasync = TracepointId("sys_enter_fdatasync");
    DIR *tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    bool ok = fsync >= 0 && fdatasync >= 0 && tasks != nullptr;
    while (ok) {
      const dirent *e = readdir(tasks);
      if (e == nullptr) break;
      if (e->d_name[0] == '.') continue;
      const pid_t tid = static_cast<pid_t>(std::atol(e->d_name));
      for (const long id : {fsync, fdatasync}) {
        perf_event_attr attr = {};
        attr.type = PERF_TYPE_TRACEPOINT;
        attr.size = sizeof attr;
        attr.config = static_cast<uint64_t>(id);
        attr.inherit = 1;
        const long fd = syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC);
        // A thread that ended since the directory was read has nothing left to count.
        if (fd < 0 && errno != ESRCH) ok = false;
        if (fd >= 0) fds_.push_back(static_cast<int>(fd));
      }
    }
    if (tasks != nullptr) closedir(tasks);
    if (!ok || fds_.empty()) Close();
    return !fds_.empty();
  }
  // The syncs counted since Start; -1 when none could be counted.
  long Stop() {
    if (fds_.empty()) return -1;
    long n = 0;
    for (const int fd : fds_) {
      uint64_t count = 0;
      if (read(fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count))
        n += static_cast<long>(count);
    }
    Close();
    return n;
  }

 private:
  // The id of a syscalls tracepoint, -1 when there is none to be read.
  static long TracepointId(const char *name) {
    for (const char *root : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
      std::ifstream in(std::string(root) + "/events/syscalls/" + name + "/id");
      long id = -1;
      if (in >> id) return id;
    }
    return -1;
  }
  void Close() {
    for (const int fd : fds_) close(fd);
    fds_.clear();
  }

  std::vector<int> fds_;
};

// v per message (0 when there were none).
inline double per_message(double v, long messages) {
  return messages > 0 ? v / static_cast<double>(messages) : 0;
}

// The cost of one phase of a process per message it carried.
class Cost {
 public:
  // Samples pid now; count_syncs attaches a SyncCounter as well.
  void Begin(pid_t pid, bool count_syncs = true) {
    pid_ = pid;
    if (count_syncs) syncs_.Start(pid);
    begin_ = proc_sample(pid);
  }
  void End() {
    end_ = proc_sample(pid_);
    sync_count_ = syncs_.Stop();
  }
  // Per message of the phase (0 when none).
  double CpuUs(long messages) const {
    return per_message(end_.cpu_s - begin_.cpu_s, messages) * 1e6;
  }
  double Switches(long messages) const {
    return per_message(static_cast<double>(end_.switches - begin_.switches), messages);
  }
  // Messages per sync: -1 when the syncs were not counted, 0 when there were none.
  double EntriesPerSync(long messages) const {
    if (sync_count_ < 0) return -1;
    return sync_count_ > 0 ? static_cast<double>(messages) / static_cast<double>(sync_count_) : 0;
  }
  long syncs() const { return sync_count_; }

 private:
  pid_t pid_ = -1;
  ProcSample begin_, end_;
  SyncCounter syncs_;
  long sync_count_ = -1;
};

}  // namespace benchproc

#endif  // KIV_BENCH_BENCH_PROC_H
