// Reporting the outcome of a batch request: every message of the batch is ended through the
// connector framework with the same result.
//
// Runs on the sending instance's thread; the messages of the list are that thread's (taken from
// their batch). Each message's queue entry passes to connector_after_send, which takes it: the
// record's qe is cleared after. The records themselves stay the caller's.
#include "base/pbuf.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/send/send.h"
#include "message/record/messagetype.h"
#include "services/dlr.h"
#include "web/httpclient.h"

void message_after_send(connectorthread_t *ct, message_t *message, int smscop, int status,
                        const http_response_t *resp, int flags) {
  if (ct == nullptr || ct->cc == nullptr || message == nullptr || message->qe == nullptr) return;
  connectorchild_t *cc = ct->cc;
  QE *qe = message->qe;
  // The HLR-lookup variants key the record by the message's own id: their answer carries no id.
  if (cc->connector != nullptr &&
      (connector_peekflags(cc->connector, CONNECTOR_FLAGS_WORD0) & CONNECTOR_FLAG_NODLR) != 0)
    dlr_update(cc, qe, slice_from_vbuf(&message->id));
  message->qe = nullptr;
  if (resp == nullptr)
    connector_after_send(ct, qe, smscop, status, nullptr, flags);
  else
    connector_after_send(ct, qe, smscop, resp->status,
                         vbuf_length(&resp->data) > 0 ? vbuf_notnull(&resp->data) : nullptr, flags);
}

void kq_after_send(connectorthread_t *ct, pbuf_t *list, int smscop, int status,
                   const http_response_t *resp, int flags) {
  for (int i = 0; i < pbuf_size(list); ++i) {
    auto *message = static_cast<message_t *>(pbuf_getat(list, i));
    message_after_send(ct, message, smscop, status, resp, flags);
  }
}
