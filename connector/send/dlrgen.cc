// Delivery-report decisions of an outgoing message: the value asked of the peer, whether the
// gateway makes the final report itself, and the status and operation a send ends with.
//
// A copy made for another target (COPY_TO) carries ORIGINAL_ID and ORIGINAL_DLR: its reports
// belong to the original, so either option alone stops the copy from asking for one.
#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/receive/msgbody.h"
#include "message/queuetype.h"

namespace {

bool is_copy(const QE *qe) {
  return qe_option_gettype(qe, OZM_KEY_ORIGINAL_ID) != OZM_TYPE_NONE ||
         qe_option_gettype(qe, OZM_KEY_ORIGINAL_DLR) != OZM_TYPE_NONE;
}

}  // namespace

dlrvalue_t connector_getdlrvalue(connectorchild_t *cc, QE *qe, int *forced) {
  if (qe == nullptr || is_copy(qe)) return 0;
  const connector_t *connector = cc != nullptr ? cc->connector : nullptr;
  const char *nameno = cc != nullptr ? cc->nameno : "";
  if (connector != nullptr && connector->force_dlr_out >= 0) {
    if (forced != nullptr) *forced = 1;
    cc_log(cc, XLOG_FAC_DLR | XLOG_DEBUG2, "%s: %s force dlr %d\n", "connector_getdlrvalue",
           nameno, connector->force_dlr_out);
    return connector->force_dlr_out;
  }
  int dlr = qe_int_get(&qe->dlr, -1);
  if (dlr >= 0) {
    cc_log(cc, XLOG_FAC_DLR | XLOG_DEBUG2, "%s: %s using QE->dlr %d\n", "connector_getdlrvalue",
           nameno, dlr);
    return dlr;
  }
  dlr = connector != nullptr && connector->default_dlr_out > 0 ? connector->default_dlr_out : 0;
  cc_log(cc, XLOG_FAC_DLR | XLOG_DEBUG2, "%s: %s using default dlr %d\n", "connector_getdlrvalue",
         nameno, dlr);
  return dlr;
}

bool connector_generate_dlr(const connector_t *connector, const QE *qe, ozm_status_t status) {
  if (connector == nullptr) return true;
  int flags[CONNECTOR_FLAGS_NWORDS] = {0, 0, 0};
  connector_get_all_flags(connector, flags);
  if ((flags[1] & CONNECTOR_FLAG2_DLR_SUPPORT) != 0 && qe_statusok(status)) return false;
  if ((flags[0] & CONNECTOR_FLAG_NODLR) != 0) return false;
  if (qe != nullptr && (qe->flags & QE_FLAG_PROXY_ROUTED) != 0) return false;
  return true;
}

ozm_status_t connector_ozm_status_after_send(const connectorthread_t *ct, int flags) {
  if ((flags & 0x1000000) == 0) return OZM_STATUS_FAILED;
  int flags2 = ct != nullptr ? ct->connector_flags[1] : 0;
  return (flags2 & CONNECTOR_FLAG2_DLR_SUPPORT) != 0 ? OZM_STATUS_RELAYED : OZM_STATUS_DELIVERED;
}

ozm_operation_t ozm_operation_from_connector_event(connector_event_t event) {
  return event == CONNECTOR_EVENT_SEND ? OZM_SMSCOP_SEND : OZM_SMSCOP_NONE;
}
