// An instance's current entry: the one it has taken (or that a connect brought) and is about to
// send. Installing, forgetting and failing it, and dropping the login or raw message of a failed
// connection attempt.
//
// Invariant: an entry that is current belongs to the instance alone (no list holds it).
// The instance's queuelock guards `qe` and nothing else; it is never held while an entry is
// retried or failed.
#include "base/log.h"
#include "base/mutex.h"
#include "connector/connector.h"
#include "connector/queue.h"
#include "connector/seams.h"
#include "message/ozm.h"
#include "message/qe-db.h"
#include "message/queuetype.h"

namespace {

const char *ccname(const connectorchild_t *cc) {
  return cc->nameno != nullptr ? cc->nameno : "";
}

}  // namespace

QE *cc_swap_qe(connectorchild_t *cc, QE *qe) {
  if (cc == nullptr) return nullptr;
  mutex_lock(&cc->queuelock);
  QE *previous = cc->qe;
  cc->qe = qe;
  mutex_unlock(&cc->queuelock);
  return previous;
}

void connector_clearcurrent(connectorchild_t *cc, QE *qe) {
  if (cc == nullptr) return;
  QE *forgotten = nullptr;
  mutex_lock(&cc->queuelock);
  if (cc->qe != nullptr && (qe == nullptr || cc->qe == qe)) {
    cc_log(cc, XLOG_DEBUG2, "%s: %s clear current qe `%s' at %p\n", "connector_clearcurrent",
           ccname(cc), qe_id_s(cc->qe), static_cast<void *>(cc->qe));
    forgotten = cc->qe;
    cc->qe = nullptr;
  }
  mutex_unlock(&cc->queuelock);
  // An entry left unsent because the session went away has not failed: it is retried like any
  // other attempt (a try counted, MAXTRIES and the hold applied), never ended outright.
  if (qe == nullptr && forgotten != nullptr) connector_retryqe(cc, forgotten);
}

void connector_failcurrent(connectorchild_t *cc) {
  if (cc == nullptr) return;
  QE *qe = cc_swap_qe(cc, nullptr);
  cc_log(cc, XLOG_DEBUG2, "%s: %s fail current qe `%s' at %p\n", "connector_failcurrent",
         ccname(cc), qe != nullptr ? qe_id_s(qe) : "", static_cast<void *>(qe));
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
           ccname(cc), qe_id_s(qe), msgtype);
  mutex_unlock(&cc->queuelock);
  if (qe != nullptr && (msgtype == OZM_MSGTYPE_LOGIN || msgtype == OZM_MSGTYPE_RAW))
    connector_clearcurrent(cc, qe);
}
