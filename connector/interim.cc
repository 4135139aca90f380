// INTERIM stand-ins for the parts of the connector framework that later work builds: the
// connection state machine and the queue order and merge records.
// They have the final interfaces and the least behaviour that lets the framework's objects be
// built and tested:
//   - a state machine that only records the events posted to it (under its own lock), so tests can
//     read what a caller posted;
//   - queue entries that all compare equal (insertion order) and merge records freed whole.
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "connector/connector.h"
#include "connector/csm.h"
#include "connector/logdata.h"

struct csm_s {
  std::mutex lock;          // guards events
  std::vector<int> events;  // posted events, oldest first
  zrtcond_t *cond;          // not owned
};

csm_t *csm_create(zrtcond_t *cond) {
  csm_t *csm = new csm_t;
  csm->cond = cond;
  return csm;
}

void csm_free(csm_t *csm) { delete csm; }

namespace {
std::atomic<csm_post_observer_t> post_observer{nullptr};
}  // namespace

void csm_set_post_observer(csm_post_observer_t fn) { post_observer.store(fn); }

int csm_handle_event(csm_t *csm, int event, int * /*arg*/) {
  if (csm == nullptr) return 0;
  if (csm_post_observer_t observe = post_observer.load()) observe(event);
  std::lock_guard<std::mutex> hold(csm->lock);
  csm->events.push_back(event);
  return 1;
}

const char *csm_event_name(int event) {
  static const char *const names[] = {
      "NONE",           "ENTRY_IN_QUEUE",     "CONNECTED",          "GOT_BIND_REQUEST",
      "GOT_BIND_RESPONSE", "BIND_RESPONSE_SENT", "GOT_MSG_RESPONSE", "TIMEOUT_ETC",
      "GOT_UNBIND_REQUEST", "GOT_UNBIND_RESPONSE", "READ_FATAL",     "GOT_FAILED_RESPONSE",
      "BIND",           "UNBIND",             "UNBIND_SENT",        "OK_TO_CONNECT",
      "SLAVE_IS_BOUND", "ALL_PROXIES_GONE",   "DATA_TO_SEND",       "WINDOW_IS_FULL",
      "TERMINATE",      "CAN_RECEIVE"};
  if (event < 0 || event >= (int)(sizeof names / sizeof names[0])) return "unknown";
  return names[event];
}

int csm_posted_count(csm_t *csm) {
  if (csm == nullptr) return 0;
  std::lock_guard<std::mutex> hold(csm->lock);
  return (int)csm->events.size();
}

int csm_posted_event(csm_t *csm, int n) {
  if (csm == nullptr) return -1;
  std::lock_guard<std::mutex> hold(csm->lock);
  if (n < 0 || n >= (int)csm->events.size()) return -1;
  return csm->events[(size_t)n];
}

// ---- queue order and merge records ----

#include "connector/connector_int.h"

// Until the queue module lands every entry compares equal, which keeps insertion order.

void connector_mergerecord_free(void *record) { free(record); }
