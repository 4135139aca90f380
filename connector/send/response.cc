// Matching a response of the peer to the operation it answers (by trn) and counting it on the
// message: refused PDUs give REASON, the first accepted PDU gives the SMSC id; when every PDU of
// the message is answered the message is finished (connector_after_send).
//
// Runs on the thread that reads the instance's responses (its reader or its state machine), one
// at a time per instance, so the last answer of a message is seen once. The counters npdusacked
// and npdusnaked change only under the QE lock, which a sender may still hold: the response waits
// for it: the sent operation is taken out of its list only together with the message's lock, so a
// writer that takes a message's operations out and then its lock (to put it back) knows no
// response still works on it. The total is compared after the lock is released.
#include <string>

#include "base/log.h"
#include "base/mutex.h"
#include "base/text/slice.h"
#include "config/ozmstatus.h"
#include "connector/core/ccname.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/csm.h"
#include "connector/group/group.h"
#include "connector/log/log.h"
#include "connector/log/logdata.h"
#include "connector/receive/msgbody.h"
#include "connector/send/qepdu.h"
#include "connector/send/send.h"
#include "connector/send/windowsize.h"
#include "message/ozm.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "policy/routelist.h"
#include "services/dlr.h"
#include "services/kwstore.h"

namespace {

constexpr const char *kFunc = "connector_handle_response";

void refused(connectorchild_t *cc, qepdu_t *pdu, int npdus, int status, const char *errortext,
             const int flags[]) {
  QE *qe = pdu->qe;
  qe->npdusnaked++;
  if (npdus > 1) connector_log_qepdu(cc, pdu, logdata_create2(0, status, errortext));
  qe_option_replaceint(qe, OZM_KEY_REASON, status);
  // The text goes with this code: a refusal without one leaves no text of an earlier attempt.
  if (errortext != nullptr && errortext[0] != '\0')
    qe_option_replace(qe, OZM_KEY_REASONTEXT, errortext);
  else
    qe_option_delete(qe, OZM_KEY_REASONTEXT);
  routelog_update(qe, OZM_STATUS_FAILED, connector_name(cc->connector),
                  (flags[2] & CONNECTOR_FLAG3_ENABLE_MESSAGEBODY) != 0,
                  (flags[2] & CONNECTOR_FLAG3_ENABLE_MESSAGEOPTION) != 0);
}

void accepted(connectorchild_t *cc, qepdu_t *pdu, int npdus, slice_t smscid, const int flags[]) {
  QE *qe = pdu->qe;
  qe->npdusacked++;
  if (pdu->seqno <= 1) {
    slice_t id = smscid;
    // Without delivery reports of its own the peer's id is not needed: the message's own serves.
    if (id.len == 0 && (flags[1] & CONNECTOR_FLAG2_DLR_SUPPORT) == 0)
      id = slice_from_str(qe_id_s(qe));
    if (id.len > 0) {
      qe_option_replace_slice(qe, OZM_KEY_SMSCID, id);
      if (pdu->dlr != 0) dlr_update(cc, qe, id);
      if ((flags[1] & CONNECTOR_FLAG2_SAVE_SMSCIDS) != 0 &&
          qe_int_get(&qe->msgtype, OZM_MSGTYPE_NORMAL) == OZM_MSGTYPE_NORMAL)
        kwstore_add(cc, qe, &pdu->sourceaddr, &pdu->destaddr, id);
    }
  }
  if (npdus > 1) connector_log_qepdu(cc, pdu, logdata_create2(0x1, 0, nullptr));
}

}  // namespace

void connector_handle_response(connectorthread_t *ct, int trn, int operation, int status,
                               slice_t smscid, int respstatus, const char *errortext,
                               int maybe_deleted) {
  if (ct == nullptr || ct->cc == nullptr) return;
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  cc_log(cc, XLOG_DEBUG2, "%s: %s trn %d operation %d status %d\n", kFunc, connector_ccname(cc),
         trn, operation, status);
  if (c != nullptr && c->func_clear_trn != nullptr) c->func_clear_trn(cc, trn);

  QE *locked = nullptr;
  opsent_t *op = connector_queue_extractopsent_locked(cc, trn, 1, &locked);
  if (op == nullptr) {
    if (!maybe_deleted)
      cc_log(cc, XLOG_WARNING,
             "%s: %s Could not find operation with trn %d, invalid trn or response received too "
             "late\n",
             kFunc, connector_ccname(cc), trn);
    cc_wakeup(cc, CSM_EVENT_GOT_MSG_RESPONSE);
    return;
  }
  if (locked == nullptr) {
    opsent_free(op);
    cc_wakeup(cc, CSM_EVENT_GOT_MSG_RESPONSE);
    return;
  }
  ct_update_windowsize(ct, op);
  qepdu_t *pdu = op->qepdu;
  op->qepdu = nullptr;
  QE *qe = pdu->qe;
  int flags[CONNECTOR_FLAGS_NWORDS] = {0, 0, 0};
  connector_get_all_flags(c, flags);

  const int npdus = qe_int_get(&qe->npdus, 1);
  cc_log(cc, XLOG_DEBUG, "%s: %s qe %s pdu %d of %d acked %d nacked %d\n", kFunc,
         connector_ccname(cc), qe_id_s(qe), pdu->seqno, npdus, qe->npdusacked, qe->npdusnaked);
  opsent_free(op);
  mutex_lock(&cc->threadlock);
  cc->nexpired = 0;
  mutex_unlock(&cc->threadlock);
  if (status != 0) {
    refused(cc, pdu, npdus, status, errortext, flags);
  } else {
    accepted(cc, pdu, npdus, smscid, flags);
  }
  const int answered = qe->npdusacked + qe->npdusnaked;
  const bool all_ok = qe->npdusnaked == 0;
  // A message whose last answer was positive failed on an earlier part: the retry decision is
  // made on that part's code, as for a message of one part.
  const bool earlier = status == 0 && !all_ok;
  const int final_status = earlier ? qe_option_getint(qe, OZM_KEY_REASON, 0) : status;
  const char *reasontext = earlier ? qe_option_get(qe, OZM_KEY_REASONTEXT) : nullptr;
  const std::string final_text =
      earlier ? (reasontext != nullptr ? reasontext : "") : (errortext != nullptr ? errortext : "");
  qe_unlock(qe);
  cc_wakeup(cc, CSM_EVENT_GOT_MSG_RESPONSE);

  if (answered == npdus) {
    // The waiting client is answered once: the hook is taken off the message when called here.
    qe_more_t *more = qe->more;
    if (more != nullptr && more->dlr_post_response != nullptr) {
      dlr_post_response_t hook = more->dlr_post_response;
      more->dlr_post_response = nullptr;
      hook(cc, qe, respstatus);
    } else if (more != nullptr && more->post_response != nullptr) {
      post_response_t hook = more->post_response;
      more->post_response = nullptr;
      hook(cc, qe, respstatus);
    }
    connector_after_send(ct, qe, operation, final_status,
                         final_text.empty() ? nullptr : final_text.c_str(),
                         all_ok ? CONNECTOR_AFTERSEND_ALL_OK : 0);
  }
  qepdu_free(pdu);
}
