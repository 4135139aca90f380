// The re-route of a whole queue, when a connector is forced closed, fails too often or goes away
// in a reload: every waiting entry moves to the failover target (remembering the failed connector
// as a preferred route, so it moves back once that works again), or is routed again on behalf of
// the connector it came in on, or becomes an orphan.
//
// `last_reroute` (monotonic seconds, 0 = never) is guarded by the connector's reroutelock, taken
// alone: a second re-route within 4 seconds of the last does nothing. The lists are emptied under
// queuelock and their own locks, and the entries queued after the locks are released, so the
// target may be the connector itself.
#include "base/thread/deadline.h"
#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/connector_int.h"
#include "connector/core/core.h"
#include "connector/queue/queue.h"
#include "connector/queue/queueops_int.h"
#include "connector/receive/route.h"
#include "message/option/qeops.h"
#include "services/orphans.h"

namespace {

constexpr time_t kRerouteGuardSecs = 4;

typedef struct reroute_arg_s {
  int orphan_unknown;  // carried, not read
  connector_t *origConnector;
  connector_t *failoverConnector;
  pbuf_t *to_reroute;
} reroute_arg_t;

int take_all(void *, void *) { return 1; }

// Notes this re-route; false when the last one was kRerouteGuardSecs ago or less.
bool reroute_due(connector_t *connector) {
  connectorchild_t *dummy = connector->dummychild;
  const time_t now = get_timing_secs(nullptr);
  mutex_lock(connector->reroutelock);
  cc_log(dummy, XLOG_DEBUG2, "%s: %s reroutelock locked\n", "connector_reroute_queue",
         connector->name);
  const bool due =
      connector->last_reroute == 0 || now - connector->last_reroute > kRerouteGuardSecs;
  if (due) connector->last_reroute = now;
  cc_log(dummy, XLOG_DEBUG2, "%s: %s reroutelock unlock\n", "connector_reroute_queue",
         connector->name);
  mutex_unlock(connector->reroutelock);
  return due;
}

void connector_reroute_qe(reroute_arg_t *arg, QE *qe) {
  connector_t *from = arg->origConnector;
  connector_t *failover = arg->failoverConnector;
  connectorchild_t *dummy = from->dummychild;
  cc_log(dummy, XLOG_DEBUG, "%s: reroute qe %s at %p with failover connector `%s'\n",
         "connector_reroute_qe", qe_id_s(qe), static_cast<void *>(qe),
         failover != nullptr ? failover->name : "none");
  connector_t *target = failover;
  if (failover != nullptr && failover != from) {
    cc_log(dummy, XLOG_DEBUG, "%s: moving message on failed connector %s to %s\n",
           "connector_reroute_qe", from->name, failover->name);
    qe_more_t *more = qe_more(qe);
    if (more != nullptr && pbuf_find(&more->preferredroute, pbuf_cmp_pointer, from) == nullptr)
      pbuf_append(&more->preferredroute, from);
  } else if (failover == nullptr) {
    const slice_t in = qe_text_slice(&qe->connector);
    connector_t *received = connector_get_by_name_and_len(static_cast<int>(in.len), in.ptr, 0);
    target = connector_route2(received, qe, 1);
  }
  if (target != nullptr)
    connector_add_to_user(target, qe, connector_persistfiles(), 0);
  else
    orphan_add(qe, 1);
}

}  // namespace

void connector_reroute_queue(connector_t *connector, int orphan_unknown) {
  if (connector == nullptr) return;
  static const char *const fn = "connector_reroute_queue";
  connectorchild_t *dummy = connector->dummychild;
  cc_log(dummy, XLOG_DEBUG, "%s: %s enter\n", fn, connector->name);
  if (!reroute_due(connector)) {
    cc_log(dummy, XLOG_DEBUG, "%s: %s leave early, we've recently rerouted\n", fn, connector->name);
    return;
  }
  pbuf_t to_reroute;
  pbuf_init(&to_reroute, 0, 0, PBUF_NOFREE);
  reroute_arg_t arg = {orphan_unknown, connector, connector_failover_target(connector),
                       &to_reroute};
  mutex_lock(connector->queuelock);
  for (list_t *list : connector_queue_lists_locked(connector)) {
    const int size = list_size(list);
    if (size == 0) continue;
    cc_log(dummy, XLOG_DEBUG2, "%s: enter list at %p, size %d\n", fn, static_cast<void *>(list),
           size);
    list_extract_to_pbuf(list, take_all, nullptr, &to_reroute);
    cc_log(dummy, XLOG_DEBUG2,
           "%s: unlock queue at %p, extracting messages to reroute at %p (size %d)\n", fn,
           static_cast<void *>(list), static_cast<void *>(&to_reroute), pbuf_size(&to_reroute));
  }
  mutex_unlock(connector->queuelock);
  for (int i = 0; i < pbuf_size(&to_reroute); i++)
    connector_reroute_qe(&arg, static_cast<QE *>(pbuf_getat(&to_reroute, i)));
  pbuf_destroy(&to_reroute);
  cc_log(dummy, XLOG_DEBUG, "%s: %s leave\n", fn, connector->name);
}
