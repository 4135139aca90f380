// The answers a proxied SMPP client gets from another thread: the delayed response to a message
// once its partner session has answered it, the bind answer once the partner's bind was answered,
// and the unbind answer once the partners have logged out.
//
// Each runs on the partner's thread (or the proxy service's), never on the client instance's own,
// so the response is queued on that instance's pending replies and its writer sends it: one
// writer per connection. The instance itself is only read here (state, bind type, version) and
// its unbind mark set under its threadlock.
#include <stdio.h>

#include "base/log.h"
#include "base/mutex.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/csm.h"
#include "message/ozm.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "protocol/smpp/smpp.h"
#include "services/proxy.h"

namespace {

constexpr int kUnmapped = 0xFF;

const char *name_of(const connectorchild_t *cc) {
  return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "-";
}

uint32_t be32(const char *p) {
  const auto *u = reinterpret_cast<const unsigned char *>(p);
  return static_cast<uint32_t>(u[0]) << 24 | static_cast<uint32_t>(u[1]) << 16 |
         static_cast<uint32_t>(u[2]) << 8 | u[3];
}

// Encode respop for cc and queue it for cc's writer.
int queue_response(connectorchild_t *cc, smpp_op_t *respop) {
  smpp_build_response(cc, respop);
  return smpp_push_record_cc(cc, &respop->header, static_cast<int>(vbuf_length(&respop->data)),
                             vbuf_notnull(&respop->data), nullptr);
}

// The bind response id for the bind type the client asked for.
uint32_t bind_response_id(int bindtype) {
  switch (bindtype) {
    case BINDTYPE_RX: return SMPP_OP_BIND_RECEIVER_RESP;
    case BINDTYPE_TX: return SMPP_OP_BIND_TRANSMITTER_RESP;
    default: return SMPP_OP_BIND_TRANSCEIVER_RESP;
  }
}

// The partner's bind status in a login reply: the stored header's command_status, else the
// STATUS option; a reply that says neither refuses.
int reply_status(const QE *qe) {
  if (qe == nullptr) return SMPP_ESME_RSYSERR;
  const slice_t head = qe_option_get_slice(qe, OZM_KEY_SMPP_PDU_HEADER);
  if (head.ptr != nullptr && head.len == SMPP_HEADER_SIZE)
    return static_cast<int>(be32(head.ptr + 8));
  return qe_option_getint(qe, OZM_KEY_STATUS, SMPP_ESME_RSYSERR);
}

}  // namespace

int smpp_post_response(connectorchild_t *cc, void *entry, int status) {
  static const char fn[] = "smpp_post_response";
  QE *qe = static_cast<QE *>(entry);
  if (qe == nullptr || qe->more == nullptr) return 0;
  qe_more_t *more = qe->more;
  auto *pd = static_cast<smpp_pd_t *>(more->proxydata);
  more->post_response = nullptr;
  if (pd == nullptr) return 0;
  more->proxydata = nullptr;
  connectorchild_t *target = pd->cc;
  cc_log(cc, XLOG_DEBUG, "%s: enter for qe %s proxy-cc `%s'\n", fn, qe_id_s(qe),
         name_of(target));
  if (target == nullptr) {
    target = connector_getmyproxycc(cc);
    cc_log(cc, XLOG_DEBUG, "%s: using default proxy cc `%s' instead\n", fn, name_of(target));
  }
  int rc = 0;
  if (target == nullptr) {
    rc = -1;
  } else if (cc_getstate(target) == ZRTTHREADSTATE_IDLE) {
    cc_log(target, XLOG_DEBUG, "%s: %s is idle, ignoring reply for qe %s\n", fn, name_of(target),
           qe_id_s(qe));
  } else {
    cc_log(target, XLOG_DEBUG, "%s: %s qe %s operation 0x%02x trn %d status %d\n", fn,
           name_of(target), qe_id_s(qe), static_cast<unsigned>(pd->operation), pd->trn, status);
    smpp_op_t *r = smpp_op_create();
    const uint32_t id = static_cast<uint32_t>(pd->operation) | SMPP_RESPONSE_BIT;
    r->header.command_id = id;
    r->header.trn = pd->trn;
    r->header.command_status =
        status == 0 ? 0 : connector_proxied_error(target, status, kUnmapped, nullptr);
    if (r->header.command_status == 0 && id != SMPP_OP_DELIVER_SM_RESP) {
      qeid_t qid;
      qid.i = qe_id_i(qe);
      snprintf(qid.s, sizeof qid.s, "%s", qe_id_s(qe));
      smpp_add_message_id(target, r, &qid);
    }
    rc = queue_response(target, r);
    smpp_op_free(r);
  }
  smpp_pd_free(pd);
  return rc;
}

int smpp_post_login_response(connectorchild_t *cc, QE *qe, int trn) {
  static const char fn[] = "smpp_post_login_response";
  if (cc == nullptr) {
    qe_free(qe);
    return -1;
  }
  const int bindtype = cc_getbindtype(cc);
  cc_log(cc, XLOG_DEBUG, "%s: %s trn %d for mode %d\n", fn, name_of(cc), trn, bindtype);
  const int status = reply_status(qe);
  qe_free(qe);
  smpp_op_t *r = smpp_op_create();
  r->header.command_id = bind_response_id(bindtype);
  r->header.command_status = status;
  r->header.trn = trn;
  if (status == 0) {
    // Bound only now: the gateway checked the client, and the partner's bind was accepted.
    smpp_bind(cc, r->header.command_id);
    smpp_build_login_respop(cc, r);
  }
  const int rc = queue_response(cc, r);
  smpp_op_free(r);
  if (status == 0) csm_handle_event(cc->csm, CSM_EVENT_BIND_RESPONSE_SENT, nullptr);
  return rc;
}

int smpp_post_unbind_response(connectorchild_t *cc, QE *qe, int trn) {
  qe_free(qe);
  if (cc == nullptr) return -1;
  smpp_header_t header;
  header.command_id = SMPP_OP_UNBIND_RESP;
  header.command_status = 0;
  header.trn = trn;
  header.datalen = 0;
  smpp_pdudump(cc, &header, nullptr, 0);
  mutex_lock(&cc->threadlock);
  cc->unbindreceived = trn != 0 ? trn : 1;
  mutex_unlock(&cc->threadlock);
  return smpp_push_record_cc(cc, &header, 0, nullptr, nullptr);
}
