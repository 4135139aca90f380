// Finishing a message after its last answer: the final status (FAILED when a PDU was refused,
// else RELAYED on a connector whose peer reports deliveries, DELIVERED otherwise), the mail
// domain's counter, the after-send plug-ins, the sent statistics, the DLR key, and then the end
// of the message or the retry decision.
//
// Runs on the thread that saw the last answer, with no lock held; the QE is consumed.
#include "base/thread/deadline.h"
#include "base/net/dnstype.h"
#include "base/log.h"
#include "base/text/slice.h"
#include "config/ozmstatus.h"
#include "connector/core/ccname.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/receive/route.h"
#include "connector/receive/seams.h"
#include "connector/send/send.h"
#include "message/ozm.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "services/cmr.h"
#include "services/dlr.h"

namespace {

constexpr const char *kFunc = "connector_after_send";
constexpr int kPluginAfterSend = 3;

// The DLR key of a delivered message: SCTS, else SMSCID, else its own id.
slice_t dlr_key(const QE *qe) {
  slice_t key = qe_option_get_slice(qe, OZM_KEY_SCTS);
  if (key.len == 0) key = qe_option_get_slice(qe, OZM_KEY_SMSCID);
  if (key.len == 0) key = slice_from_str(qe_id_s(qe));
  return key;
}

}  // namespace

void connector_after_send(connectorthread_t *ct, QE *qe, int operation, int status,
                          const char *errortext, int flags) {
  if (qe == nullptr) return;
  connectorchild_t *cc = ct != nullptr ? ct->cc : nullptr;
  connector_t *c = cc != nullptr ? cc->connector : nullptr;
  cc_log(cc, XLOG_DEBUG, "%s: %s qe %s operation %d status %d flags %d\n", kFunc,
         connector_ccname(cc), qe_id_s(qe), operation, status, flags);
  int cflags[CONNECTOR_FLAGS_NWORDS] = {0, 0, 0};
  connector_get_all_flags(c, cflags);

  ozm_status_t final = OZM_STATUS_FAILED;
  if (flags & CONNECTOR_AFTERSEND_ALL_OK)
    final = (cflags[1] & CONNECTOR_FLAG2_DLR_SUPPORT) ? OZM_STATUS_RELAYED : OZM_STATUS_DELIVERED;
  const time_t now = get_timing_secs(nullptr);
  if (final == OZM_STATUS_DELIVERED && cc != nullptr && cc->domaininfo != nullptr)
    dns_mailsent(cc->domaininfo, now);
  if (!qe_int_live(&qe->npdus)) qe_option_replaceint(qe, OZM_KEY_PDUSEQMAX, 1);
  const int npdus = qe_int_get(&qe->npdus, 1);

  connector_plugin_result(cc, kPluginAfterSend, qe, final, errortext);
  if (c != nullptr) qstats_inc2(c->qstats, npdus, now);
  if (cc != nullptr) qstats_inc2(cc->qstats, npdus, now);

  if (!qe_statusok(final)) {
    connector_retry_or_terminate(cc, qe, static_cast<ozm_operation_t>(operation),
                                 CONNECTOR_EVENT_SEND, flags, status, errortext);
    return;
  }
  slice_t scts = qe_option_get_slice(qe, OZM_KEY_SCTS);
  if (scts.len > 0 && qe_option_get_slice(qe, OZM_KEY_SMSCID).len == 0)
    qe_option_replace_slice(qe, OZM_KEY_SMSCID, scts);
  if (cflags[0] & CONNECTOR_FLAG_NODLR) dlr_update(cc, qe, dlr_key(qe));
  connector_terminateqe2(cc, qe, CONNECTOR_EVENT_SEND, flags, final, status, errortext);
}
