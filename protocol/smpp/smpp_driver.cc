// The SMPP driver as the connector framework sees it: the hook set-up of an SMPP connector, the
// blocking reader's step, keep-alive and logout requests, and the id a received message keeps
// in the form its clients know.
//
// A framing error must be answered before the link closes. The instance's writer writes the
// answer at once when it is the reading thread (state machine); a reader thread of the two-thread
// model queues it, so the session then ends the way an unbind does, once the queued replies are
// written. The reader takes nothing more off the link meanwhile.
#include <inttypes.h>
#include <stdio.h>

#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/log/log.h"
#include "connector/log/logdata.h"
#include "message/ozm.h"
#include "message/queuetype.h"
#include "protocol/drivers.h"
#include "protocol/smpp/smpp.h"
#include "protocol/smpp/smpp_dlr.h"

namespace {

// End the session once the answer to a fatal PDU is out: -2 when it is written already.
int close_after_answer(connectorthread_t *ct) {
  connectorchild_t *cc = ct->cc;
  if (ct->flags & CT_FLAG_WRITER) return -2;
  mutex_lock(&cc->threadlock);
  if (cc->unbindreceived == 0) cc->unbindreceived = -1;
  mutex_unlock(&cc->threadlock);
  return 0;
}

bool hexid(const connector_t *c) {
  return c != nullptr && (connector_peekflags(c, CONNECTOR_FLAGS_WORD0) & CONNECTOR_FLAG_HEXID);
}

}  // namespace

int smpp_read_and_process(connectorthread_t *ct, smpp_op_t *op, deadline_t *deadline) {
  if (ct == nullptr || ct->cc == nullptr || op == nullptr) return -2;
  const int rc = smpp_read_operation(ct->cc, op, deadline);
  if (rc == SMPP_READ_FRAMING) {
    const int written = smpp_process_and_log(ct, op);
    return written == -2 ? -2 : close_after_answer(ct);
  }
  if (rc != 0) return rc;
  const int written = smpp_process_and_log(ct, op);
  return written == -2 ? -2 : 0;
}

int smpp_readop(connectorthread_t *ct, deadline_t *deadline) {
  if (ct == nullptr || ct->cc == nullptr) return -2;
  // The record of the blocking reader lives on this thread's stack, one PDU at a time.
  smpp_op_t op;
  smpp_op_init(&op);
  const int rc = smpp_read_and_process(ct, &op, deadline);
  smpp_op_destroy(&op);
  return rc;
}

int smpp_op_enquire_link(connectorthread_t *ct) {
  return smpp_push_op(ct, SMPP_OP_ENQUIRE_LINK, nullptr, nullptr);
}

void smpp_keepalive(connectorthread_t *ct, void * /*arg*/) { (void)smpp_op_enquire_link(ct); }

int smpp_logout(connectorthread_t *ct) {
  if (ct == nullptr || ct->cc == nullptr) return -1;
  cc_log(ct->cc, XLOG_DEBUG, "%s: %s\n", "smpp_logout", ct->cc->nameno);
  const int rc = smpp_push_op(ct, SMPP_OP_UNBIND, nullptr, nullptr);
  connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGOUT, ct->cc, logdata_create1(rc == 0 ? 1 : 0, rc));
  return rc;
}

void smpp_update_id(const connectorchild_t *cc, const connector_t *out, QE *qe) {
  if (cc == nullptr || cc->connector == nullptr || qe == nullptr) return;
  const connector_t *in = cc->connector;
  const bool save_in =
      (connector_peekflags(in, CONNECTOR_FLAGS_WORD1) & CONNECTOR_FLAG2_SAVE_SMSCIDS_IN) != 0;
  const bool save_out = out != nullptr && (connector_peekflags(out, CONNECTOR_FLAGS_WORD1) &
                                           CONNECTOR_FLAG2_SAVE_SMSCIDS) != 0;
  if (!save_in && !save_out) return;
  if (hexid(in)) {
    char hex[24];
    snprintf(hex, sizeof hex, "%" PRIX64, static_cast<uint64_t>(qe_id_i(qe)));
    qe_option_add(qe, OZM_KEY_MESSAGEIDIN, hex);
  } else {
    qe_option_add(qe, OZM_KEY_MESSAGEIDIN, qe_id_s(qe));
  }
}

// Login, send, read (blocking and piece by piece), receive poll, keep-alive (enquire_link),
// logout, id update and retry update. An accepted session must bind before it is bound. The
// receipt pattern is compiled here, while connectors are created and before their threads run.
void smpp_func_setup(connector_t *connector) {
  if (connector == nullptr) return;
  if (smpp_initialize_regexps() != 0)
    xlog(XLOG_ERROR, "%s: %s the receipt pattern did not compile; receipts are not read\n",
         "smpp_func_setup", connector->name != nullptr ? connector->name : "-");
  connector->func_login = smpp_login;
  connector->func_send = smpp_send;
  connector->func_readoperation = smpp_readop;
  connector->func_pollreceive = smpp_keepalive;
  connector->func_keepalive = smpp_op_enquire_link;
  connector->func_logout = smpp_logout;
  connector->func_update_id = smpp_update_id;
  connector->func_update_retries = smpp_update_retries;
  connector->func_ct_init = smpp_ct_init;
  connector->func_ct_reset = smpp_ct_reset;
  connector->func_ct_read_some = smpp_ct_read_some;
  connector->func_ct_cleanup = smpp_ct_cleanup;
  connector->read_frame_limit = SMPP_HEADER_SIZE + SMPP_MAX_BODY;
  connector->bind_required = 1;
  populate_ucp_to_smpp_map(connector);
}
