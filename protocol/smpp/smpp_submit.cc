// A received SMPP message PDU (submit_sm, data_sm, deliver_sm) as a new queue entry: receive rate,
// gateway-wide queue limit, addresses, the PDU's fields and TLVs as the gateway's options, the
// text, the connector's custom options and the before-receive plug-ins.
//
// Fields are mapped only when the PDU carried them (the record's absent values say which). A TON
// or NPI outside the gateway's values refuses its address. Every refusal frees the half-built
// entry before it returns its status.
#include <limits.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "base/thread/deadline.h"
#include "base/log.h"
#include "connector/core/core.h"
#include "connector/receive/address.h"
#include "connector/core/ccname.h"
#include "connector/connector.h"
#include "connector/core/options.h"
#include "connector/core/response.h"
#include "connector/receive/convert.h"
#include "connector/receive/receive.h"
#include "connector/receive/route.h"
#include "message/option/dlrvalue.h"
#include "message/option/ozmkeys.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "message/record/recordtypes.h"
#include "policy/throttling.h"
#include "protocol/smpp/smpp_op.h"
#include "protocol/smpp/smpp_submit.h"

namespace {

constexpr const char *kFunc = "smpp_handle_submit";
constexpr int kValidityLength = 16;
constexpr int kCustomFirst = 0x1400;  // TLV tags from here on travel as SMPPOPTION
constexpr int kCustomLast = 0xFFFF;

// The address framework's codes and the statuses they earn.
constexpr int kAddrInvalidDest = 8;
constexpr int kAddrInvalidSource = 9;

// registered_delivery to the gateway's report request: the receipt kind in bits 0-1, the
// intermediate notification in bit 4.
dlrvalue_t dlr_from_registered_delivery(int registered_delivery) {
  static const dlrvalue_t kByKind[4] = {0, DLRVALUE_FINAL, DLRVALUE_FAILURE_ONLY,
                                        DLRVALUE_SUCCESS_ONLY};
  dlrvalue_t dlr = kByKind[registered_delivery & 3];
  if (registered_delivery & 0x10) dlr |= DLRVALUE_INTERMEDIATE;
  return dlr;
}

void add_bytes(QE *qe, int key, const vbuf_t *bytes) {
  if (vbuf_length(bytes) > 0) qe_option_add2(qe, key, bytes->ptr, (int)vbuf_length(bytes));
}

// The PDU's service type, or the connector's forced SERVICETYPEIN in its place.
void map_service_type(connector_t *connector, QE *qe, const smpp_op_t *op) {
  const char *forced = connector_foption_get(connector, OZM_KEY_SERVICETYPEIN);
  if (forced != nullptr) {
    if (forced[0] != 0) qe_option_replace(qe, OZM_KEY_SERVICETYPE, forced);
    return;
  }
  add_bytes(qe, OZM_KEY_SERVICETYPE, &op->service_type);
}

void map_esm_class(QE *qe, const smpp_op_t *op) {
  if (op->esm_class < 0) return;
  if (op->esm_class & 0x80) qe_option_replaceint(qe, OZM_KEY_REPLYPATH, 1);
  int mode = op->esm_class & 3;
  if (mode != 0 && op->header.command_id != SMPP_OP_DELIVER_SM)
    qe_option_replaceint(qe, OZM_KEY_MESSAGEMODE, mode);
}

void map_int_if(QE *qe, int key, int value, int above) {
  if (value > above) qe_option_replaceint(qe, key, value);
}

// The one-octet ussd_service_op TLV, kept in the record's option list, as decimal text.
void map_ussd(QE *qe, const smpp_op_t *op) {
  const ozm_option_t *opt = ozm_option_get0(&op->oh, SMPP_TLV_USSDSERVICEOP);
  if (opt == nullptr) return;
  int value = -1;
  if (opt->valuetype == OZM_TYPE_STRING) {
    int len = 0;
    const char *bytes = ozm_option_get2(opt, &len);
    if (bytes != nullptr && len > 0) value = (uint8_t)bytes[0];
  } else {
    value = ozm_option_getint(opt, -1);
  }
  if (value >= 0) qe_option_replace(qe, OZM_KEY_SMPP_USSD_SERVICE_OP, std::to_string(value).c_str());
}

// billing_identification without its format octet.
void map_billing(QE *qe, const smpp_op_t *op) {
  uint32_t len = vbuf_length(&op->billing_id);
  if (len > 1) qe_option_replace2(qe, OZM_KEY_BILLINGID, op->billing_id.ptr + 1, (int)len - 1);
}

// The VP the PDU gives: a 16-character validity_period, else qos_time_to_live; INT_MIN for none.
int pdu_vp(connectorchild_t *cc, const smpp_op_t *op, time_t now) {
  int vp = INT_MIN;
  if (vbuf_length(&op->validity_period) == kValidityLength)
    vp = smpp_parsevp(cc, kValidityLength, op->validity_period.ptr, now);
  if (vp == INT_MIN) vp = op->qos_time_to_live;
  return vp;
}

void map_vp(connectorchild_t *cc, QE *qe, const smpp_op_t *op, connectorchild_t *pcc,
            time_t now) {
  int vp = pdu_vp(cc, op, now);
  if (pcc != nullptr) {
    if (vp != INT_MIN) qe_option_replaceint(qe, OZM_KEY_VP, vp);
    return;
  }
  // A time already past is a VP that is over, not one that was never given.
  if (vp != INT_MIN && vp < 0) vp = 0;
  connector_checkvp(cc, qe, vp);
}

void map_deltime(connectorchild_t *cc, QE *qe, const smpp_op_t *op, time_t now) {
  uint32_t len = vbuf_length(&op->schedule_delivery_time);
  if (len == 0) return;
  int secs = smpp_parsevp(cc, (int)len, op->schedule_delivery_time.ptr, now);
  if (secs > 0) qe_option_replacetime(qe, OZM_KEY_DELTIME, now + secs);
}

// One SMPPOPTION ("tag:HEX") per TLV of the custom range kept in the record's option list.
void map_custom_options(QE *qe, const smpp_op_t *op) {
  static const char kHex[] = "0123456789ABCDEF";
  int n = ozm_oh_noptions(&op->oh);
  std::string text;
  for (int i = 0; i < n; i++) {
    const ozm_option_t *opt = ozm_oh_at(&op->oh, i);
    if (opt == nullptr || ozm_option_isdeleted(opt) || opt->valuetype == OZM_TYPE_NONE) continue;
    if (opt->key < kCustomFirst || opt->key > kCustomLast) continue;
    int len = 0;
    const char *bytes = ozm_option_get2(opt, &len);
    text = std::to_string(opt->key);
    text += ':';
    for (int k = 0; k < len; k++) {
      uint8_t b = (uint8_t)bytes[k];
      text += kHex[b >> 4];
      text += kHex[b & 15];
    }
    qe_option_add2(qe, OZM_KEY_SMPPOPTION, text.data(), (int)text.size());
  }
}

// The fields after the addresses, in the order the gateway has always set them.
void map_fields(connectorthread_t *ct, QE *qe, const smpp_op_t *op, connectorchild_t *pcc,
                int forced_source, time_t now) {
  connectorchild_t *cc = ct->cc;
  connector_t *connector = cc->connector;
  connector_setaddrton(connector, qe, 0, 0, forced_source ? -1 : op->sourceaddrton);
  connector_setaddrnpi(connector, qe, 0, 0, forced_source ? -1 : op->sourceaddrnpi);
  map_service_type(connector, qe, op);
  if (op->data_coding >= 0) qe_parsedcs(qe, op->data_coding);
  map_esm_class(qe, op);
  add_bytes(qe, OZM_KEY_SOURCESUBADDRESS, &op->source_sub_address);
  if (op->sourceport >= 0) qe_option_replaceint(qe, OZM_KEY_SOURCEPORT, op->sourceport);
  connector_setaddrton(connector, qe, 1, 0, op->destaddrton);
  connector_setaddrnpi(connector, qe, 1, 0, op->destaddrnpi);
  add_bytes(qe, OZM_KEY_DESTSUBADDRESS, &op->dest_sub_address);
  if (op->destport >= 0) qe_option_replaceint(qe, OZM_KEY_DESTPORT, op->destport);
  if (op->priority_flag > 0) qe_option_replaceint(qe, OZM_KEY_PRIORITY, 1);
  map_int_if(qe, OZM_KEY_PROTOCOLID, op->protocol_id, 0);
  if (op->registered_delivery > 0)
    qe_option_replaceint(qe, OZM_KEY_DLR, dlr_from_registered_delivery(op->registered_delivery));
  map_deltime(cc, qe, op, now);
  map_vp(cc, qe, op, pcc, now);
  map_int_if(qe, OZM_KEY_CONCATSMSMAX, op->sar_total_segments, -1);
  map_int_if(qe, OZM_KEY_CONCATSMSSEQ, op->sar_segment_seqnum, -1);
  map_int_if(qe, OZM_KEY_CONCATSMSREF, op->sar_msg_ref_num, -1);
  if (op->dest_addr_subunit > 0)
    qe_option_replaceint(qe, OZM_KEY_MSGCLASS, op->dest_addr_subunit - 1);
  map_ussd(qe, op);
  add_bytes(qe, OZM_KEY_ITSSESSIONINFO, &op->its_session_info);
  map_billing(qe, op);
}

int refuse(QE *qe, int status) {
  qe_free(qe);
  return status;
}

// A TON or NPI that the gateway has no value for refuses its address (source 0x0A, destination
// 0x0B) before it is stored anywhere; absent fields (-1) pass, and so does the source's numbering
// when the source address is forced (the PDU's values are not used then).
int numbering_status(connectorchild_t *cc, const smpp_op_t *op, int forced_source) {
  const char *which = nullptr;
  int status = 0, ton = 0, npi = 0;
  if (!forced_source &&
      (!ozm_addrton_known(op->sourceaddrton) || !ozm_addrnpi_known(op->sourceaddrnpi))) {
    which = "source", status = SMPP_ESME_RINVSRCADR;
    ton = op->sourceaddrton, npi = op->sourceaddrnpi;
  } else if (!ozm_addrton_known(op->destaddrton) || !ozm_addrnpi_known(op->destaddrnpi)) {
    which = "destination", status = SMPP_ESME_RINVDSTADR;
    ton = op->destaddrton, npi = op->destaddrnpi;
  }
  if (which != nullptr)
    cc_log(cc, XLOG_INFO, "%s: %s refusing the %s address with TON %d NPI %d\n", kFunc,
           connector_ccname(cc), which, ton, npi);
  return status;
}

int address_status(int code) {
  if (code == kAddrInvalidDest) return SMPP_ESME_RINVDSTADR;
  if (code == kAddrInvalidSource) return SMPP_ESME_RINVSRCADR;
  return SMPP_ESME_RSYSERR;
}

}  // namespace

int smpp_handle_submit(connectorthread_t *ct, smpp_op_t *op, connectorresp_t *resp,
                       connectorchild_t *pcc) {
  if (resp != nullptr) resp->qe = nullptr;
  if (ct == nullptr || ct->cc == nullptr || op == nullptr || resp == nullptr)
    return SMPP_ESME_RSYSERR;
  connectorchild_t *cc = ct->cc;
  connector_t *connector = cc->connector;
  cc_log(cc, XLOG_DEBUG, "%s: %s enter op 0x%02lx\n", kFunc, connector_ccname(cc),
         (unsigned long)op->header.command_id);

  throttle_control_cc(cc);
  if (connectors_totalqueuesizeexceeded(connector, ct)) return SMPP_ESME_RMSGQFUL;

  QE *qe = connector_createqe(cc);
  if (qe == nullptr) return SMPP_ESME_RSYSERR;

  int forced_source = 0;
  int code = connector_setaddresses(cc, qe, (int)vbuf_length(&op->sourceaddr),
                                    vbuf_tostring(&op->sourceaddr),
                                    (int)vbuf_length(&op->destaddr), vbuf_tostring(&op->destaddr),
                                    &forced_source);
  if (code != 0) return refuse(qe, address_status(code));
  if (int status = numbering_status(cc, op, forced_source); status != 0) return refuse(qe, status);

  time_t now = xgetsecs2(kFunc);
  map_fields(ct, qe, op, pcc, forced_source, now);

  slice_t text = smpp_op_message(op);
  int udhi = op->esm_class >= 0 && (op->esm_class & 0x40) != 0;
  int status = smpp_set_message(ct, qe, (int)text.len, text.ptr, udhi);
  if (status != 0) return refuse(qe, status);

  if (op->more_messages_to_send >= 0)
    qe_option_replaceint(qe, OZM_KEY_MMS, op->more_messages_to_send);
  if (connector_getflags(connector, CONNECTOR_FLAGS_WORD1) & CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_IN)
    map_custom_options(qe, op);

  int verdict = connector_plugin(cc, CONNECTOR_PLUGIN_BEFORE_RECEIVE, qe, nullptr);
  if (verdict != 0) return refuse(qe, verdict < 0 ? SMPP_ESME_RSYSERR : verdict);

  resp->qe = qe;
  return 0;
}
