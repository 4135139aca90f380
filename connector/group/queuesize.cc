// Queue sizes of a connector and the limits that steer target choice (MAXQUEUESIZE and the soft
// MAXQUEUESIZE_SOFT).
//
// The lists in `queues` are counted under `queuelock`; the queue service's count is cached in
// `queue_size` with its next recount second `recount_at`, both under `queuesizelock`, so the
// service is asked at most once a second per connector. The soft limit never sleeps here: its
// callers may hold a group or route lock, and a pause under it would stall every thread routing
// through it. They get CONNECTOR_QUEUE_SLOW_DOWN and pause once their lock is released.
#include <atomic>

#include "base/thread/deadline.h"
#include "base/list.h"
#include "base/log.h"
#include "base/tree.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/group/group.h"
#include "message/store/qe-db.h"

namespace {

std::atomic<void (*)(void)> pause_hook{nullptr};

void add_list_size(void *item, void *arg) {
  *static_cast<int *>(arg) += list_size(static_cast<list_t *>(item));
}

}  // namespace

int connector_queuesize(connector_t *connector, time_t now, int plus_db_size) {
  if (connector == nullptr) return 0;
  int internal = 0;
  mutex_lock(connector->queuelock);
  tree_foreach(connector->queues, add_list_size, &internal);
  mutex_unlock(connector->queuelock);
  if (!plus_db_size) return internal;
  mutex_lock(connector->queuesizelock);
  if (connector->recount_at < now) {
    connector->queue_size = qe_db_queuesize(connector);
    connector->recount_at = now + 1;
  }
  const int stored = connector->queue_size;
  mutex_unlock(connector->queuesizelock);
  if (stored <= 0) return internal;
  cc_log(connector->dummychild, XLOG_DEBUG2,
         "%s: %s found %d entries in the internal queues and %d in the database\n",
         "connector_queuesize", connector->name, internal, stored);
  return internal + stored;
}

int connector_maxqueuesize_reached(connector_t *connector, time_t *nowp) {
  if (connector == nullptr) return CONNECTOR_QUEUE_ROOM;
  const int max = connector->maxqueuesize;
  const int soft = connector->maxqueuesize_soft;
  if (max < 0 && soft < 0) return CONNECTOR_QUEUE_ROOM;
  time_t now = nowp != nullptr ? *nowp : 0;
  if (now == 0) {
    now = get_timing_secs(nullptr);
    if (nowp != nullptr) *nowp = now;
  }
  const int size = connector_queuesize(connector, now, 1);
  if (max >= 0 && size >= max) {
    cc_log(connector->dummychild, XLOG_DEBUG,
           "%s: %s current queue size %d >= max %d, message can't be routed here\n",
           "connector_maxqueuesize_reached", connector->name, size, max);
    return CONNECTOR_QUEUE_FULL;
  }
  if (soft >= 0 && size >= soft) {
    cc_log(connector->dummychild, XLOG_DEBUG,
           "%s: %s current queue size %d >= soft max %d, pausing\n",
           "connector_maxqueuesize_reached", connector->name, size, soft);
    return CONNECTOR_QUEUE_SLOW_DOWN;
  }
  return CONNECTOR_QUEUE_ROOM;
}

void connector_queue_pause(void) {
  void (*hook)(void) = pause_hook.load();
  if (hook != nullptr)
    hook();
  else
    xpause(100);
}

void connector_set_queue_pause(void (*pause)(void)) { pause_hook.store(pause); }
