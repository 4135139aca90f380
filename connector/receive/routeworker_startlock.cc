// The daemon's start lock as the connector framework sees it: held by the daemon during start-up,
// taken and released once by every framework thread before it begins its work, so that no
// message moves before the stores and queues are ready.
//
// The pointer is set once by the daemon before any framework thread starts (atomic, so a thread
// started later reads it without a lock); the lock itself is the daemon's.
#include <atomic>

#include "base/mutex.h"
#include "connector/connector.h"
#include "connector/receive/receive.h"

namespace {

std::atomic<mutex_t *> startlock{nullptr};

}  // namespace

void connector_set_startlock(mutex_t *lock) { startlock.store(lock); }

void connector_wait_startlock(void) {
  mutex_t *lock = startlock.load();
  if (lock == nullptr) return;
  mutex_lock(lock);
  mutex_unlock(lock);
}
