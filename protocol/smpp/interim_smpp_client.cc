// INTERIM stand-in for the receipts an SMPP session receives, until they land: a received
// receipt is refused with 0x08 (system error) so that its sender tries it again later instead of
// losing it.
#include "base/log.h"
#include "connector/connector.h"
#include "protocol/smpp/smpp.h"

int smpp_handle_receipt(connectorthread_t *ct, smpp_op_t *op, connectorresp_t * /*resp*/) {
  if (ct != nullptr && ct->cc != nullptr)
    cc_log(ct->cc, XLOG_WARNING, "%s: %s receipt trn=%d not taken yet\n", "smpp_handle_receipt",
           ct->cc->nameno, op != nullptr ? op->header.trn : 0);
  return SMPP_ESME_RSYSERR;
}
