// The client side of an SMPP session: the bind request chosen by the connector's MODE and
// INTERFACEVERSION, UNBIND, and the retry back-off for the SMSC's queue-full and throttled
// answers.
//
// Everything here runs on the instance's thread and queues its PDU through smpp_push_op, so the
// instance's writer stays the only one writing to the connection.
#include <string.h>

#include "base/log.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "connector/send/send.h"
#include "message/ozm.h"
#include "protocol/smpp/smpp.h"

namespace {

constexpr int kThrottled = 0x58;  // ESME_RTHROTTLED

// The interface_version octet of a version written in decimal digits (34 -> 0x34).
int wire_version(int version) {
  if (version <= 0) version = 34;
  return (version / 10) * 16 + version % 10;
}

void set_option(vbuf_t *to, const connector_t *c, int key) {
  const slice_t s = connector_option_get_slice(c, key);
  vbuf_set_slice(to, s);
}

}  // namespace

int smpp_bind_command(int mode, int interfaceversion) {
  if (mode == BINDTYPE_TX) return SMPP_OP_BIND_TRANSMITTER;
  if (mode == BINDTYPE_RX) return SMPP_OP_BIND_RECEIVER;
  return interfaceversion > 33 ? SMPP_OP_BIND_TRANSCEIVER : SMPP_OP_BIND_TRANSMITTER;
}

int smpp_build_bind(connectorthread_t *ct, smpp_build_arg_t *arg) {
  if (ct == nullptr || ct->cc == nullptr || arg == nullptr || arg->op == nullptr) return -1;
  connectorchild_t *cc = ct->cc;
  const connector_t *c = cc->connector;
  smpp_op_t *op = arg->op;
  op->header.command_id = arg->command_id;
  if (arg->username != nullptr) vbuf_set_slice(&op->system_id, slice_from_vbuf(arg->username));
  if (arg->password != nullptr) vbuf_set_slice(&op->password, slice_from_vbuf(arg->password));
  const int version = c != nullptr && c->interfaceversion > 0 ? c->interfaceversion : 34;
  cc->interfaceversion = version;
  op->interface_version = wire_version(version);
  if (c != nullptr) {
    set_option(&op->system_type, c, OZM_KEY_SYSTEMTYPE);
    op->addr_ton = connector_option_getint(c, OZM_KEY_AUTHTON, 0);
    op->addr_npi = connector_option_getint(c, OZM_KEY_AUTHNPI, 0);
    vbuf_set_slice(&op->address_range, slice_from_vbuf(&c->addressrange));
  }
  smpp_op_encode_bind(op);
  return 0;
}

int smpp_op_bind(connectorthread_t *ct, uint32_t command_id, const vbuf_t *username,
                 const vbuf_t *password) {
  smpp_build_arg_t arg;
  smpp_build_arg_init(&arg);
  arg.username = username;
  arg.password = password;
  const int rc = smpp_push_op(ct, command_id, smpp_build_bind, &arg);
  smpp_build_arg_destroy(&arg);
  return rc;
}

int smpp_op_unbind(connectorthread_t *ct) {
  return smpp_push_op(ct, SMPP_OP_UNBIND, nullptr, nullptr);
}

int smpp_login(connectorthread_t *ct, QE *qe) {
  static const char fn[] = "smpp_login";
  if (ct == nullptr || ct->cc == nullptr) return -1;
  connectorchild_t *cc = ct->cc;
  const connector_t *c = cc->connector;
  // The entry counts only on a proxied thread (its client's own login).
  if (ct->proxy_state == 0) qe = nullptr;
  cc_log(cc, XLOG_DEBUG, "%s: %s qe `%s' at %p proxy state %d\n", fn, cc->nameno,
         qe != nullptr ? qe_id_s(qe) : "", static_cast<void *>(qe), ct->proxy_state);
  // A proxied client's own bind passes on as it came.
  if (qe != nullptr && smpp_login_raw(ct, qe)) return 0;
  vbuf_t user, password;
  vbuf_init0(&user);
  vbuf_init0(&password);
  connector_get_username_and_password(cc, qe, &user, &password);
  const int cmode = c != nullptr ? c->mode : BINDTYPE_TRX;
  const int mode = ct->proxy_state != 0 && ct->bindtype > 0 ? ct->bindtype : cmode;
  cc_log(cc, XLOG_DEBUG, "%s: %s connector mode %d ct->bindtype %d => bindmode %d\n", fn,
         cc->nameno, cmode, ct->bindtype, mode);
  const int version = c != nullptr && c->interfaceversion > 0 ? c->interfaceversion : 34;
  const int rc = smpp_op_bind(ct, static_cast<uint32_t>(smpp_bind_command(mode, version)), &user,
                              &password);
  vbuf_freeptr(&user);
  vbuf_freeptr(&password);
  return rc;
}

void smpp_update_retries(connectorchild_t *cc, int level, int command, int status) {
  if (cc == nullptr) return;
  cc_log(cc, XLOG_DEBUG, "%s: %s level %d command %d status %d\n", "smpp_update_retries",
         cc->nameno, level, command, status);
  if (level != 0 && (status == SMPP_ESME_RMSGQFUL || status == kThrottled)) {
    cc->retryflags |= CC_RETRY_REQUEUE;
    cc->holddelay.tv_sec = 1;
    cc->holddelay.tv_usec = 0;
  }
}
