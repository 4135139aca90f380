// The gateway-wide queue limit that drivers test before they accept a submit: MAXTOTALQUEUESIZE
// refuses, MAXTOTALQUEUESIZE_SOFT slows the accepting thread down by 100 ms.
//
// Counting every queue of every connector is expensive, so the total is cached with the monotonic
// second it was counted at and counted again at most once a second; between recounts all threads
// share the cached value. The cache lock guards the total and its second, and is held only to
// compare and refresh them (never across the pause). The limits are atomics set by each
// configuration run.
#include <atomic>
#include <mutex>

#include "base/thread/deadline.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/receive/route.h"
#include "connector/receive/seams.h"

namespace {

std::atomic<int> max_total{-1};
std::atomic<int> soft_total{-1};

std::mutex cache_lock;
bool cache_valid = false;  // guarded by cache_lock
time_t cache_second = 0;   // guarded by cache_lock
int cache_total = 0;       // guarded by cache_lock

void sleep_100ms() { xpause(100); }
std::atomic<void (*)(void)> pause_func{sleep_100ms};

int cached_total(time_t now) {
  std::lock_guard<std::mutex> hold(cache_lock);
  if (!cache_valid || cache_second != now) {
    cache_total = connectors_totalqueuesize(now);
    cache_second = now;
    cache_valid = true;
  }
  return cache_total;
}

}  // namespace

void connector_totalqueuesize_setlimits(int max, int soft) {
  max_total.store(max, std::memory_order_relaxed);
  soft_total.store(soft, std::memory_order_relaxed);
}

void connector_totalqueuesize_init(void) {
  std::lock_guard<std::mutex> hold(cache_lock);
  cache_valid = false;
  cache_total = 0;
}

void connector_totalqueuesize_clear(void) { connector_totalqueuesize_init(); }

void connector_set_totalqueuesize_pause(void (*pause)(void)) {
  pause_func.store(pause != nullptr ? pause : sleep_100ms);
}

bool connectors_totalqueuesizeexceeded(connector_t *connector, connectorthread_t *ct) {
  const int max = max_total.load(std::memory_order_relaxed);
  const int soft = soft_total.load(std::memory_order_relaxed);
  if (max <= 0 && soft <= 0) return false;
  if (ct != nullptr && ct->cc != nullptr && connector == nullptr) connector = ct->cc->connector;

  int flags;
  time_t now;
  if (ct != nullptr) {
    flags = ct->connector_flags[CONNECTOR_FLAGS_WORD0];
    now = ct->now.monotonic.tv_sec;
  } else {
    flags = connector != nullptr ? connector_getflags(connector, CONNECTOR_FLAGS_WORD0) : 0;
    now = get_timing_secs(nullptr);
  }
  connectorchild_t *cc = ct != nullptr && ct->cc != nullptr ? ct->cc
                         : connector != nullptr            ? connector->dummychild
                                                           : nullptr;
  const char *name = cc != nullptr && cc->nameno != nullptr ? cc->nameno
                     : connector != nullptr                 ? connector->name
                                                            : "";
  if (flags & CONNECTOR_FLAG_IGNOREMAXTOTALQUEUESIZE) {
    cc_log(cc, XLOG_DEBUG2, "%s: %s ignored\n", "connectors_totalqueuesizeexceeded", name);
    return false;
  }

  const int total = cached_total(now);
  if (max > 0 && total > max) return true;
  if (soft > 0 && total > soft) {
    cc_log(cc, XLOG_DEBUG, "%s: %s Total size %d, sleeping 0.1 second\n",
           "connectors_totalqueuesizeexceeded", name, total);
    pause_func.load()();
  }
  return false;
}
