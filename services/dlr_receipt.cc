// The road of a received receipt: its error text read into a detailed status, the original
// message's addresses, the before-report plug-ins, the SMSC id cut by DLR_IDSTRIP, the record
// found by part id or by SMSC id, and then the report, the held-receipt list, the failover
// connector or the receive path for what matched nothing.
//
// The caller owns the receipt; the message a driver attached to it (info->qe) is consumed here on
// every path and the receipt no longer refers to it afterwards. No lock of its own: the search
// holds the store's lock, the record found is then used through its use count.
#include <charconv>
#include <string>

#include "base/log.h"
#include "config/ozmstatus.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/receive/receive.h"
#include "connector/receive/route.h"
#include "message/option/ozmkeys.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "message/store/tcdriver.h"
#include "services/dlr.h"
#include "services/dlr_held.h"
#include "services/dlr_match.h"
#include "services/dlr_records.h"
#include "services/dlr_report.h"

namespace {

constexpr int kEventOk = 1;  // event-log flags of a message handed straight to a connector

const char *name_of(const connectorchild_t *cc) {
  return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "-";
}

connector_t *connector_of(const connectorchild_t *cc) {
  return cc != nullptr ? cc->connector : nullptr;
}

bool has_flag(const connector_t *c, int word, int flag) {
  return c != nullptr && (connector_getflags(c, word) & flag) != 0;
}

void drop_message(dlrinfo_t *info) {
  qe_free(info->qe);
  info->qe = nullptr;
}

// The detailed status of the receipt's error text: "000" on a failed receipt stands for the
// short info text; the number (hexadecimal with DLR_ERR_HEX) goes through the connector's
// error-code map. A text that is no number is logged and leaves the status unset.
void read_error_text(connectorchild_t *cc, dlrinfo_t *info) {
  slice_t text = info->err;
  if (text.len == 0) return;
  if (text.len == 3 && slice_equal(text, slice_from_str("000")) &&
      !qe_statusok(static_cast<int>(info->status)) && info->infotext.len >= 1 &&
      info->infotext.len <= 5)
    text = info->infotext;
  connector_t *c = connector_of(cc);
  const int base = has_flag(c, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_DLR_ERR_HEX) ? 16 : 10;
  int value = 0;
  auto [end, ec] = std::from_chars(text.ptr, text.ptr + text.len, value, base);
  (void)end;
  if (ec != std::errc()) {
    cc_log(cc, XLOG_FAC_DLR | XLOG_INFO, "%s: %s invalid status `%.*s' in receipt `%s' ignored\n",
           "dlr_extract_and_send", name_of(cc), static_cast<int>(text.len), text.ptr,
           vbuf_notnull(&info->keyword));
    return;
  }
  if (value == 0) return;
  const map_t *map = c != nullptr ? static_cast<const map_t *>(c->errorcode_map) : nullptr;
  info->bufferedstatus = map_get(map, value, value);
}

// The tunnelled report for the failover connector: the SMSC id, status and addresses of the
// receipt as a message of type TUNNEL_DLR.
QE *tunnel_report(connectorchild_t *cc, const dlrinfo_t *info) {
  QE *qe = connector_createqe(cc);
  if (qe == nullptr) return nullptr;
  qe_option_replaceint(qe, OZM_KEY_MSGTYPE, OZM_MSGTYPE_TUNNEL_DLR);
  qe_option_replace_vbuf(qe, OZM_KEY_MESSAGEIDIN, &info->keyword);
  qe_option_replaceint(qe, OZM_KEY_STATUS, static_cast<int>(info->status));
  if (vbuf_length(&info->sourceaddr) > 0)
    qe_option_replace_vbuf(qe, OZM_KEY_SOURCEADDR, &info->sourceaddr);
  if (vbuf_length(&info->destaddr) > 0)
    qe_option_replace_vbuf(qe, OZM_KEY_DESTADDR, &info->destaddr);
  if (info->bufferedstatus > 0)
    qe_option_replaceint(qe, OZM_KEY_BUFFEREDSTATUS, info->bufferedstatus);
  return qe;
}

// DLR_FAILOVER: 1 when the tunnelled report was handed to the failover connector, 0 when that
// connector does not exist or refused it. The attached message is dropped either way.
int to_failover(connectorchild_t *cc, dlrinfo_t *info, const vbuf_t *failover) {
  cc_log(cc, XLOG_FAC_DLR | XLOG_DEBUG2, "%s: %s receipt `%s' matched nothing: to `%s'\n",
         "dlr_extract_and_send", name_of(cc), vbuf_notnull(&info->keyword),
         vbuf_notnull(failover));
  drop_message(info);
  connector_t *target = connector_find(slice_from_vbuf(failover));
  if (target == nullptr) {
    cc_log(cc, XLOG_FAC_DLR | XLOG_WARNING, "%s: %s failover connector `%s' not found\n",
           "dlr_extract_and_send", name_of(cc), vbuf_notnull(failover));
    return 0;
  }
  QE *qe = tunnel_report(cc, info);
  if (qe == nullptr) return 0;
  const int rc = connector_routeto(cc, qe, kEventOk, target, nullptr);
  if (rc != 0) {
    cc_log(cc, XLOG_FAC_DLR | XLOG_WARNING,
           "%s: %s failover connector `%s' refused receipt `%s' with %d\n",
           "dlr_extract_and_send", name_of(cc), vbuf_notnull(failover),
           vbuf_notnull(&info->keyword), rc);
    return 0;
  }
  return 1;
}

// Cut DLR_IDSTRIP bytes from the front of the SMSC id: -1 (logged) when the id is not longer.
int strip_id(connectorchild_t *cc, dlrinfo_t *info) {
  connector_t *c = connector_of(cc);
  const uint32_t n = c != nullptr && c->dlr_idstrip > 0 ? static_cast<uint32_t>(c->dlr_idstrip) : 0;
  const uint32_t len = vbuf_length(&info->keyword);
  if (n == 0 || len == 0) return 0;
  if (len <= n) {
    cc_log(cc, XLOG_FAC_DLR | XLOG_WARNING,
           "%s: %s receipt id `%s' is not longer than DLR_IDSTRIP %u: refused\n",
           "dlr_extract_and_send", name_of(cc), vbuf_notnull(&info->keyword), n);
    return -1;
  }
  std::string rest(vbuf_notnull(&info->keyword) + n, len - n);
  vbuf_set_slice(&info->keyword, slice_t{static_cast<uint32_t>(rest.size()), rest.data()});
  return 0;
}

}  // namespace

int dlr_receipt_unmatched(connectorchild_t *cc, slice_t source, slice_t dest, dlrinfo_t *info,
                          qeid_t *qeid) {
  if (info == nullptr) return 0;
  connector_t *c = connector_of(cc);
  if (vbuf_length(&info->keyword) > 0 && c != nullptr && vbuf_length(&c->dlr_failover) > 0)
    return to_failover(cc, info, &c->dlr_failover);
  dlr_send2(cc, nullptr, source, dest, info, qeid);
  QE *qe = info->qe;
  info->qe = nullptr;
  if (qe != nullptr) connector_handle_received(cc, qe, qeid, nullptr);
  return 0;
}

// Weak, so a test program records the receipts a driver hands on.
__attribute__((weak)) int dlr_extract_and_send(connectorchild_t *cc, slice_t source, slice_t dest,
                                               dlrinfo_t *info, qeid_t *qeid) {
  if (info == nullptr) return 0;
  read_error_text(cc, info);
  vbuf_append_slice(&info->sourceaddr, source);
  vbuf_append_slice(&info->destaddr, dest);
  connector_plugin_dlr(cc, CONNECTOR_PLUGIN_BEFORE_DLR, info);
  if (strip_id(cc, info) != 0) {
    drop_message(info);
    return 0;
  }
  const slice_t keyword = slice_from_vbuf(&info->keyword);
  if (keyword.len == 0 && info->part_id.len == 0) {
    cc_log(cc, XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s receipt without id ignored\n",
           "dlr_extract_and_send", name_of(cc));
    drop_message(info);
    return 0;
  }

  dlr_t *dlr = info->part_id.len > 0
                   ? dlr_extractbyid(info->part_id.ptr, static_cast<int>(info->part_id.len))
                   : dlr_extract(cc, keyword.ptr, static_cast<int>(keyword.len), info);
  if (dlr == nullptr) {
    // Its message may not have its SMSC id yet (or its record is in use): held for a while when
    // the driver can answer it later.
    if (keyword.len > 0 && info->post_response != nullptr && dlr_hold(cc, info) == 1) return 1;
    return dlr_receipt_unmatched(cc, source, dest, info, qeid);
  }
  if (info->sdate > 0) dlr_setsubmitted2(dlr, info->sdate);
  if (info->ddate > 0) dlr_setdone2(dlr, info->ddate);
  const int sent = dlr_send2(cc, dlr, source, dest, info, qeid);
  drop_message(info);
  return sent;
}
