// The gateway's own delivery reports: a message (or a merged message) whose final status the
// gateway decided itself reports it through its record as a receipt would, and the charge text
// that such a report carries back. No state, no locks of its own.
#include <stdio.h>

#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/receive/route.h"
#include "message/queuetype.h"
#include "services/dlr.h"
#include "services/dlr_records.h"
#include "services/dlr_report.h"

namespace {

constexpr uint32_t kDlrTextMax = 20;  // bytes of the message a SET_DLR_TEXT report shows

slice_t first_bytes(slice_t text, uint32_t max) {
  if (text.len > max) text.len = max;
  return text;
}

}  // namespace

void dlr_update_charge(connectorchild_t * /*cc*/, dlr_t *dlr, const QE *qe) {
  if (dlr == nullptr) return;
  slice_t charge = qe_option_get_slice(qe, OZM_KEY_CHARGE);
  const int npdus = qe_option_getint(qe, OZM_KEY_PDUSEQMAX, -1);
  if (qe == nullptr || npdus < 0 || qe_option_get(qe, OZM_KEY_CHARGE) == nullptr) {
    ozm_option_delete(&dlr->options, OZM_KEY_ORIGINAL_CHARGE);
    return;
  }
  char text[32];
  const int n = snprintf(text, sizeof text, "%d*", npdus);
  vbuf_t value;
  vbuf_init0(&value);
  vbuf_append2(&value, text, n);
  vbuf_append_slice(&value, charge);
  ozm_option_replace2(&dlr->options, OZM_KEY_ORIGINAL_CHARGE, vbuf_notnull(&value),
                      static_cast<int>(vbuf_length(&value)));
  vbuf_freeptr(&value);
}

// Weak, so a test program records the gateway's own reports.
__attribute__((weak)) void dlr_send(connectorchild_t *cc, QE *qe, int status, int protocol_status,
                                    const char *error) {
  dlr_t *dlr = dlr_extractbyqe(qe);
  if (dlr == nullptr) return;
  slice_t source = qe_option_get_slice(qe, OZM_KEY_ORIGSOURCEADDR);
  if (source.len == 0) source = qe_option_get_slice(qe, OZM_KEY_SOURCEADDR);
  slice_t dest = qe_option_get_slice(qe, OZM_KEY_DESTADDR);
  dlr_update_charge(cc, dlr, qe);

  dlrinfo_t info;
  dlrinfo_init(&info);
  connector_t *connector = cc != nullptr ? cc->connector : nullptr;
  if ((connector_getflags(connector, 1) & CONNECTOR_FLAG2_SET_DLR_TEXT) != 0 &&
      qe_option_getint(qe, OZM_KEY_MSGTYPE, OZM_MSGTYPE_NORMAL) == OZM_MSGTYPE_NORMAL)
    info.infotext = first_bytes(qe_option_get_slice(qe, OZM_KEY_MESSAGE), kDlrTextMax);
  info.message_error = protocol_status;
  info.err = slice_from_str(error);
  info.status = static_cast<ozm_status_t>(status);
  vbuf_set_slice(&info.keyword, slice_from_vbuf(&dlr->keywordin));
  info.imsi = qe_option_get_slice(qe, OZM_KEY_IMSI);
  info.msc = qe_option_get_slice(qe, OZM_KEY_MSC);
  info.mcc = qe_option_get_slice(qe, OZM_KEY_MCC);
  info.mnc = qe_option_get_slice(qe, OZM_KEY_MNC);
  vbuf_set_slice(&info.sourceaddr, source);
  vbuf_set_slice(&info.destaddr, dest);
  info.cc = cc;
  connector_plugin_dlr(cc, CONNECTOR_PLUGIN_BEFORE_DLR, &info);
  dlr_send2(cc, dlr, source, dest, &info, nullptr);
  dlrinfo_destroy(&info);
}
