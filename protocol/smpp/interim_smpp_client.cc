// INTERIM stand-ins for the client side of the SMPP driver and its receipts, until they land:
// a bind that fails, a send that fails (the framework retries the entry), no retry back-off, and
// a received receipt refused with 0x08 (system error) so that its sender tries it again later
// instead of losing it.
#include "base/log.h"
#include "connector/connector.h"
#include "protocol/smpp/smpp.h"

int smpp_login(connectorthread_t * /*ct*/, QE * /*qe*/) { return -1; }

int smpp_send(connectorthread_t * /*ct*/, qepdu_t ** /*qepdup*/) { return -1; }

void smpp_update_retries(connectorchild_t * /*cc*/, int /*level*/, int /*command*/,
                         int /*status*/) {}

int smpp_handle_receipt(connectorthread_t *ct, smpp_op_t *op, connectorresp_t * /*resp*/) {
  if (ct != nullptr && ct->cc != nullptr)
    cc_log(ct->cc, XLOG_WARNING, "%s: %s receipt trn=%d not taken yet\n", "smpp_handle_receipt",
           ct->cc->nameno, op != nullptr ? op->header.trn : 0);
  return SMPP_ESME_RSYSERR;
}
