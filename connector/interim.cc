// INTERIM stand-ins for the parts of the connector framework that later work builds: the
// connection state machine, the notifiers' messages, and the queue order and merge records.
// They have the final interfaces and the least behaviour that lets the framework's objects be
// built and tested:
//   - a state machine that only records the events posted to it (under its own lock), so tests can
//     read what a caller posted;
//   - notifier lists that hold and free their rules, and a state-change notice that is only
//     counted (per instance, under one module lock);
//   - queue entries that all compare equal (insertion order) and merge records freed whole.
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "connector/connector.h"
#include "connector/csm.h"
#include "connector/logdata.h"
#include "connector/notifiertype.h"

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

// ---- notifiers ----

void notifier_free(void *item) {
  notifier_t *n = static_cast<notifier_t *>(item);
  if (n == nullptr) return;
  mutex_destroy(&n->lock);
  vbuf_freeptr(&n->connector);
  vbuf_freeptr(&n->destaddr);
  ozm_oh_destroy(&n->oh);
  free(n);
}

void notifiers_init(notifiers_t *notifiers) {
  if (notifiers == nullptr) return;
  for (pbuf_t &list : notifiers->lists) pbuf_init(&list, 0, 0, notifier_free);
}

void notifiers_clear(notifiers_t *notifiers) {
  if (notifiers == nullptr) return;
  for (pbuf_t &list : notifiers->lists) pbuf_clear(&list);
}

void notifiers_destroy(notifiers_t *notifiers) {
  if (notifiers == nullptr) return;
  for (pbuf_t &list : notifiers->lists) pbuf_destroy(&list);
}

namespace {
std::mutex notice_lock;  // guards notices
struct notice_s {
  connectorchild_t *cc;
  int state;
};
std::vector<notice_s> notices;
std::atomic<notify_state_change_observer_t> notice_observer{nullptr};
}  // namespace

void notify_state_change_set_observer(notify_state_change_observer_t fn) {
  notice_observer.store(fn);
}

void notify_state_change(connectorchild_t *cc, int new_state) {
  if (notify_state_change_observer_t observe = notice_observer.load()) observe(cc, new_state);
  std::lock_guard<std::mutex> hold(notice_lock);
  notices.push_back({cc, new_state});
}

int notify_state_change_count(connectorchild_t *cc, int *last_state) {
  std::lock_guard<std::mutex> hold(notice_lock);
  int n = 0;
  for (const notice_s &notice : notices) {
    if (notice.cc != cc) continue;
    n++;
    if (last_state != nullptr) *last_state = notice.state;
  }
  return n;
}

void notify_state_change_forget(connectorchild_t *cc) {
  std::lock_guard<std::mutex> hold(notice_lock);
  std::erase_if(notices, [cc](const notice_s &notice) { return notice.cc == cc; });
}

// ---- queue order and merge records ----

#include "connector/connector_int.h"

// Until the queue module lands every entry compares equal, which keeps insertion order.
int connector_queue_compare(void * /*item*/, const void * /*arg*/) { return 0; }

void connector_mergerecord_free(void *record) { free(record); }
