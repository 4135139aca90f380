// Reading on a raw-proxied SMPP session: PDUs pass between a client session and its partner
// sessions unchanged. Requests become raw entries queued on the partner instance (which gives
// them its own sequence numbers, smpp_raw_send.cc); responses are matched through the session's
// transaction map to the request they answer and go back to the session that sent it, with that
// session's sequence number restored.
//
// What the gateway answers itself: a client's bind (after its own credential check, and only once
// the partner's bind was answered), enquire_link, and every request it cannot forward (0x08, so
// a client never waits for a time-out). A response whose sequence number is not in the map is
// dropped with a warning: it answers nothing the gateway forwarded.
//
// Runs on the reading instance's thread. Answers to other instances are queued on their pending
// replies (their writer sends them); the transaction map is used under the proxy information's
// lock, held only around the lookup.
#include <string.h>

#include <string>

#include "base/thread/deadline.h"
#include "base/log.h"
#include "base/mutex.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "connector/csm.h"
#include "connector/receive/seams.h"
#include "message/ozm.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "protocol/smpp/smpp.h"
#include "protocol/smpp/smpp_int.h"
#include "services/cmr.h"
#include "services/proxy.h"

namespace {

constexpr const char *kFunc = "smpp_process_raw";
constexpr int kWriteFailed = 13;
constexpr int kIncoming = 1;

int bindtype_of(uint32_t id) {
  switch (id) {
    case SMPP_OP_BIND_RECEIVER: return BINDTYPE_RX;
    case SMPP_OP_BIND_TRANSMITTER: return BINDTYPE_TX;
    default: return BINDTYPE_TRX;
  }
}

// Answer the PDU here: its response id (or GENERIC_NACK), the status, no body.
int answer(connectorthread_t *ct, const smpp_op_t *op, uint32_t id, int status) {
  smpp_header_t header;
  header.command_id = id;
  header.command_status = status;
  header.trn = op->header.trn;
  header.datalen = 0;
  smpp_pdudump(ct->cc, &header, nullptr, 0);
  return smpp_push_record(ct, &header, 0, nullptr, nullptr);
}

// A client's bind: the gateway's own checks first (version, credentials), then the partner's
// login; the session is bound when the partner's bind answer comes (smpp_post_login_response).
int raw_bind(connectorthread_t *ct, smpp_op_t *op) {
  connectorchild_t *cc = ct->cc;
  const uint32_t cmd = op->header.command_id;
  int status = op->decode_status != SMPP_DECODE_OK ? op->decode_status : SMPP_ESME_ROK;
  if (status == 0 && cc_getstate(cc) == ZRTTHREADSTATE_BOUND) status = SMPP_ESME_RALYBND;
  if (status == 0) status = smpp_do_login(ct, op);
  if (status == 0 && connector_getmyproxycc(cc) == nullptr) {
    cc_log(cc, XLOG_WARNING, "%s: %s no proxy connector!\n", kFunc, cc->nameno);
    status = SMPP_ESME_RSYSERR;
  }
  if (status != 0) {
    const int rc = answer(ct, op, cmd | SMPP_RESPONSE_BIT, status);
    if (status == SMPP_ESME_RINVPASWD) smpp_idle_after_answer(ct);
    return rc != 0 ? kWriteFailed : 0;
  }
  std::string user(vbuf_notnull(&op->system_id), vbuf_length(&op->system_id));
  // With accounts the login has set the user; without, the client's system_id names it.
  if (cc->connector == nullptr || cc->connector->auh == nullptr)
    connector_set_username(cc, user.c_str());
  cc_log(cc, XLOG_DEBUG, "%s: %s saving username `%s' and interfaceversion %d\n", kFunc,
         cc->nameno, user.c_str(), cc->interfaceversion);
  // The bind type the answer will carry; the state stays CONNECTED until the partner answers.
  cc_setbindtype(cc, bindtype_of(cmd));
  ct->bindtype = bindtype_of(cmd);
  QE *qe = smpp_build_raw_qe(ct, op, nullptr);
  const int rc = proxy_login(cc, qe, op->header.trn, smpp_post_login_response);
  csm_handle_event(cc->csm, CSM_EVENT_GOT_BIND_REQUEST, nullptr);
  return rc;
}

int raw_unbind(connectorthread_t *ct, smpp_op_t *op) {
  connectorchild_t *cc = ct->cc;
  const int trn = op->header.trn;
  if (cc->csm != nullptr) {
    (void)smpp_post_unbind_response(cc, nullptr, trn);
    csm_handle_event(cc->csm, CSM_EVENT_GOT_UNBIND_REQUEST, nullptr);
    return proxy_logout(cc, nullptr, trn, nullptr);
  }
  QE *qe = smpp_build_raw_qe(ct, op, nullptr);
  return proxy_logout(cc, qe, trn, smpp_post_unbind_response);
}

// The partner SMSC's answer to the bind this session sent with its own credentials.
int raw_bind_response(connectorthread_t *ct, smpp_op_t *op) {
  connectorchild_t *cc = ct->cc;
  int status = op->header.command_status;
  cc_clearproxyflag(cc, PROXY_FLAG_BIND_PENDING);
  if (status == 0) {
    smpp_bind(cc, SMPP_OP_BIND_TRANSCEIVER);
    ct->state = ZRTTHREADSTATE_BOUND;
    ct->bindtype = BINDTYPE_TRX;
  } else {
    cc_log(cc, XLOG_WARNING, "%s: %s partner refused the bind with 0x%02x\n", kFunc, cc->nameno,
           status);
  }
  const int fatal = status == 0x0E || status == 0x0F || status == 0x53;
  proxy_login_reply(cc, smpp_build_raw_qe(ct, op, nullptr), fatal);
  csm_handle_event(cc->csm, CSM_EVENT_GOT_BIND_RESPONSE, &status);
  return 0;
}

// The request this response answers, taken out of the transaction map: its partner link (owned
// by the caller; null when not found) and its sequence number on that session.
proxyentryinfo_t *take_request(connectorchild_t *cc, int trn, bool *found, int *origtrn) {
  *found = false;
  proxyinfo_t *p = cc->proxyinfo;
  if (p == nullptr) return nullptr;
  proxytrninfo_t *info = nullptr;
  {
    MutexGuard guard(&p->lock);
    int vlen = 0;
    const void *v = tcmapget(p->trnmap, &trn, sizeof trn, &vlen);
    if (v != nullptr && vlen == static_cast<int>(sizeof info)) {
      memcpy(&info, v, sizeof info);
      tcmapout(p->trnmap, &trn, sizeof trn);
    }
  }
  cc_log(cc, XLOG_DEBUG, "%s: %s lookup trn %d got infop at %p\n", kFunc, cc->nameno, trn,
         static_cast<void *>(info));
  if (info == nullptr) return nullptr;
  *found = true;
  *origtrn = info->trn;
  proxyentryinfo_t *link = info->entryinfo;
  info->entryinfo = nullptr;
  if (link == nullptr)
    cc_log(cc, XLOG_WARNING, "%s: %s trninfo at %p has entryinfo NULL!\n", kFunc, cc->nameno,
           static_cast<void *>(info));
  else
    cc_log(cc, XLOG_DEBUG, "%s: %s found trn %d and target %s,%d in trninfo at %p\n", kFunc,
           cc->nameno, trn, connector_name(link->connector), link->instance,
           static_cast<void *>(info));
  proxytrninfo_free(info);
  return link;
}

// A response goes back to the session whose request it answers, with that session's number.
int forward_response(connectorthread_t *ct, smpp_op_t *op) {
  connectorchild_t *cc = ct->cc;
  bool found = false;
  int origtrn = 0;
  proxyentryinfo_t *link = take_request(cc, op->header.trn, &found, &origtrn);
  if (!found) {
    cc_log(cc, XLOG_WARNING, "%s: %s dropping %s trn %d: it answers no forwarded request\n",
           kFunc, cc->nameno, smpp_opname(op->header.command_id), op->header.trn);
    return 0;
  }
  connectorchild_t *target =
      link != nullptr ? connector_getchild(link->connector, link->instance) : nullptr;
  cc_log(cc, XLOG_DEBUG, "%s: %s command %lx status %x\n", kFunc, cc->nameno,
         static_cast<unsigned long>(op->header.command_id),
         static_cast<unsigned>(op->header.command_status));
  proxyentryinfo_free(link);
  if (target == nullptr) {
    cc_log(cc, XLOG_DEBUG, "%s: %s no proxy connector!\n", kFunc, cc->nameno);
    return -1;
  }
  smpp_header_t header = op->header;
  header.trn = origtrn;
  const int length = static_cast<int>(vbuf_length(&op->data));
  header.datalen = length;
  cc_log(cc, XLOG_DEBUG, "%s: %s forwarding response with data size %d to %s\n", kFunc,
         cc->nameno, length, target->nameno != nullptr ? target->nameno : "");
  smpp_pdudump(target, &header, op, 0);
  return smpp_push_record_cc(target, &header, length, vbuf_notnull(&op->data), nullptr);
}

// A request becomes a raw entry pinned to a partner instance; one the gateway cannot pass on is
// answered 0x08.
int forward_request(connectorthread_t *ct, smpp_op_t *op, connector_t *preferred) {
  connectorchild_t *cc = ct->cc;
  // A client passes nothing on before its bind was checked and answered.
  if (cc->connector != nullptr && cc->connector->type == kIncoming &&
      cc_getstate(cc) != ZRTTHREADSTATE_BOUND)
    return answer(ct, op, op->header.command_id | SMPP_RESPONSE_BIT, SMPP_ESME_RINVBNDSTS);
  proxyentryinfo_t *link = proxyentryinfo_create(cc);
  cc_log(cc, XLOG_DEBUG, "%s: %s creating entryinfo with %s at %p\n", kFunc, cc->nameno,
         connector_name(cc->connector), static_cast<void *>(link));
  QE *qe = smpp_build_raw_qe(ct, op, link);
  int instance = -1;
  connector_t *target =
      qe != nullptr ? proxy_nextroutingtarget(cc, qe, &instance, preferred) : nullptr;
  if (target == nullptr || instance < 0) {
    cc_log(cc, XLOG_DEBUG, "%s: %s no proxy connector!\n", kFunc, cc->nameno);
    qe_free(qe);
    return answer(ct, op, op->header.command_id | SMPP_RESPONSE_BIT, SMPP_ESME_RSYSERR);
  }
  cc_log(cc, XLOG_DEBUG, "%s: %s command %lx status %x\n", kFunc, cc->nameno,
         static_cast<unsigned long>(op->header.command_id),
         static_cast<unsigned>(op->header.command_status));
  cc_log(cc, XLOG_DEBUG, "%s: %s created raw qe at %p with data size %d, routing to %s,%d\n",
         kFunc, cc->nameno, static_cast<void *>(qe), static_cast<int>(vbuf_length(&op->data)),
         connector_name(target), instance);
  qe_option_replaceint(qe, OZM_KEY_INSTANCE, instance);
  const time_t now = get_timing_secs(nullptr);
  if (cc->connector != nullptr) qstats_inc(cc->connector->qstats, now);
  qstats_inc(cc->qstats, now);
  const int rc = connector_addqe_and_log(cc, target, qe, CONNECTOR_ADDQE_NOROUTELOG | 0x1, nullptr);
  if (rc != 0) {
    cc_log(cc, XLOG_DEBUG, "%s: %s partner refused the entry with %d\n", kFunc, cc->nameno, rc);
    return answer(ct, op, op->header.command_id | SMPP_RESPONSE_BIT, SMPP_ESME_RSYSERR);
  }
  return 0;
}

}  // namespace

int smpp_process_raw(connectorthread_t *ct, smpp_op_t *op) {
  if (ct == nullptr || ct->cc == nullptr || op == nullptr) return 0;
  connectorchild_t *cc = ct->cc;
  const uint32_t cmd = op->header.command_id;
  if (op->decode_status == SMPP_DECODE_FRAMING)
    return answer(ct, op, SMPP_OP_GENERIC_NACK, SMPP_ESME_RINVCMDLEN);
  switch (cmd) {
    case SMPP_OP_BIND_RECEIVER:
    case SMPP_OP_BIND_TRANSMITTER:
    case SMPP_OP_BIND_TRANSCEIVER:
      return raw_bind(ct, op);
    case SMPP_OP_QUERY_SM:
    case SMPP_OP_REPLACE_SM:
    case SMPP_OP_CANCEL_SM: {
      std::string id(vbuf_notnull(&op->messageid), vbuf_length(&op->messageid));
      cc_log(cc, XLOG_DEBUG, "%s: %s cancel message id `%s'\n", kFunc, cc->nameno, id.c_str());
      return forward_request(ct, op, proxy_get_for_messageid(cc, &op->messageid));
    }
    case SMPP_OP_UNBIND:
      return raw_unbind(ct, op);
    case SMPP_OP_ENQUIRE_LINK:
      return answer(ct, op, SMPP_OP_ENQUIRE_LINK_RESP, SMPP_ESME_ROK) != 0 ? kWriteFailed : 0;
    case SMPP_OP_BIND_RECEIVER_RESP:
    case SMPP_OP_BIND_TRANSMITTER_RESP:
    case SMPP_OP_BIND_TRANSCEIVER_RESP:
      return raw_bind_response(ct, op);
    case SMPP_OP_ENQUIRE_LINK_RESP:
      return 0;
    case SMPP_OP_UNBIND_RESP:
      proxy_logout_reply(cc);
      return 0;
    default:
      break;
  }
  if (cmd & SMPP_RESPONSE_BIT) return forward_response(ct, op);
  return forward_request(ct, op, nullptr);
}
