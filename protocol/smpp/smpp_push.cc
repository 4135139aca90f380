// The SMPP request path: a request built into a record, given the instance's next sequence
// number, logged and framed; every PDU (requests and responses alike) handed to the instance's
// writer through ct_add_pending, which writes it now or queues it behind a full window.
//
// The pending record owns the framed bytes and the message part; nothing here keeps either. The
// answers queued from other threads (receive completions) join a reply of their kind still waiting
// for the writer, so that a burst of them costs one write.
#include <string.h>

#include "base/log.h"
#include "base/mutex.h"
#include "base/pbuf.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/csm.h"
#include "connector/group/group.h"
#include "connector/send/qepdu.h"
#include "connector/send/send.h"
#include "message/queuetype.h"
#include "protocol/smpp/smpp.h"
#include "services/proxy.h"

namespace {

constexpr int kProxyDisconnecting = 0x100;

bool is_message(uint32_t id) {
  return id == SMPP_OP_SUBMIT_SM || id == SMPP_OP_DELIVER_SM || id == SMPP_OP_REPLACE_SM ||
         id == SMPP_OP_SUBMIT_MULTI || id == SMPP_OP_DATA_SM;
}

bool is_bind(uint32_t id) {
  return id == SMPP_OP_BIND_RECEIVER || id == SMPP_OP_BIND_TRANSMITTER ||
         id == SMPP_OP_BIND_TRANSCEIVER;
}

// The pending marks a PDU earns by its command id.
int marks(uint32_t id) {
  int flags = 0;
  if (is_bind(id)) flags |= OPPENDING_LOGIN;
  if (is_message(id)) flags |= OPPENDING_MESSAGE;
  if (id == SMPP_OP_UNBIND) flags |= OPPENDING_LOGOUT;
  if (id != SMPP_OP_UNBIND) flags |= OPPENDING_ACTIVITY;
  const bool request = (id & SMPP_RESPONSE_BIT) == 0;
  if (request && id != SMPP_OP_ALERT_NOTIFICATION) flags |= OPPENDING_RESPONSE;
  return flags;
}

void put_be32(char *p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

// The framed PDU with its marks, ready for the pending lists. Takes qepdu.
oppending_t *frame(connectorchild_t *cc, const smpp_header_t *header, int length,
                   const char *body, qepdu_t *qepdu);

// Replies queued while the writer is busy travel together: a response without message part is
// appended to the last waiting reply of the same kind (one write for many), up to this size.
constexpr size_t kReplyBatchBytes = 16384;

void append_header(vbuf_t *v, const smpp_header_t *header, int length) {
  char head[SMPP_HEADER_SIZE];
  put_be32(head, static_cast<uint32_t>(length + SMPP_HEADER_SIZE));
  put_be32(head + 4, header->command_id);
  put_be32(head + 8, static_cast<uint32_t>(header->command_status));
  put_be32(head + 12, static_cast<uint32_t>(header->trn));
  vbuf_append2(v, head, SMPP_HEADER_SIZE);
}

// True when the PDU went into a reply still waiting for the writer. The writer holds the replies'
// lock while it writes them, so a waiting reply is never one being written.
bool append_to_waiting_reply(connectorchild_t *cc, const smpp_header_t *header, int length,
                             const char *body) {
  bool appended = false;
  mutex_lock(&cc->pending_replies_lock);
  const int n = pbuf_size(&cc->pending_replies);
  auto *last = n > 0 ? static_cast<oppending_t *>(pbuf_getat(&cc->pending_replies, n - 1)) : nullptr;
  if (last != nullptr && last->qepdu == nullptr && last->operation == static_cast<int>(header->command_id) &&
      vbuf_length(&last->vbuf) + SMPP_HEADER_SIZE + static_cast<size_t>(length) <= kReplyBatchBytes) {
    append_header(&last->vbuf, header, length);
    if (length > 0 && body != nullptr) vbuf_append2(&last->vbuf, body, length);
    appended = true;
  }
  mutex_unlock(&cc->pending_replies_lock);
  return appended;
}

}  // namespace

void smpp_build_arg_init(smpp_build_arg_t *arg) {
  if (arg == nullptr) return;
  memset(arg, 0, sizeof *arg);
  arg->op = smpp_op_create();
}

void smpp_build_arg_destroy(smpp_build_arg_t *arg) {
  if (arg == nullptr) return;
  smpp_op_free(arg->op);
  arg->op = nullptr;
}

int smpp_push_op(connectorthread_t *ct, uint32_t command_id, smpp_builder_t builder,
                 smpp_build_arg_t *arg) {
  if (ct == nullptr || ct->cc == nullptr) return -1;
  smpp_header_t header;
  header.command_id = command_id;
  header.command_status = 0;
  header.datalen = 0;
  const char *body = nullptr;
  qepdu_t *qepdu = nullptr;
  smpp_op_t *op = nullptr;
  if (builder != nullptr && arg != nullptr) {
    arg->command_id = command_id;
    const int rc = builder(ct, arg);
    if (rc != 0) {
      qepdu_free_ptr(&arg->qepdu);
      return rc;
    }
    op = arg->op;
    qepdu = arg->qepdu;
    arg->qepdu = nullptr;
    header.datalen = static_cast<int32_t>(vbuf_length(&op->data));
    body = vbuf_notnull(&op->data);
  }
  header.trn = cc_trninc(ct->cc);
  if (op != nullptr) op->header = header;
  smpp_pdudump2(ct->cc, &header, op, 0, qepdu != nullptr ? qepdu->flags : 0);
  return smpp_push_record(ct, &header, header.datalen, body, qepdu);
}

int smpp_push_record(connectorthread_t *ct, const smpp_header_t *header, int length,
                     const char *body, qepdu_t *qepdu) {
  static const char fn[] = "smpp_push_record";
  if (ct == nullptr || ct->cc == nullptr || header == nullptr || length < 0) {
    qepdu_free(qepdu);
    return -1;
  }
  connectorchild_t *cc = ct->cc;
  const uint32_t id = header->command_id;
  if (ct->proxy_state != 0 && (id & SMPP_RESPONSE_BIT) == 0 && id != SMPP_OP_UNBIND &&
      (cc_getproxyflags(cc) & kProxyDisconnecting)) {
    cc_log(cc, XLOG_DEBUG, "%s: %s not pushing to a disconnecting proxy\n", fn, cc->nameno);
    if (qepdu != nullptr && qepdu->qe != nullptr) qepdu->qe->op_after_unlock = QE_OP_FREE;
    qepdu_free(qepdu);
    return 0;
  }
  oppending_t *op = frame(cc, header, length, body, qepdu);
  // A raw-proxied session awaits no response of its own: answers pass through to the session
  // that asked, and the entry is finished once written.
  if (ct->proxy_state != 0 && (id & SMPP_RESPONSE_BIT) == 0 &&
      (cc_getproxyflags(cc) & PROXY_FLAG_RAW)) {
    op->flags = (op->flags & ~OPPENDING_RESPONSE) | OPPENDING_RAWPROXY;
    op->trn = -1;
  }
  if (is_bind(id)) cc->bind_op_sent = static_cast<int>(id);
  return ct_add_pending(ct, op);
}

int smpp_push_record_cc(connectorchild_t *cc, const smpp_header_t *header, int length,
                        const char *body, qepdu_t *qepdu) {
  if (cc == nullptr || header == nullptr || length < 0) {
    qepdu_free(qepdu);
    return -1;
  }
  if (qepdu == nullptr && (header->command_id & SMPP_RESPONSE_BIT) != 0 &&
      append_to_waiting_reply(cc, header, length, body)) {
    cc_wakeup(cc, CSM_EVENT_DATA_TO_SEND);  // the writer may have passed the reply by
    return 0;
  }
  cc_add_pending(cc, frame(cc, header, length, body, qepdu), CSM_EVENT_DATA_TO_SEND);
  return 0;
}

namespace {

oppending_t *frame(connectorchild_t *cc, const smpp_header_t *header, int length,
                   const char *body, qepdu_t *qepdu) {
  const uint32_t id = header->command_id;
  oppending_t *op = oppending_create();
  append_header(&op->vbuf, header, length);
  if (length > 0 && body != nullptr) vbuf_append2(&op->vbuf, body, length);
  cc_log(cc, XLOG_DEBUG, "%s: %s cmdid=0x%02x len=%d\n", "smpp_push_record", cc->nameno, id,
         length + SMPP_HEADER_SIZE);
  op->flags = marks(id);
  op->operation = static_cast<int>(id);
  // Responses match nothing of ours: only requests are numbered in the sent list.
  op->trn = (op->flags & OPPENDING_RESPONSE) ? header->trn : -1;
  op->qepdu = qepdu;
  return op;
}

}  // namespace
