// Giving back an instance's in-flight entries when its session ends or its proxy pairing changes:
// operations not yet written and operations written but unanswered are dropped, and their entries
// go back into the queue. An entry with a refused or unanswered PDU counts as a failed attempt
// (retried); an entry whose PDUs were only waiting for the writer goes back unchanged. Proxied
// traffic is not kept.
//
// Runs on the instance's own thread or the thread tearing the session down. The pending lists are
// walked through cc_foreach_pending; the sent list is taken out whole under opssent_lock and
// worked on after the lock is released, so no lock is held while entries are re-queued.
// Each entry is handled once, however many of its PDUs were in flight. A joined message goes back
// (or is dropped) as its parts; connector_addqe_parts re-queues that way for the outbound throttle
// too.
#include <initializer_list>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "base/pbuf.h"
#include "connector/core/ccname.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/receive/msgbody.h"
#include "connector/send/qepdu.h"
#include "connector/queue/queue.h"
#include "connector/queue/select.h"
#include "connector/receive/route.h"
#include "connector/receive/seams.h"
#include "message/ozm.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "services/proxy.h"

namespace {

constexpr const char *kFunc = "connector_ccops_flush";

// The entries found in flight; each list holds an entry once and frees nothing. `dropped` holds
// the proxied entries, freed once the sent list no longer refers to them.
struct cc_delete_pending_t {
  connectorchild_t *cc;
  bool proxied_session;
  pbuf_t busyones;  // only waiting to be written: back unchanged
  pbuf_t failed;    // a refused or an unanswered PDU: retried
  pbuf_t dropped;   // proxied: released and freed
};

bool holds(const pbuf_t *list, const QE *qe) {
  return pbuf_find(list, pbuf_cmp_pointer, qe) != nullptr;
}

// Match function over the pending lists: every operation is taken and freed with its PDU; its
// entry is sorted into the context's lists.
int cc_delete_pending_qe(connectorchild_t *cc, oppending_t *op, void *arg) {
  auto *ctx = static_cast<cc_delete_pending_t *>(arg);
  QE *qe = op->qepdu != nullptr ? op->qepdu->qe : nullptr;
  cc_log(cc, XLOG_DEBUG2, "%s: %s kill oppending for operation %ld trn %d qepdu at %p\n", kFunc,
         connector_ccname(cc), static_cast<long>(op->operation), op->trn,
         static_cast<void *>(op->qepdu));
  oppending_free(op);
  if (qe == nullptr || holds(&ctx->dropped, qe)) return 1;
  if (ctx->proxied_session || (qe->flags & QE_FLAG_PROXY_PARTNER) != 0) {
    pbuf_remove2(&ctx->busyones, qe, PBUF_NOFREE);
    pbuf_remove2(&ctx->failed, qe, PBUF_NOFREE);
    pbuf_append(&ctx->dropped, qe);
    return 1;
  }
  if (holds(&ctx->busyones, qe) || holds(&ctx->failed, qe)) return 1;
  cc_log(cc, XLOG_DEBUG2, "%s: %s restore qe %s npdus %d acked %d nacked %d\n", kFunc,
         connector_ccname(cc), qe_id_s(qe), qe_int_get(&qe->npdus, 0), qe->npdusacked,
         qe->npdusnaked);
  connector_clearcurrent(cc, qe);
  pbuf_append(qe->npdusnaked > 0 ? &ctx->failed : &ctx->busyones, qe);
  return 1;
}

// The sent list, emptied under its lock.
std::vector<opsent_t *> take_sent(connectorchild_t *cc) {
  std::vector<opsent_t *> sent;
  cc_log(cc, XLOG_DEBUG2, "%s: %s waiting for the opssent_lock at %p\n", kFunc,
         connector_ccname(cc), static_cast<void *>(&cc->opssent_lock));
  mutex_lock(&cc->opssent_lock);
  for (int i = 0; i < pbuf_size(&cc->opssent); i++) {
    auto *op = static_cast<opsent_t *>(pbuf_getat(&cc->opssent, i));
    if (op != nullptr) sent.push_back(op);
  }
  pbuf_clear(&cc->opssent);  // the list frees nothing (PBUF_NOFREE)
  mutex_unlock(&cc->opssent_lock);
  return sent;
}

// An unanswered PDU makes its entry a failed attempt, retried after RETRYTIME.
void drop_sent(cc_delete_pending_t *ctx, const std::vector<opsent_t *> &sent) {
  connectorchild_t *cc = ctx->cc;
  connector_t *connector = cc->connector;
  for (opsent_t *op : sent) {
    QE *qe = op->qepdu != nullptr ? op->qepdu->qe : nullptr;
    if (op->qepdu != nullptr) {
      cc->holddelay.tv_sec = connector != nullptr ? connector->retrytime : 0;
      cc->holddelay.tv_usec = 0;
      if (qe != nullptr && !holds(&ctx->dropped, qe)) {
        pbuf_remove2(&ctx->busyones, qe, PBUF_NOFREE);
        if (!holds(&ctx->failed, qe)) {
          connector_clearcurrent(cc, qe);
          pbuf_append(&ctx->failed, qe);
        }
      }
    }
    if (connector != nullptr && connector->func_clear_trn != nullptr)
      connector->func_clear_trn(cc, op->trn);
    opsent_free(op);
  }
}

// Proxied traffic is not kept: a joined message goes with its parts.
void drop_entry(connectorchild_t *cc, QE *qe) {
  pbuf_t parts;
  pbuf_init(&parts, 4, 4, PBUF_NOFREE);
  if (connector_split_joined(qe, &parts) == 0) pbuf_append(&parts, qe);
  for (int i = 0; i < pbuf_size(&parts); i++) {
    QE *one = static_cast<QE *>(pbuf_getat(&parts, i));
    connector_queue_delete(cc, one);
    qe_free(one);
  }
  pbuf_destroy(&parts);
}

}  // namespace

void connector_addqe_parts(connector_t *connector, QE *qe) {
  pbuf_t parts;
  pbuf_init(&parts, 4, 4, PBUF_NOFREE);
  if (connector_split_joined(qe, &parts) == 0) pbuf_append(&parts, qe);
  for (int i = 0; i < pbuf_size(&parts); i++)
    connector_addqe(connector, static_cast<QE *>(pbuf_getat(&parts, i)));
  pbuf_destroy(&parts);
}

void connector_ccops_flush(connectorchild_t *cc) {
  if (cc == nullptr) return;
  const proxy_state_t proxy_state = cc_getproxystate(cc);
  cc_log(cc, XLOG_DEBUG2, "%s: %s enter proxy state %d\n", kFunc, connector_ccname(cc),
         static_cast<int>(proxy_state));
  cc_delete_pending_t ctx;
  ctx.cc = cc;
  ctx.proxied_session = proxy_state != PROXY_STATE_FREE;
  pbuf_init(&ctx.busyones, 10, 0, PBUF_NOFREE);
  pbuf_init(&ctx.failed, 10, 0, PBUF_NOFREE);
  pbuf_init(&ctx.dropped, 10, 0, PBUF_NOFREE);

  cc_foreach_pending(cc, cc_delete_pending_qe, &ctx);
  drop_sent(&ctx, take_sent(cc));
  // A response that took one of these messages' operations before the lists were emptied works
  // on the message under its lock; wait for it to let go before the message moves on.
  for (pbuf_t *list : {&ctx.dropped, &ctx.failed, &ctx.busyones})
    for (int i = 0; i < pbuf_size(list); i++) {
      QE *qe = static_cast<QE *>(pbuf_getat(list, i));
      if (qe == nullptr) continue;
      qe_lock(qe);
      qe_unlock(qe);
    }

  for (int i = 0; i < pbuf_size(&ctx.dropped); i++) {
    QE *qe = static_cast<QE *>(pbuf_getat(&ctx.dropped, i));
    connector_clearcurrent(cc, qe);
    drop_entry(cc, qe);
  }
  for (int i = 0; i < pbuf_size(&ctx.failed); i++) {
    QE *qe = static_cast<QE *>(pbuf_getat(&ctx.failed, i));
    if (qe == nullptr) continue;
    cc_log(cc, XLOG_DEBUG2, "%s: %s retry qe %s at %p\n", kFunc, connector_ccname(cc), qe_id_s(qe),
           static_cast<void *>(qe));
    connector_retryqe(cc, qe);
  }
  for (int i = 0; i < pbuf_size(&ctx.busyones); i++) {
    QE *qe = static_cast<QE *>(pbuf_getat(&ctx.busyones, i));
    if (qe == nullptr) continue;
    cc_log(cc, XLOG_DEBUG2, "%s: %s mark qe %s at %p as not busy\n", kFunc, connector_ccname(cc),
           qe_id_s(qe), static_cast<void *>(qe));
    connector_addqe_parts(cc->connector, qe);  // back without a try counted
  }
  pbuf_destroy(&ctx.busyones);
  pbuf_destroy(&ctx.failed);
  pbuf_destroy(&ctx.dropped);

  if (proxy_state != PROXY_STATE_FREE) connector_clear_queue(cc);
  cc_log(cc, XLOG_DEBUG2, "%s: %s done\n", kFunc, connector_ccname(cc));
}
