// The expiry pass of the main loop: every entry whose validity period has run out leaves its
// connector's queue with status EXPIRED.
//
// A connector's `expire_at` (under expire_at_lock) is the earliest expiry second among its queued
// entries: a pass skips the connector until that second has come, and when no entry has an expiry
// time it stays at the largest second, so the connector is skipped until an insertion lowers it.
// The lists are scanned under queuelock, each with its own lock; the expired entries are ended
// after the locks are released.
#include <limits>
#include <string>

#include "base/thread/deadline.h"
#include "base/log.h"
#include "base/log/profiling.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/queue/queue.h"
#include "connector/queue/queueops_int.h"
#include "connector/receive/seams.h"
#include "message/option/qeops.h"

namespace {

constexpr time_t kNever = std::numeric_limits<time_t>::max();

typedef struct expire_info_s {
  time_t now;
  time_t next;     // earliest expiry among the entries that stay
  pbuf_t *result;  // expired entries (not freed by the buffer)
  connector_t *connector;
} expire_info_t;

// Takes an entry whose expiry second lies before now; notes the earliest of the others.
int take_expired(void *item, void *arg) {
  auto *info = static_cast<expire_info_t *>(arg);
  const time_t at = qe_expire_at(static_cast<const QE *>(item));
  if (at == 0) return 0;
  if (at < info->now) return 1;
  if (at < info->next) info->next = at;
  return 0;
}

void connector_doexpire(connectorchild_t *dummy, QE *qe) {
  cc_log(dummy, XLOG_DEBUG2, "%s: %s id %s\n", "connector_doexpire", qops_ccname(dummy),
         qe_id_s(qe));
  connector_terminateqe(dummy, qe, CONNECTOR_EVENT_EXPIRE, 0, OZM_STATUS_EXPIRED, 0);
}

// One connector's part of the pass; the number of entries expired.
int expire_connector(connector_t *connector, time_t now) {
  // Insertions during the scan lower expire_at from the largest second, so none is missed.
  mutex_lock(connector->expire_at_lock);
  const bool due = now >= connector->expire_at;
  if (due) connector->expire_at = kNever;
  mutex_unlock(connector->expire_at_lock);
  if (!due) return 0;

  pbuf_t result;
  pbuf_init(&result, 0, 0, PBUF_NOFREE);
  expire_info_t info = {now, kNever, &result, connector};
  mutex_lock(connector->queuelock);
  for (list_t *list : connector_queue_lists_locked(connector))
    list_extract_to_pbuf(list, take_expired, &info, &result);
  mutex_unlock(connector->queuelock);
  mutex_lock(connector->expire_at_lock);
  if (info.next < connector->expire_at) connector->expire_at = info.next;
  mutex_unlock(connector->expire_at_lock);

  const int n = pbuf_size(&result);
  if (n > 0) {
    connectorchild_t *dummy = connector_getdummychild(connector);
    cc_log(dummy, XLOG_DEBUG, "%s: %s found %d expired messages\n", "connector_checkexpire",
           connector->name, n);
    for (int i = 0; i < n; i++)
      connector_doexpire(dummy, static_cast<QE *>(pbuf_getat(&result, i)));
  }
  pbuf_destroy(&result);
  return n;
}

}  // namespace

void connector_checkexpire(void) {
  xlog(XLOG_DEBUG2, "%s: enter\n", "connector_checkexpire");
  profiling_t probe;
  profiling_init(&probe);
  profiling_start(&probe);
  const time_t now = xgetsecs2("connector_checkexpire");
  int total = 0;
  for (int i = 0; connectors != nullptr && i < pbuf_size(connectors); i++) {
    auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
    if (c == nullptr || connector_is_removed(c)) continue;
    total += expire_connector(c, now);
  }
  if (profiling_enabled && total > 0) {
    std::string what =
        "expiring " + std::to_string(total) + (total == 1 ? " message" : " messages");
    vbuf_t text;
    vbuf_init0(&text);
    vbuf_append2(&text, what.data(), static_cast<int>(what.size()));
    profiling_complete(&probe, &text);
    vbuf_freeptr(&text);
  }
  profiling_release(&probe);
}
