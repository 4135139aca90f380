// Sending one message on an instance: the before-send plug-ins, the split into PDUs, and each PDU
// handed to the driver's func_send under the message's lock; and the release of that lock with
// the work deferred until after it (op_after_unlock).
//
// The QE lock is held across all func_send calls, so a response read meanwhile by another thread
// waits and the message is never finished before all its PDUs were handed over. A driver that
// cannot send (negative func_send: the connection is lost or the instance no longer bound) does
// not fail the message: its operations leave the pending and sent lists, it goes back into its
// queue untouched and the instance fails at the connection level.
#include <string>

#include "base/log.h"
#include "base/mutex.h"
#include "base/pbuf.h"
#include "connector/core/ccname.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/receive/msgbody.h"
#include "connector/receive/receive.h"
#include "connector/send/qepdu.h"
#include "connector/queue/queue.h"
#include "connector/receive/route.h"
#include "connector/receive/seams.h"
#include "connector/send/send.h"
#include "connector/session/session.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"

namespace {

constexpr const char *kFunc = "connector_send";
constexpr int kDriverFailed = 13;

void free_pdus(pbuf_t *pdus) {
  for (int i = 0; i < pbuf_size(pdus); i++) qepdu_free(static_cast<qepdu_t *>(pbuf_getat(pdus, i)));
  pbuf_destroy(pdus);
}

// Take the message out of the list it may still be in (a raw or login message is usually in
// none) and free it.
void remove_and_free(connectorchild_t *cc, QE *qe) {
  connector_clearcurrent(cc, qe);
  list_t *list2 = nullptr;
  list_t *list = connector_getqueue(cc, qe, 0, &list2, nullptr);
  if (list != nullptr) connector_queue_extractqe(list, qe);
  if (list2 != nullptr && list2 != list) connector_queue_extractqe(list2, qe);
  connector_queue_delete(cc, qe);
  qe_free(qe);
}

// The driver could not send: the message (untouched) goes back, the instance fails at the
// connection level. qe is null when the deferred work already consumed the message.
void give_back(connectorchild_t *cc, QE *qe) {
  if (qe == nullptr) {
    connector_update_retries(cc, CONNECTOR_LEVEL_CONNECTION, OZM_SMSCOP_NONE, kDriverFailed);
    connector_handle_failed(cc, CONNECTOR_EVENT_SEND, 0, kDriverFailed);
    return;
  }
  cc_clear_qe_ops(cc, qe);
  mutex_lock(&qe->lock);  // a response taken before the operations went out lets go first
  qe->npdusacked = qe->npdusnaked = 0;
  mutex_unlock(&qe->lock);
  connector_clearcurrent(cc, qe);
  connector_connect_error(cc, qe, CONNECTOR_EVENT_SEND, 0, kDriverFailed);
}

}  // namespace

void qe_unlock(QE *qe, connectorthread_t *ct) {
  if (qe == nullptr) return;
  const qe_op_after_unlock_t op = qe->op_after_unlock;
  qe->op_after_unlock = QE_OP_NONE;
  mutex_unlock(&qe->lock);
  connectorchild_t *cc = ct != nullptr ? ct->cc : nullptr;
  switch (op) {
    case QE_OP_FREE: remove_and_free(cc, qe); break;
    case QE_OP_AFTER_SEND:
      connector_after_send(ct, qe, 0, 0, nullptr, CONNECTOR_AFTERSEND_ALL_OK);
      break;
    default: break;
  }
}

int connector_send(connectorthread_t *ct, QE *qe, connector_event_t *event, vbuf_t *errortext) {
  if (ct == nullptr || ct->cc == nullptr || qe == nullptr) return 5;
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  cc_log(cc, XLOG_DEBUG, "%s: %s enter\n", kFunc, connector_ccname(cc));

  int rc = connector_plugin_before_send(cc, qe, errortext);
  if (rc != 0) {
    if (event != nullptr) *event = CONNECTOR_EVENT_PLUGIN;
    return rc;
  }
  pbuf_t pdus;
  pbuf_init(&pdus, 4, 4, PBUF_NOFREE);
  rc = connector_split(cc, &pdus, qe, event);
  if (rc != 0) {
    free_pdus(&pdus);
    return rc;
  }
  qe->npdusnaked = 0;
  qe->npdusacked = 0;

  const std::string id = qe_id_s(qe);
  int failed = 0;
  mutex_lock(&qe->lock);
  int handed = 0;
  for (int i = 0; i < pbuf_size(&pdus) && rc == 0; i++, handed++) {
    auto *pdu = static_cast<qepdu_t *>(pbuf_getat(&pdus, i));
    pdus.ptr[i] = nullptr;
    cc_log(cc, XLOG_DEBUG, "%s: %s sending pdu %d\n", connector_ccname(cc), id.c_str(), i + 1);
    const int r = c != nullptr && c->func_send != nullptr ? c->func_send(ct, &pdu) : -1;
    qepdu_free(pdu);
    if (r < 0) {
      failed = r;
      rc = kDriverFailed;
    } else {
      rc = r;
    }
  }
  const bool consumed = qe->op_after_unlock != QE_OP_NONE;
  qe_unlock(qe, ct);
  free_pdus(&pdus);
  cc_log(cc, XLOG_DEBUG, "%s: %s exit ret=0x%02x\n", connector_ccname(cc), id.c_str(), rc);
  if (failed < 0) {
    give_back(cc, consumed ? nullptr : qe);
    return failed;
  }
  if (consumed) return 0;
  // Refused half way: the caller retries or ends the message, so the PDUs handed over already
  // must not stay in flight.
  if (rc != 0 && handed > 0) {
    cc_clear_qe_ops(cc, qe);
    mutex_lock(&qe->lock);
    mutex_unlock(&qe->lock);
  }
  return rc;
}
