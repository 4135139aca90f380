// Test helper: time passed on the steady clock, and waiting (bounded) for a condition that other
// threads make true.
#ifndef KIV_TESTS_SUPPORT_WAITING_H
#define KIV_TESTS_SUPPORT_WAITING_H

#include <chrono>
#include <functional>
#include <thread>

namespace testwait {

using Clock = std::chrono::steady_clock;

// Milliseconds from start until now.
inline long MsecsSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Poll cond every 10 ms until it holds or timeout_ms passed; whether it held.
inline bool WaitUntil(const std::function<bool()> &cond, int timeout_ms) {
  const Clock::time_point start = Clock::now();
  for (;;) {
    if (cond()) return true;
    if (MsecsSince(start) > timeout_ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace testwait

#endif  // KIV_TESTS_SUPPORT_WAITING_H
