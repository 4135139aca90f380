// The completion form of routing a received message: the same decision as connector_doroute,
// ending in the completion form of the hand-off, so the caller learns the outcome once the
// entry's synced save has completed instead of waiting for it.
//
// The route workers' road saves the message with no connector name through the group commit and
// puts it on the workers' list only in the completion, so no worker sees it before it is written.
// A refusal completes at once on the calling thread. The record of one call lives from the save
// until its completion has run.
#include <stdio.h>

#include "base/list.h"
#include "base/log.h"
#include "config/confname.h"
#include "config/dynconf3.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/receive/receive.h"
#include "connector/receive/route_int.h"
#include "connector/queue/queue.h"
#include "connector/receive/route.h"
#include "message/store/qe-db.h"
#include "message/store/qe_commit.h"
#include "message/option/qeops.h"

namespace {

constexpr int kRefuseNoId = 7;
constexpr int kRefuseNotSaved = 1;

struct WorkersCall {
  connectorchild_t *cc;
  QE *qe;
  connector_addqe_done_t done;
  void *arg;
};

void finish(connector_addqe_done_t done, void *arg, int result, const qeid_t *id) {
  if (done != nullptr) done(arg, result, id);
}

// The workers' road after the save: rc 0 puts the message on the list (its id given first: a
// worker may take and end it at once), anything else frees it.
void workers_saved(void *p, int rc) {
  WorkersCall call = *static_cast<WorkersCall *>(p);
  delete static_cast<WorkersCall *>(p);
  if (rc != 0) {
    qe_free(call.qe);
    finish(call.done, call.arg, kRefuseNotSaved, nullptr);
    return;
  }
  qeid_t id;
  id.i = qe_id_i(call.qe);
  snprintf(id.s, sizeof id.s, "%s", qe_id_s(call.qe));
  cc_log(call.cc, XLOG_DEBUG2, "%s: %s Queueing %s for routing\n", "connector_doroute",
         call.cc->nameno, id.s);
  list_insertx(call.cc->connector->unrouted, call.qe);
  finish(call.done, call.arg, 0, &id);
}

void queue_for_workers_async(connectorchild_t *cc, QE *qe, connector_addqe_done_t done,
                             void *arg) {
  if (qe_db_getid(qe) != 0) {
    qe_free(qe);
    finish(done, arg, kRefuseNoId, nullptr);
    return;
  }
  auto *call = new WorkersCall{cc, qe, done, arg};
  if (dynconf3_get_long_value(nullptr, CONF_PERSISTFILES, 1) == 0) {
    workers_saved(call, 0);
    return;
  }
  qe_db_save_async_keyed(nullptr, qe, cc, workers_saved, call);
}

}  // namespace

void connector_doroute_async(connectorchild_t *cc, QE *qe, int eventlogflags,
                             connector_addqe_done_t done, void *arg) {
  if (qe == nullptr) {
    finish(done, arg, 0, nullptr);
    return;
  }
  if (connector_route_to_workers(cc)) {
    queue_for_workers_async(cc, qe, done, arg);
    return;
  }
  connector_t *target = nullptr;
  const int refused = connector_route_decide(cc, qe, &target);
  if (refused != CONNECTOR_ROUTE_GO_ON) {
    finish(done, arg, refused, nullptr);
    return;
  }
  connector_routeto_async(cc, qe, eventlogflags, target, done, arg);
}

void connector_routeto_async(connectorchild_t *cc, QE *qe, int eventlogflags, connector_t *target,
                             connector_addqe_done_t done, void *arg) {
  if (qe == nullptr) {
    finish(done, arg, 0, nullptr);
    return;
  }
  target = connector_follow_redirect(cc, target, qe);
  connector_addqe_and_log_async(cc, target, qe, eventlogflags, done, arg);
}
