// Sending one message part on an SMPP session: the request a queued entry becomes (by its
// MSGTYPE, its SMSCOP and the version the instance bound with), built by the request builders
// (smpp_out.h) and queued.
//
// The part belongs to the request path once an operation is chosen: the caller's pointer is
// cleared and the pending record (or a builder's refusal) frees it.
#include "base/log.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/send/qepdu.h"
#include "message/ozm.h"
#include "message/queuetype.h"
#include "protocol/smpp/smpp.h"
#include "protocol/smpp/smpp_out.h"

namespace {

// A thread whose instance has no connector counts as outgoing, so its ordinary messages leave as
// submit_sm rather than deliver_sm.
bool incoming(const connectorthread_t *ct) {
  return ct->cc->connector != nullptr && ct->cc->connector->type == 1;
}

}  // namespace

// One builder serves both directions; command_id alone tells submit_sm from deliver_sm, so the
// caller must pass one of those two.
int smpp_op_submit_and_deliver_sm(connectorthread_t *ct, qepdu_t *qepdu, uint32_t command_id) {
  return smpp_push_op_qepdu(ct, command_id, smpp_build_submit, qepdu);
}

int smpp_op_data_sm(connectorthread_t *ct, qepdu_t *qepdu) {
  return smpp_push_op_qepdu(ct, SMPP_OP_DATA_SM, smpp_build_data, qepdu);
}

int smpp_op_replace_sm(connectorthread_t *ct, qepdu_t *qepdu) {
  return smpp_push_op_qepdu(ct, SMPP_OP_REPLACE_SM, smpp_build_replace, qepdu);
}

int smpp_op_cancel_sm(connectorthread_t *ct, qepdu_t *qepdu) {
  return smpp_push_op_qepdu(ct, SMPP_OP_CANCEL_SM, smpp_build_cancel, qepdu);
}

int smpp_op_query_sm(connectorthread_t *ct, qepdu_t *qepdu) {
  return smpp_push_op_qepdu(ct, SMPP_OP_QUERY_SM, smpp_build_query, qepdu);
}

// The argument block lives on this stack frame and is destroyed as soon as smpp_push_op returns,
// so a builder must not leave a pointer to it in anything that outlives the call.
int smpp_push_op_qepdu(connectorthread_t *ct, uint32_t command_id, smpp_builder_t builder,
                       qepdu_t *qepdu) {
  smpp_build_arg_t arg;
  smpp_build_arg_init(&arg);
  arg.qepdu = qepdu;
  const int rc = smpp_push_op(ct, command_id, builder, &arg);
  smpp_build_arg_destroy(&arg);
  return rc;
}

// The message type outranks the operation: a DELETE, MODIFY or QUERY type decides the command
// whatever smscop says. Only for the other types does smscop choose, and 0 means that no command
// fits.
uint32_t smpp_send_command(int msgtype, int smscop, int messagemode, int bound_version,
                           int incoming_connector) {
  // The two version tests exclude each other, so at most one rewrite applies. With version 33,
  // SEND2 falls back to SEND and becomes submit_sm or deliver_sm; with version 34 and message mode
  // 2, even a plain SEND becomes data_sm.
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

// When this returns -1, *qepdup is still set and the part remains the caller's.
int smpp_send(connectorthread_t *ct, qepdu_t **qepdup) {
  static const char fn[] = "smpp_send";
  if (ct == nullptr || ct->cc == nullptr || qepdup == nullptr || *qepdup == nullptr) return -1;
  connectorchild_t *cc = ct->cc;
  if (smpp_send_raw(ct, qepdup, 1)) return 0;  // a raw entry goes out as it came
  qepdu_t *pdu = *qepdup;
  QE *qe = pdu->qe;
  const int msgtype = qe != nullptr ? qe_option_getint(qe, OZM_KEY_MSGTYPE, 1) : 1;
  cc_log(cc, XLOG_DEBUG, "%s: %s enter for qe %s, msgtype %d state 0x%02x\n", fn, cc->nameno,
         qe != nullptr ? qe_id_s(qe) : "", msgtype, static_cast<int>(ct->state));
  // A login entry puts nothing on the wire: it counts as done, and its queue entry is marked to be
  // freed at unlock.
  if (msgtype == OZM_MSGTYPE_LOGIN) {
    if (qe != nullptr) qe->op_after_unlock = QE_OP_FREE;
    return 0;
  }
  const connector_t *c = cc->connector;
  // The operation comes from the entry's own SMSCOP, else from a positive smscop on the connector,
  // else it is 1.
  const int defop = c != nullptr && c->smscop > 0 ? static_cast<int>(c->smscop) : 1;
  const int smscop = qe != nullptr ? qe_option_getint(qe, OZM_KEY_SMSCOP, defop) : defop;
  const int mode = qe != nullptr ? qe_option_getint(qe, OZM_KEY_MESSAGEMODE, 0) : 0;
  // An instance without a recorded version is treated as 34, which keeps data_sm available to it.
  const int version = cc->interfaceversion > 0 ? cc->interfaceversion : 34;
  const uint32_t command = smpp_send_command(msgtype, smscop, mode, version, incoming(ct));
  // Each operation clears *qepdup before its call, not after it: the call may already have freed
  // the part when it returns an error, and the caller must not then free it a second time.
  switch (command) {
    case SMPP_OP_SUBMIT_SM:
    case SMPP_OP_DELIVER_SM:
      *qepdup = nullptr;
      return smpp_op_submit_and_deliver_sm(ct, pdu, command);
    case SMPP_OP_DATA_SM:
      *qepdup = nullptr;
      return smpp_op_data_sm(ct, pdu);
    case SMPP_OP_REPLACE_SM:
      *qepdup = nullptr;
      return smpp_op_replace_sm(ct, pdu);
    case SMPP_OP_CANCEL_SM:
      *qepdup = nullptr;
      return smpp_op_cancel_sm(ct, pdu);
    case SMPP_OP_QUERY_SM:
      *qepdup = nullptr;
      return smpp_op_query_sm(ct, pdu);
    default:
      cc_log(cc, XLOG_WARNING, "%s: %s cannot send msgtype %d with operation %d\n", fn,
             cc->nameno, msgtype, smscop);
      return -1;
  }
}
