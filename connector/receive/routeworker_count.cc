// The route workers running for each instance: a worker is counted from before its thread is
// made until its body has returned, so the instance thread can wait for its workers before it
// retires the instance (an instance on deathrow may be freed at any time after that).
//
// The counts are kept here, by instance, under one mutex; the condition is signalled when a
// count drops. A worker's body touches its instance for the last time before it is uncounted.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "base/log.h"
#include "base/thread/threadtype.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/receive/receive.h"

namespace {

constexpr auto kOverrunLog = std::chrono::seconds(10);

std::mutex running_mu;
std::condition_variable running_cv;
std::unordered_map<const connectorchild_t *, int> running;  // guarded by running_mu

void uncount(const connectorchild_t *cc) {
  {
    std::lock_guard<std::mutex> lock(running_mu);
    auto it = running.find(cc);
    if (it != running.end() && --it->second <= 0) running.erase(it);
  }
  running_cv.notify_all();
}

int counted_body(void *arg, void *thread) {
  int rc = connector_routeworker(arg, thread);
  uncount(static_cast<const connectorchild_t *>(arg));
  return rc;
}

}  // namespace

int connector_start_routeworker(connectorchild_t *cc) {
  if (cc == nullptr) return -1;
  {
    std::lock_guard<std::mutex> lock(running_mu);
    ++running[cc];
  }
  if (zrtthread_create(counted_body, cc) == 0) return 0;
  uncount(cc);
  return -1;
}

void connector_wait_routeworkers(connectorchild_t *cc) {
  if (cc == nullptr) return;
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(running_mu);
  for (;;) {
    auto it = running.find(cc);
    if (it == running.end()) return;
    if (running_cv.wait_for(lock, kOverrunLog) == std::cv_status::timeout) {
      it = running.find(cc);
      if (it == running.end()) return;
      const int n = it->second;
      const long secs = static_cast<long>(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
              .count());
      lock.unlock();  // a worker that ends meanwhile is seen at the next look
      cc_log(cc, XLOG_INFO, "%s: %s still waiting for %d route worker(s) after %ld seconds\n",
             "connector_wait_routeworkers", cc->nameno, n, secs);
      lock.lock();
    }
  }
}
