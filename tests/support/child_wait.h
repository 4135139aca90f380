// Test helper: waiting, bounded, for a child process that a test started.
#ifndef KIV_TESTS_SUPPORT_CHILD_WAIT_H
#define KIV_TESTS_SUPPORT_CHILD_WAIT_H

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

// Wait at most secs for the child; kill it when it does not end. Its exit status, or -1 when it
// was killed or did not exit normally.
inline int child_wait(pid_t pid, int secs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#endif  // KIV_TESTS_SUPPORT_CHILD_WAIT_H
