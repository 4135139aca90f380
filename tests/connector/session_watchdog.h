// Test support for whole sessions: a watchdog that ends a hung test at once, naming what hung.
//
// Its thread waits on a condition variable until the watchdog is disarmed (destroyed) or its time
// runs out. The mutex guards done_; what_ is set before the thread starts and never changes.
#ifndef KIV_TESTS_CONNECTOR_SESSION_WATCHDOG_H
#define KIV_TESTS_CONNECTOR_SESSION_WATCHDOG_H

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace session {

// Ends the program with a message naming what hung when it is not disarmed within its time: a
// test that hangs fails at once and says where, instead of running into ctest's limit.
class Watchdog {
 public:
  Watchdog(const std::string &what, int timeout_ms) : what_(what) {
    thread_ = std::thread([this, timeout_ms] {
      std::unique_lock<std::mutex> lock(mu_);
      if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return done_; })) {
        fprintf(stderr, "watchdog: %s did not finish within %d ms\n", what_.c_str(), timeout_ms);
        fflush(stderr);
        abort();
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> g(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog &) = delete;
  Watchdog &operator=(const Watchdog &) = delete;

 private:
  std::string what_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace session

#endif  // KIV_TESTS_CONNECTOR_SESSION_WATCHDOG_H
