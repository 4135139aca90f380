// Responses of the SMPP session layer: encoding a response body by its type, the message_id of an
// accepted message, the delayed-response record, the message_state of a system status, and the
// thread context's own response record.
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>

#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "message/ozm.h"
#include "policy/access.h"
#include "policy/accesstype.h"
#include "protocol/smpp/smpp.h"
#include "protocol/smpp/smpp_int.h"

namespace {

// System status -> SMPP message_state.
struct StateMap {
  int status;
  int state;
};
constexpr StateMap kStates[] = {
    {1, 2},                   // delivered: DELIVERED
    {2, 1}, {8, 1}, {10, 1},  // in process, queued, relayed: ENROUTE
    {3, 5},                   // failed: UNDELIVERABLE
    {4, 4}, {7, 4},           // deleted, canceled: DELETED
    {5, 3},                   // expired: EXPIRED
    {6, 8},                   // rejected: REJECTED
};
constexpr int kStateUnknown = 7;

void free_respop(void *p) { smpp_op_free(static_cast<smpp_op_t *>(p)); }

}  // namespace

smpp_pd_t *smpp_pd_create(connectorchild_t *cc, uint32_t command_id, int trn) {
  smpp_pd_t *pd = static_cast<smpp_pd_t *>(calloc(1, sizeof(smpp_pd_t)));
  if (pd == nullptr) return nullptr;
  pd->operation = static_cast<int32_t>(command_id);
  pd->trn = trn;
  pd->cc = cc;
  return pd;
}

void smpp_pd_free(void *pd) { free(pd); }

int smpp_message_state(int status) {
  for (const StateMap &m : kStates)
    if (m.status == status) return m.state;
  return kStateUnknown;
}

int smpp_system_status(const smpp_op_t *op) {
  if (op == nullptr) return 0;
  // The first status of each state is the one it stands for.
  for (const StateMap &m : kStates)
    if (m.state == op->message_state) return m.status;
  return 0;
}

int smpp_is_admin(connectorchild_t *cc) {
  return (access_getpermission(cc) & ACCESS_PERM_ADMIN) == ACCESS_PERM_ADMIN;
}

smpp_op_t *smpp_session_respop(connectorthread_t *ct) {
  if (ct->protoinfo == nullptr) {
    ct->protoinfo = smpp_op_create();
    ct->protoinfo_free = free_respop;
  }
  smpp_op_t *op = static_cast<smpp_op_t *>(ct->protoinfo);
  smpp_op_clear(op);
  return op;
}

void smpp_add_message_id(connectorchild_t *cc, smpp_op_t *respop, const qeid_t *id) {
  if (respop == nullptr || id == nullptr) return;
  connector_t *c = cc != nullptr ? cc->connector : nullptr;
  vbuf_init(&respop->messageid);
  if (c != nullptr && (connector_peekflags(c, CONNECTOR_FLAGS_WORD0) & CONNECTOR_FLAG_HEXID)) {
    char hex[24];
    snprintf(hex, sizeof hex, "%" PRIX64, static_cast<uint64_t>(id->i));
    vbuf_append(&respop->messageid, hex);
  } else {
    vbuf_append(&respop->messageid, id->s);
  }
}

void smpp_build_response(connectorchild_t *cc, smpp_op_t *respop) {
  if (respop == nullptr) return;
  switch (respop->header.command_id) {
    case SMPP_OP_BIND_RECEIVER_RESP:
    case SMPP_OP_BIND_TRANSMITTER_RESP:
    case SMPP_OP_BIND_TRANSCEIVER_RESP:
      smpp_op_encode_bind_resp(respop);
      break;
    case SMPP_OP_QUERY_SM_RESP:
      if (respop->header.command_status == 0)
        smpp_op_encode_query_response(respop);
      else
        vbuf_init(&respop->data);
      break;
    case SMPP_OP_SUBMIT_SM_RESP:
    case SMPP_OP_DELIVER_SM_RESP:
    case SMPP_OP_DATA_SM_RESP:
      smpp_op_encode_submit_and_data_response(respop);
      break;
    default:
      vbuf_init(&respop->data);
      break;
  }
  respop->header.datalen = static_cast<int32_t>(vbuf_length(&respop->data));
  smpp_pdudump(cc, &respop->header, respop, 0);
}
