// Binding an SMPP session: a client's bind request on a server session, the bound state and
// bind type it gives, and whether the session may take a message PDU now.
//
// A session becomes BOUND here only: after a bind answered 0 (server side) or the proof of a
// bind sent (client side). On a connector without accounts the bind is accepted without a
// credential check; with accounts it is the login of the access control. The instance's state
// and bind type change through the framework's setters (threadlock); the thread context's copy
// is updated along, as it is what the rest of this PDU's dispatch reads.
#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/response.h"
#include "connector/csm.h"
#include "policy/access.h"
#include "protocol/smpp/smpp.h"

namespace {

struct BindKind {
  uint32_t command_id;
  int bindtype;
};
constexpr BindKind kBindKinds[] = {
    {SMPP_OP_BIND_TRANSMITTER, BINDTYPE_TX},
    {SMPP_OP_BIND_RECEIVER, BINDTYPE_RX},
    {SMPP_OP_BIND_TRANSCEIVER, BINDTYPE_TRX},
};

int interface_version_given(const connector_t *c) {
  return c != nullptr && (c->flags2 & CONNECTOR_FLAG2_INTERFACEVERSION_GIVEN) != 0;
}

}  // namespace

void smpp_bind(connectorchild_t *cc, uint32_t command_id) {
  static const char fn[] = "smpp_bind";
  if (cc == nullptr) return;
  const uint32_t id = command_id & ~SMPP_RESPONSE_BIT;
  cc_setstate(cc, ZRTTHREADSTATE_BOUND);
  cc_log(cc, XLOG_DEBUG, "%s: %s in state %d\n", fn, cc->nameno, ZRTTHREADSTATE_BOUND);
  for (const BindKind &k : kBindKinds) {
    if (k.command_id != id) continue;
    cc_setbindtype(cc, k.bindtype);
    cc_log(cc, XLOG_DEBUG, "%s: %s now has bind type %d\n", fn, cc->nameno, k.bindtype);
    if (k.bindtype == BINDTYPE_RX || k.bindtype == BINDTYPE_TRX)
      csm_handle_event(cc->csm, CSM_EVENT_CAN_RECEIVE, nullptr);
  }
}

int smpp_can_receive(connectorthread_t *ct) {
  if (ct == nullptr || ct->cc == nullptr) return 0;
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  if (ct->state == ZRTTHREADSTATE_CONNECTED && cc->bind_op_sent > 0) {
    // A client session: the peer sending a message has accepted our bind.
    smpp_bind(cc, static_cast<uint32_t>(cc->bind_op_sent));
    ct->state = ZRTTHREADSTATE_BOUND;
    ct->bindtype = cc_getbindtype(cc);
    int status = 0;
    csm_handle_event(cc->csm, CSM_EVENT_GOT_BIND_RESPONSE, &status);
  }
  int ret = 1;
  if (ct->state != ZRTTHREADSTATE_BOUND) {
    ret = 0;
  } else if (c != nullptr && c->type == 1 && ct->bindtype == BINDTYPE_RX) {
    ret = 0;  // a client bound as receiver does not submit
  } else if (c != nullptr && c->type == 2 && ct->bindtype == BINDTYPE_TX) {
    ret = 0;  // the gateway bound as transmitter receives nothing
  } else if (ct->cc_flags & CC_FLAG_CLOSING) {
    ret = 0;
  }
  cc_log(cc, XLOG_DEBUG2, "%s: %s connector mode %d ct->bindtype %d flags 0x%02x => ret %d\n",
         "smpp_can_receive", cc->nameno, c != nullptr ? c->mode : 0, ct->bindtype, ct->cc_flags,
         ret);
  return ret;
}

int smpp_do_login(connectorthread_t *ct, smpp_op_t *op) {
  static const char fn[] = "smpp_do_login";
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  const int wire = op->interface_version >= 0 ? op->interface_version : 0x33;
  cc->interfaceversion = hex2dec(wire);
  cc_log(cc, XLOG_DEBUG, "%s: %s bind version %d\n", fn, cc->nameno, cc->interfaceversion);
  if (interface_version_given(c) && c->interfaceversion < cc->interfaceversion) {
    cc_log(cc, XLOG_WARNING,
           "%s: %s client connected with interfaceversion %d, maximum %d is allowed\n", fn,
           cc->nameno, cc->interfaceversion, c->interfaceversion);
    return SMPP_ESME_RBINDFAIL;
  }
  // Without accounts anybody admitted by the address checks may bind.
  if (c != nullptr && c->auh != nullptr &&
      accessuser_login(cc, &op->system_id, &op->password) != 0)
    return SMPP_ESME_RINVPASWD;
  return SMPP_ESME_ROK;
}

int smpp_handle_login(connectorthread_t *ct, smpp_op_t *op, connectorresp_t *resp) {
  if (ct == nullptr || ct->cc == nullptr || op == nullptr) return SMPP_ESME_RSYSERR;
  connectorchild_t *cc = ct->cc;
  smpp_op_t *respop = resp != nullptr ? static_cast<smpp_op_t *>(resp->respop) : nullptr;
  int status = SMPP_ESME_RALYBND;
  if (cc_getstate(cc) != ZRTTHREADSTATE_BOUND) status = smpp_do_login(ct, op);
  if (status == SMPP_ESME_ROK) {
    smpp_bind(cc, op->header.command_id);
    ct->state = ZRTTHREADSTATE_BOUND;
    ct->bindtype = cc_getbindtype(cc);
    csm_handle_event(cc->csm, CSM_EVENT_GOT_BIND_REQUEST, nullptr);
  }
  if (respop != nullptr) {
    respop->header.command_id = op->header.command_id | SMPP_RESPONSE_BIT;
    if (status == SMPP_ESME_ROK) smpp_build_login_respop(cc, respop);
  }
  return status;
}

void smpp_build_login_respop(connectorchild_t *cc, smpp_op_t *respop) {
  if (cc == nullptr || respop == nullptr) return;
  connector_t *c = cc->connector;
  vbuf_init(&respop->system_id);
  if (c != nullptr) vbuf_set_slice(&respop->system_id, ozm_oh_get_slice(&c->oh_default, OZM_KEY_USERNAME));
  respop->sc_interface_version = cc->interfaceversion > 33 ? 0x34 : 0x33;
}
