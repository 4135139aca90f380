// Sending one message part on an SMPP session: the request a queued entry becomes (by its
// MSGTYPE, its SMSCOP and the version the instance bound with) and the message requests built
// from the part's addresses, text and report request.
//
// The part belongs to the request path once an operation is chosen: the caller's pointer is
// cleared and the pending record (or a builder's refusal) frees it.
#include "base/log.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "connector/qepdu.h"
#include "message/ozm.h"
#include "message/queuetype.h"
#include "protocol/smpp/smpp.h"

namespace {

// TON/NPI of an address as sent: international E.164 digits, else alphanumeric.
void address_kind(const vbuf_t *addr, int32_t *ton, int32_t *npi) {
  const char *p = vbuf_notnull(addr);
  const uint32_t n = vbuf_length(addr);
  uint32_t i = n > 0 && p[0] == '+' ? 1 : 0;
  bool digits = i < n;
  for (; i < n && digits; i++) digits = p[i] >= '0' && p[i] <= '9';
  if (digits) {
    *ton = 1;
    *npi = 1;
  } else {
    *ton = n > 0 ? 5 : 0;
    *npi = 0;
  }
}

void copy_address(vbuf_t *to, const vbuf_t *from) {
  slice_t s = slice_from_vbuf(from);
  if (s.len > 0 && s.ptr[0] == '+') {
    s.ptr++;
    s.len--;
  }
  vbuf_set_slice(to, s);
}

// The fields every message request shares: addresses, text, report request.
int fill_message(connectorthread_t *ct, smpp_build_arg_t *arg) {
  qepdu_t *pdu = arg->qepdu;
  if (ct == nullptr || ct->cc == nullptr || pdu == nullptr || arg->op == nullptr) return -1;
  smpp_op_t *op = arg->op;
  op->header.command_id = arg->command_id;
  copy_address(&op->sourceaddr, &pdu->sourceaddr);
  address_kind(&pdu->sourceaddr, &op->sourceaddrton, &op->sourceaddrnpi);
  copy_address(&op->destaddr, &pdu->destaddr);
  address_kind(&pdu->destaddr, &op->destaddrton, &op->destaddrnpi);
  op->esm_class = 0;
  op->registered_delivery = pdu->dlr > 0 ? 1 : 0;
  op->data_coding = 0;
  return 0;
}

int build_submit(connectorthread_t *ct, smpp_build_arg_t *arg) {
  const int rc = fill_message(ct, arg);
  if (rc != 0) return rc;
  vbuf_set_slice(&arg->op->shortmessage, slice_from_vbuf(&arg->qepdu->msg));
  smpp_op_encode_submit_and_deliver(arg->op, ct->cc->interfaceversion);
  return 0;
}

int build_data(connectorthread_t *ct, smpp_build_arg_t *arg) {
  const int rc = fill_message(ct, arg);
  if (rc != 0) return rc;
  vbuf_set_slice(&arg->op->message_payload, slice_from_vbuf(&arg->qepdu->msg));
  smpp_op_encode_data(arg->op);
  return 0;
}

bool incoming(const connectorthread_t *ct) {
  return ct->cc->connector != nullptr && ct->cc->connector->type == 1;
}

}  // namespace

int smpp_op_submit_and_deliver_sm(connectorthread_t *ct, qepdu_t *qepdu, uint32_t command_id) {
  return smpp_push_op_qepdu(ct, command_id, build_submit, qepdu);
}

int smpp_op_data_sm(connectorthread_t *ct, qepdu_t *qepdu) {
  return smpp_push_op_qepdu(ct, SMPP_OP_DATA_SM, build_data, qepdu);
}

int smpp_push_op_qepdu(connectorthread_t *ct, uint32_t command_id, smpp_builder_t builder,
                       qepdu_t *qepdu) {
  smpp_build_arg_t arg;
  smpp_build_arg_init(&arg);
  arg.qepdu = qepdu;
  const int rc = smpp_push_op(ct, command_id, builder, &arg);
  smpp_build_arg_destroy(&arg);
  return rc;
}

uint32_t smpp_send_command(int msgtype, int smscop, int messagemode, int bound_version,
                           int incoming_connector) {
  if (bound_version <= 33 && smscop == OZM_SMSCOP_SEND2) smscop = OZM_SMSCOP_SEND;
  if (bound_version > 33 && messagemode == 2) smscop = OZM_SMSCOP_SEND2;
  switch (msgtype) {
    case OZM_MSGTYPE_DELETE:
      return SMPP_OP_CANCEL_SM;
    case OZM_MSGTYPE_MODIFY:
      return SMPP_OP_REPLACE_SM;
    case OZM_MSGTYPE_QUERY:
      return SMPP_OP_QUERY_SM;
    default:
      break;
  }
  switch (smscop) {
    case OZM_SMSCOP_SEND:
      return incoming_connector ? SMPP_OP_DELIVER_SM : SMPP_OP_SUBMIT_SM;
    case OZM_SMSCOP_SEND2:
      return SMPP_OP_DATA_SM;
    case OZM_SMSCOP_DELETE:
      return SMPP_OP_CANCEL_SM;
    case OZM_SMSCOP_REPLACE:
      return SMPP_OP_REPLACE_SM;
    case OZM_SMSCOP_QUERY:
      return SMPP_OP_QUERY_SM;
    default:
      return 0;
  }
}

int smpp_send(connectorthread_t *ct, qepdu_t **qepdup) {
  static const char fn[] = "smpp_send";
  if (ct == nullptr || ct->cc == nullptr || qepdup == nullptr || *qepdup == nullptr) return -1;
  connectorchild_t *cc = ct->cc;
  qepdu_t *pdu = *qepdup;
  QE *qe = pdu->qe;
  const int msgtype = qe != nullptr ? qe_option_getint(qe, OZM_KEY_MSGTYPE, 1) : 1;
  cc_log(cc, XLOG_DEBUG, "%s: %s enter for qe %s, msgtype %d state 0x%02x\n", fn, cc->nameno,
         qe != nullptr ? qe_id_s(qe) : "", msgtype, static_cast<int>(ct->state));
  if (msgtype == OZM_MSGTYPE_LOGIN) {
    if (qe != nullptr) qe->op_after_unlock = QE_OP_FREE;
    return 0;
  }
  const connector_t *c = cc->connector;
  const int defop = c != nullptr && c->smscop > 0 ? static_cast<int>(c->smscop) : 1;
  const int smscop = qe != nullptr ? qe_option_getint(qe, OZM_KEY_SMSCOP, defop) : defop;
  const int mode = qe != nullptr ? qe_option_getint(qe, OZM_KEY_MESSAGEMODE, 0) : 0;
  const int version = cc->interfaceversion > 0 ? cc->interfaceversion : 34;
  const uint32_t command = smpp_send_command(msgtype, smscop, mode, version, incoming(ct));
  switch (command) {
    case SMPP_OP_SUBMIT_SM:
    case SMPP_OP_DELIVER_SM:
      *qepdup = nullptr;
      return smpp_op_submit_and_deliver_sm(ct, pdu, command);
    case SMPP_OP_DATA_SM:
      *qepdup = nullptr;
      return smpp_op_data_sm(ct, pdu);
    default:
      // query_sm, cancel_sm and replace_sm have no builder on this side yet.
      cc_log(cc, XLOG_WARNING, "%s: %s cannot send msgtype %d with operation %d (%s)\n", fn,
             cc->nameno, msgtype, smscop, command != 0 ? smpp_opname(command) : "unknown");
      return -1;
  }
}
