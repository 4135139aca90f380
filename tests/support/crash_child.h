// Test support: a child process that does some work, reports its progress to the parent through a
// pipe, and is killed with SIGKILL at a point the test picks, with no clean shutdown, so that a
// test can check what a crash leaves on disk. What the child wrote before it died stays readable
// after the kill.
#ifndef KIV_TESTS_SUPPORT_CRASH_CHILD_H
#define KIV_TESTS_SUPPORT_CRASH_CHILD_H

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string>

#include <gtest/gtest.h>

class CrashChild {
 public:
  CrashChild() = default;
  CrashChild(const CrashChild &) = delete;
  CrashChild &operator=(const CrashChild &) = delete;
  ~CrashChild() {
    kill();
    if (fd_ >= 0) close(fd_);
  }

  // Forks a child that runs body with the write end of the pipe. The child never returns to the
  // test: it ends by _exit (a failure code of the test's choosing) or by the kill; should body
  // return, the child exits with 0. False when the pipe or the fork fails.
  bool start(const std::function<void(int report_fd)> &body) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) {
      close(fds[0]);
      close(fds[1]);
      return false;
    }
    if (pid_ == 0) {
      close(fds[0]);
      body(fds[1]);
      _exit(0);
    }
    close(fds[1]);
    fd_ = fds[0];
    return true;
  }

  // The parent's read end, for polling.
  int fd() const { return fd_; }

  // Reads one report; false at the end of the pipe (once the child is gone and all is read).
  template <class T>
  bool read_report(T *out) {
    return fd_ >= 0 && read(fd_, out, sizeof *out) == static_cast<ssize_t>(sizeof *out);
  }

  // SIGKILLs the child and reaps it. Returns its wait status (0 when no child runs).
  int kill() {
    if (pid_ <= 0) return 0;
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

// For the child: writes one report; false when the parent is gone.
template <class T>
bool crash_child_report(int report_fd, const T &value) {
  return write(report_fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
}

// The random source of the kill points: seeded afresh each run, with the seed in every failure
// message of the scope it lives in, so that a failing run can be repeated.
class KillPointRandom {
 public:
  KillPointRandom() : KillPointRandom(std::random_device{}()) {}
  explicit KillPointRandom(unsigned seed)
      : trace_(__FILE__, __LINE__, "seed " + std::to_string(seed)), rng_(seed) {}
  unsigned operator()() { return static_cast<unsigned>(rng_()); }

 private:
  ::testing::ScopedTrace trace_;
  std::mt19937 rng_;
};

#endif  // KIV_TESTS_SUPPORT_CRASH_CHILD_H
