// An instance's operations in flight (pending messages, pending replies, sent operations, each
// list under its own lock): how many a list holds, and whether an entry still has PDUs among
// them. Such an entry belongs to those operations (their answers finish it, or the flush of the
// instance's operations puts it back), so whoever stops holding it must leave it alone.
#ifndef KIV_CONNECTOR_INFLIGHT_H
#define KIV_CONNECTOR_INFLIGHT_H

#include "base/mutex.h"
#include "base/pbuf.h"
#include "connector/connector.h"
#include "message/queuetype.h"

// Return how many operations the list holds, read under its lock (taken alone).
static inline int cc_oplist_size(mutex_t *lock, const pbuf_t *list) {
  mutex_lock(lock);
  const int n = pbuf_size(list);
  mutex_unlock(lock);
  return n;
}

// Return whether one of cc's pending messages, pending replies or sent operations carries a PDU
// of qe. Each list is looked at under its own lock, taken alone; the caller holds none of them.
bool cc_qe_in_flight(connectorchild_t *cc, const QE *qe);

#endif
