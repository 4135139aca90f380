// An instance's current entry: the one it has taken (or that a connect brought) and is about to
// send. Installing, forgetting and failing it, and dropping the login or raw message of a failed
// connection attempt.
//
// Invariant: an entry that is current belongs to the instance alone (no list holds it); while
// PDUs of it are pending or sent it stays with those operations when it stops being current.
// The instance's queuelock guards `qe` and nothing else; it is never held while an entry is
// retried or failed, nor while the operation lists are looked at (each under its own lock).
#include "base/log.h"
#include "base/mutex.h"
#include "connector/core/ccname.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/send/inflight.h"
#include "connector/send/qepdu.h"
#include "connector/queue/queue.h"
#include "connector/receive/seams.h"
#include "message/ozm.h"
#include "message/store/qe-db.h"
#include "message/queuetype.h"

namespace {

// Whether one of the list's operations carries a PDU of the entry; the list's lock is taken alone.
bool carries(pbuf_t *list, mutex_t *lock, const QE *qe, bool sent) {
  bool found = false;
  mutex_lock(lock);
  for (int i = 0; i < pbuf_size(list) && !found; i++) {
    void *op = pbuf_getat(list, i);
    if (op == nullptr) continue;
    const qepdu_t *pdu = sent ? static_cast<opsent_t *>(op)->qepdu
                              : static_cast<oppending_t *>(op)->qepdu;
    found = pdu != nullptr && pdu->qe == qe;
  }
  mutex_unlock(lock);
  return found;
}

}  // namespace

bool cc_qe_in_flight(connectorchild_t *cc, const QE *qe) {
  return carries(&cc->pending_messages, &cc->pending_messages_lock, qe, false) ||
         carries(&cc->pending_replies, &cc->pending_replies_lock, qe, false) ||
         carries(&cc->opssent, &cc->opssent_lock, qe, true);
}

QE *cc_swap_qe(connectorchild_t *cc, QE *qe) {
  if (cc == nullptr) return nullptr;
  mutex_lock(&cc->queuelock);
  QE *previous = cc->qe;
  cc->qe = qe;
  mutex_unlock(&cc->queuelock);
  return previous;
}

// Weak, as every call of receive/seams.h: a test program replaces it by defining it.
__attribute__((weak)) void connector_clearcurrent(connectorchild_t *cc, QE *qe) {
  if (cc == nullptr) return;
  QE *forgotten = nullptr;
  mutex_lock(&cc->queuelock);
  if (cc->qe != nullptr && (qe == nullptr || cc->qe == qe)) {
    cc_log(cc, XLOG_DEBUG2, "%s: %s clear current qe `%s' at %p\n", "connector_clearcurrent",
           connector_ccname(cc), qe_id_s(cc->qe), static_cast<void *>(cc->qe));
    forgotten = cc->qe;
    cc->qe = nullptr;
  }
  mutex_unlock(&cc->queuelock);
  // An entry left unsent because the session went away has not failed: it is retried like any
  // other attempt (a try counted, MAXTRIES and the hold applied), never ended outright. One still
  // in flight is left to its operations, so that it is never both queued and in flight.
  if (qe == nullptr && forgotten != nullptr && !cc_qe_in_flight(cc, forgotten))
    connector_retryqe(cc, forgotten);
}

void connector_failcurrent(connectorchild_t *cc) {
  if (cc == nullptr) return;
  QE *qe = cc_swap_qe(cc, nullptr);
  cc_log(cc, XLOG_DEBUG2, "%s: %s fail current qe `%s' at %p\n", "connector_failcurrent",
         connector_ccname(cc), qe != nullptr ? qe_id_s(qe) : "", static_cast<void *>(qe));
  if (qe != nullptr)
    connector_retry_or_terminate(cc, qe, OZM_SMSCOP_NONE, CONNECTOR_EVENT_SEND, 0, 501,
                                 "Domain Missing");
}

void connector_clear_connect_qe(connectorchild_t *cc) {
  if (cc == nullptr || !qe_db_queue_internally()) return;
  mutex_lock(&cc->queuelock);
  QE *qe = cc->qe;
  const int msgtype = qe != nullptr ? qe_int_get(&qe->msgtype, OZM_MSGTYPE_NORMAL) : 0;
  if (qe != nullptr)
    cc_log(cc, XLOG_DEBUG2, "%s: %s clear qe %s with msgtype %d\n", "connector_clear_connect_qe",
           connector_ccname(cc), qe_id_s(qe), msgtype);
  mutex_unlock(&cc->queuelock);
  if (qe != nullptr && (msgtype == OZM_MSGTYPE_LOGIN || msgtype == OZM_MSGTYPE_RAW))
    connector_clearcurrent(cc, qe);
}
