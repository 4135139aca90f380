// The SMPP dispatcher: one decoded PDU of the thread's instance is answered (or, for a response,
// matched to its request) and its state-machine event raised.
//
// The response record is the thread context's (ct->protoinfo), cleared for every PDU, so that
// answering needs no allocation. Requests whose body did not decode are answered with their own
// response id and the reader's status; framing errors with GENERIC_NACK 0x02 (the reader closes
// the link afterwards). Everything runs on the instance's thread that read the PDU, but for the
// answer to an accepted message: that is built in its save's completion (smpp_receive.cc), while
// this thread reads on.
#include <stdio.h>
#include <string.h>

#include <string>

#include "base/log.h"
#include "base/mutex.h"
#include "base/log/profiling.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/core/response.h"
#include "connector/csm.h"
#include "connector/log/log.h"
#include "connector/log/logdata.h"
#include "connector/receive/receive.h"
#include "connector/send/send.h"
#include "connector/session/session.h"
#include "message/option/qeops.h"
#include "policy/access.h"
#include "protocol/smpp/smpp.h"
#include "protocol/smpp/smpp_int.h"
#include "protocol/smpp/smpp_submit.h"
#include "services/merge_in.h"
#include "services/proxy.h"

namespace {

constexpr const char *kFunc = "smpp_process";

bool is_bound(const connectorthread_t *ct) { return ct->state == ZRTTHREADSTATE_BOUND; }

bool hexid(const connector_t *c) {
  return c != nullptr && (connector_peekflags(c, CONNECTOR_FLAGS_WORD0) & CONNECTOR_FLAG_HEXID);
}

bool is_bind(uint32_t id) {
  return id == SMPP_OP_BIND_RECEIVER || id == SMPP_OP_BIND_TRANSMITTER ||
         id == SMPP_OP_BIND_TRANSCEIVER;
}

// What one PDU did, for the steps after the dispatch.
struct Outcome {
  int status = 0;
  bool answer = true;      // a response is written
  int event = CSM_EVENT_NONE;
  int event_after_ok = CSM_EVENT_NONE;  // raised only when the response went out with status 0
  bool idle_after = false;  // a refused login: the instance goes idle once answered
};

constexpr int kReceiveFlood = 8;  // receive processing's flood refusal: the session is unbound

void message_pdu(connectorthread_t *ct, smpp_op_t *op, connectorresp_t *resp, Outcome *out) {
  connectorchild_t *cc = ct->cc;
  if (!smpp_can_receive(ct)) {
    out->status = SMPP_ESME_RINVBNDSTS;
  } else if (op->esm_class > 0 && (op->esm_class & SMPP_ESM_RECEIPT_MASK) != 0) {
    out->status = smpp_handle_receipt(ct, op, resp);
  } else if (cc_check_credits(cc) != 0) {
    out->status = SMPP_ESME_RSYSERR;
  } else {
    out->status = smpp_handle_submit(ct, op, resp, connector_getmyproxycc(cc));
    if (out->status != 0) access_charge_giveback(cc);  // refused after its credit check
  }
}

// Hand an accepted message to routing and turn the result into the response's status and id. A
// session without proxy partner answers in the hand-off's completion (after the message's synced
// save) unless it completed at once; a proxied session answers once its partner did.
void route_message(connectorthread_t *ct, smpp_op_t *op, connectorresp_t *resp, qeid_t *id,
                   Outcome *out) {
  connectorchild_t *cc = ct->cc;
  smpp_op_t *respop = static_cast<smpp_op_t *>(resp->respop);
  QE *qe = resp->qe;
  resp->qe = nullptr;
  qeid_t local;
  qeid_t *got = id != nullptr ? id : &local;
  int rc = 0;
  // A part that a merging connector takes is answered with the id it got there; the whole
  // message is routed once it is complete.
  vbuf_t mergeid;
  vbuf_init0(&mergeid);
  const bool merged = merge_in_add(ct, qe, &mergeid) == 1;
  if (merged) {
    got->i = 0;
    snprintf(got->s, sizeof got->s, "%.*s", static_cast<int>(vbuf_length(&mergeid)),
             vbuf_notnull(&mergeid));
    vbuf_freeptr(&mergeid);
    out->status = SMPP_ESME_ROK;
    if (op->header.command_id != SMPP_OP_DELIVER_SM) smpp_add_message_id(cc, respop, got);
    return;
  }
  vbuf_freeptr(&mergeid);
  if (connector_getmyproxycc(cc) != nullptr) {
    resp->delayed = 1;
    qe_more_t *more = qe_more(qe);
    if (more != nullptr) {
      more->proxydata = smpp_pd_create(cc, op->header.command_id, op->header.trn);
      more->proxydata_free = smpp_pd_free;
      more->post_response = smpp_post_response;
    }
    rc = connector_handle_received(cc, qe, got, &respop->additional_status_info_text);
    if (rc != 0) {
      // Refused before it reached the partner: nobody answers later, so the refusal goes now.
      cc_log(cc, XLOG_DEBUG, "%s: %s receive processing refused with %d\n", kFunc, cc->nameno, rc);
      resp->delayed = 0;
    }
  } else {
    smpp_receive_outcome_t outcome;
    outcome.status_info_text = &respop->additional_status_info_text;
    smpp_receive_async(cc, op->header.command_id, op->header.trn, qe, &outcome);
    if (!outcome.done) {
      out->answer = false;  // the completion answers
      return;
    }
    rc = outcome.result;
    *got = outcome.id;
  }
  out->status = smpp_receive_status(rc);
  // On the state machine the unbind goes out after the answer; the instance thread's session
  // reads the framework's unbind flag that the refusal set.
  if (rc == kReceiveFlood) out->event = CSM_EVENT_UNBIND;
  if (!resp->delayed && out->status == 0 && op->header.command_id != SMPP_OP_DELIVER_SM)
    smpp_add_message_id(cc, respop, got);
}

// The SMSC's answer to our bind: bound with the bind type the answer names, or the login failed
// with the answer's status (so that the retry scheme can match it).
void bind_response(connectorthread_t *ct, smpp_op_t *op) {
  connectorchild_t *cc = ct->cc;
  int status = op->header.command_status;
  // A partner session that bound on its own before sending may send on now.
  if (ct->proxy_state != 0) cc_clearproxyflag(cc, PROXY_FLAG_BIND_PENDING);
  if (status != 0) {
    if (ct->proxy_state != 0) {
      cc_setreaderstate(cc, ZRTTHREADSTATE_IDLE);
      cc_setidle(cc);
    } else {
      connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, status);
    }
  } else {
    smpp_bind(cc, op->header.command_id);
    ct->state = ZRTTHREADSTATE_BOUND;
    ct->bindtype = cc_getbindtype(cc);
    std::string systemid(vbuf_notnull(&op->system_id), vbuf_length(&op->system_id));
    if (!systemid.empty()) {
      mutex_lock(&cc->threadlock);
      vbuf_set_slice(&cc->systemid, slice_from_vbuf(&op->system_id));
      mutex_unlock(&cc->threadlock);
    }
    connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc, logdata_create2(1, 0, systemid.c_str()));
    mutex_lock(&cc->threadlock);
    cc->failedconnects = 0;
    mutex_unlock(&cc->threadlock);
  }
  mutex_lock(&cc->queuelock);
  cc_log(cc, XLOG_DEBUG, "%s: %s logged in, cc->qe at %p proxy_state %d\n", kFunc, cc->nameno,
         static_cast<void *>(cc->qe), ct->proxy_state);
  mutex_unlock(&cc->queuelock);
  cc->reason = status;
  csm_handle_event(cc->csm, CSM_EVENT_GOT_BIND_RESPONSE, &status);
}

void response_pdu(connectorthread_t *ct, smpp_op_t *op) {
  connectorchild_t *cc = ct->cc;
  const uint32_t cmd = op->header.command_id;
  const uint32_t request = cmd & ~SMPP_RESPONSE_BIT;
  const bool outgoing = cc->connector != nullptr && cc->connector->type != 1;
  if (is_bind(request) && !outgoing) {
    cc_log(cc, XLOG_WARNING, "%s: %s Invalid bind response from IP %s.\n", kFunc, cc->nameno,
           cc->remoteip != nullptr ? cc->remoteip : "");
    connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, 3);
    return;
  }
  const bool message_resp = cmd == SMPP_OP_SUBMIT_SM_RESP || cmd == SMPP_OP_DELIVER_SM_RESP ||
                            cmd == SMPP_OP_DATA_SM_RESP;
  if (message_resp && hexid(cc->connector)) (void)smpp_hex_to_decimal(ct, &op->messageid);
  int respstatus = op->header.command_status;
  if (cmd == SMPP_OP_QUERY_SM_RESP) respstatus = smpp_system_status(op);
  const bool unbind_resp = cmd == SMPP_OP_UNBIND_RESP;
  connector_handle_response(ct, op->header.trn, static_cast<int>(request),
                            op->header.command_status, slice_from_vbuf(&op->messageid),
                            respstatus, nullptr, unbind_resp);
  if (is_bind(request)) {
    bind_response(ct, op);
  } else if (unbind_resp) {
    cc_setreaderstate(cc, ZRTTHREADSTATE_IDLE);
    cc_setstate(cc, ZRTTHREADSTATE_CONNECTED);
    cc_setflags(cc, CC_FLAG_ABORT);
    csm_handle_event(cc->csm, CSM_EVENT_GOT_UNBIND_RESPONSE, nullptr);
  }
}

void unbind(connectorthread_t *ct, smpp_op_t *op, Outcome *out) {
  connectorchild_t *cc = ct->cc;
  connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGOUT, cc, logdata_create1(1, 0));
  // The answers of the messages still being saved go out before the unbind_resp.
  connector_receive_wait(cc);
  mutex_lock(&cc->threadlock);
  cc->unbindreceived = op->header.trn != 0 ? op->header.trn : 1;
  mutex_unlock(&cc->threadlock);
  out->event = CSM_EVENT_GOT_UNBIND_REQUEST;
}

// The dispatch by command id of a decoded request or response.
void dispatch(connectorthread_t *ct, smpp_op_t *op, connectorresp_t *resp, qeid_t *id,
              Outcome *out) {
  connectorchild_t *cc = ct->cc;
  const uint32_t cmd = op->header.command_id;
  if (cmd & SMPP_RESPONSE_BIT) {
    out->answer = false;
    response_pdu(ct, op);
    return;
  }
  switch (cmd) {
    case SMPP_OP_BIND_RECEIVER:
    case SMPP_OP_BIND_TRANSMITTER:
    case SMPP_OP_BIND_TRANSCEIVER:
      out->status = smpp_handle_login(ct, op, resp);
      if (out->status == SMPP_ESME_RINVPASWD) out->idle_after = true;
      out->event_after_ok = CSM_EVENT_BIND_RESPONSE_SENT;
      break;
    case SMPP_OP_QUERY_SM:
      out->status = is_bound(ct) ? smpp_handle_query(ct, op, resp) : SMPP_ESME_RINVBNDSTS;
      break;
    case SMPP_OP_SUBMIT_SM:
    case SMPP_OP_DELIVER_SM:
    case SMPP_OP_DATA_SM:
      message_pdu(ct, op, resp, out);
      if (out->status == 0 && resp->qe != nullptr) route_message(ct, op, resp, id, out);
      break;
    case SMPP_OP_ALERT_NOTIFICATION:
      out->answer = false;
      break;
    case SMPP_OP_UNBIND:
      unbind(ct, op, out);
      break;
    case SMPP_OP_REPLACE_SM:
      out->status = is_bound(ct) ? smpp_handle_replace(ct, op) : SMPP_ESME_RINVBNDSTS;
      break;
    case SMPP_OP_CANCEL_SM:
      out->status = is_bound(ct) ? smpp_handle_cancel(ct, op) : SMPP_ESME_RINVBNDSTS;
      break;
    case SMPP_OP_ENQUIRE_LINK:
      out->status = is_bound(ct) ? SMPP_ESME_ROK : SMPP_ESME_RINVBNDSTS;
      break;
    default: {
      smpp_op_t *respop = static_cast<smpp_op_t *>(resp->respop);
      respop->header.command_id = SMPP_OP_GENERIC_NACK;
      out->status = op->header.datalen > SMPP_MAX_BODY ? SMPP_ESME_RINVCMDLEN : SMPP_ESME_RINVCMDID;
      cc_log(cc, XLOG_WARNING, "%s: %s unknown request 0x%08lx trn=%d, answered 0x%02x\n", kFunc,
             cc->nameno, static_cast<unsigned long>(cmd), op->header.trn, out->status);
      break;
    }
  }
}

// A record the reader could not decode: the answer its contract gives, or nothing for a
// response. Returns false when the record must be dispatched as it is.
bool undecoded(connectorthread_t *ct, smpp_op_t *op, smpp_op_t *respop, Outcome *out) {
  connectorchild_t *cc = ct->cc;
  if (op->decode_status == SMPP_DECODE_OK) return false;
  if (op->decode_status == SMPP_DECODE_FRAMING) {
    respop->header.command_id = SMPP_OP_GENERIC_NACK;
    out->status = SMPP_ESME_RINVCMDLEN;
    cc_log(cc, XLOG_WARNING, "%s: %s invalid command length %ld trn=%d, closing\n", kFunc,
           cc->nameno, static_cast<long>(op->header.datalen) + SMPP_HEADER_SIZE, op->header.trn);
    return true;
  }
  if (op->header.command_id & SMPP_RESPONSE_BIT) {
    cc_log(cc, XLOG_WARNING, "%s: %s dropping %s trn=%d whose body does not decode\n", kFunc,
           cc->nameno, smpp_opname(op->header.command_id), op->header.trn);
    out->answer = false;
    return true;
  }
  out->status = op->decode_status;
  cc_log(cc, XLOG_WARNING, "%s: %s %s trn=%d does not decode, answered 0x%02x\n", kFunc,
         cc->nameno, smpp_opname(op->header.command_id), op->header.trn, out->status);
  return true;
}

}  // namespace

int smpp_process(connectorthread_t *ct, smpp_op_t *op, qeid_t *id) {
  if (ct == nullptr || ct->cc == nullptr || op == nullptr) return 0;
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  ct_update2(ct, CT_UPDATE_INSTANCE);
  const uint32_t cmd = op->header.command_id;
  cc_log(cc, XLOG_DEBUG, "%s: %s %s cmd=0x%08lx trn=%d status=%d proxy state %d proxyinfo flags 0x%02x\n",
         kFunc, cc->nameno, smpp_opname(cmd), static_cast<unsigned long>(cmd), op->header.trn,
         op->header.command_status, static_cast<int>(ct->proxy_state), cc_getproxyflags(cc));
  smpp_pdudump(cc, &op->header, op, 1);

  const bool request = (cmd & SMPP_RESPONSE_BIT) == 0;
  if (request && ct->proxy_state != 0 && (cc_getproxyflags(cc) & SMPP_PROXY_SHUTTING_DOWN)) {
    cc_log(cc, XLOG_DEBUG, "%s: %s proxy shutting down, skipping this\n", kFunc, cc->nameno);
    return -1;
  }
  if (ct->proxy_state != 0 && (cc_getproxyflags(cc) & PROXY_FLAG_RAW))
    return smpp_process_raw(ct, op);  // passes through unchanged

  smpp_op_t *respop = smpp_session_respop(ct);
  respop->header.command_id = cmd | SMPP_RESPONSE_BIT;
  respop->header.command_status = 0;
  respop->header.trn = op->header.trn;
  connectorresp_t resp;
  connectorresp_init(&resp, respop);
  if (c != nullptr && c->esmclass_clearmask != 0 && op->esm_class >= 0)
    op->esm_class &= ~c->esmclass_clearmask;

  Outcome out;
  if (!undecoded(ct, op, respop, &out)) dispatch(ct, op, &resp, id, &out);
  if (resp.qe != nullptr) qe_free(resp.qe);  // built, then refused by a later step

  int rc = 0;
  if (out.answer && !resp.delayed) {
    respop->header.command_status = out.status;
    smpp_build_response(cc, respop);
    rc = smpp_push_record(ct, &respop->header, static_cast<int>(vbuf_length(&respop->data)),
                          vbuf_notnull(&respop->data), nullptr);
  }
  if (out.idle_after) smpp_idle_after_answer(ct);
  if (out.event != CSM_EVENT_NONE) csm_handle_event(cc->csm, out.event, nullptr);
  if (out.event_after_ok != CSM_EVENT_NONE && out.status == 0 && rc == 0)
    csm_handle_event(cc->csm, out.event_after_ok, nullptr);
  smpp_op_clear(respop);
  return rc;
}

void smpp_idle_after_answer(connectorthread_t *ct) {
  if (ct == nullptr || ct->cc == nullptr) return;
  connectorchild_t *cc = ct->cc;
  if (ct->flags & CT_FLAG_WRITER) {
    cc_setidle(cc);
    return;
  }
  mutex_lock(&cc->threadlock);
  if (cc->unbindreceived == 0) cc->unbindreceived = -1;
  mutex_unlock(&cc->threadlock);
}

int smpp_process_and_log(connectorthread_t *ct, smpp_op_t *op) {
  if (ct == nullptr || op == nullptr) return 0;
  profiling_t probe;
  profiling_init(&probe);
  profiling_start(&probe);
  qeid_t id;
  id.i = 0;
  id.s[0] = '\0';
  const int rc = smpp_process(ct, op, &id);
  if (rc == 0 && profiling_enabled && ct->cc != nullptr) {
    char hex[16];
    snprintf(hex, sizeof hex, "%08lx", static_cast<unsigned long>(op->header.command_id));
    std::string text = std::string("incoming ") + smpp_opname(op->header.command_id) + " (0x" +
                       hex + ") on " + (ct->cc->nameno != nullptr ? ct->cc->nameno : "");
    if (id.s[0] != '\0') text += std::string(" with message ") + id.s;
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append(&v, text.c_str());
    profiling_complete(&probe, &v);
    vbuf_freeptr(&v);
  }
  profiling_release(&probe);
  return rc;
}
