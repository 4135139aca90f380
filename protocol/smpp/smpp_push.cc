// The SMPP request path: a request built into a record, given the instance's next sequence
// number, logged and framed; every PDU (requests and responses alike) handed to the instance's
// writer through ct_add_pending, which writes it now or queues it behind a full window.
//
// The pending record owns the framed bytes and the message part; nothing here keeps either. The
// answers queued from other threads (receive completions) join a reply of their kind still waiting
// for the writer, so that a burst of them costs one write.
//
// A request is built into the thread's own record (cleared for each PDU, so a writer allocates
// none per PDU; a build nested inside another takes a fresh one), and its body is encoded straight
// into the pending record's store behind room for the header: no copy of the body is made unless
// it outgrows that store.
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
#include "protocol/smpp/smpp_op.h"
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
// Give the pending record the marks of its command and its part. Takes qepdu.
void mark(connectorchild_t *cc, oppending_t *op, const smpp_header_t *header, qepdu_t *qepdu);
// Hand a framed request or response of the instance's thread to the writer. Takes op and qepdu.
int push_framed(connectorthread_t *ct, const smpp_header_t *header, oppending_t *op,
                qepdu_t *qepdu);

// The thread's request record, lent to one build at a time.
struct op_cache_t {
  smpp_op_t *op = nullptr;
  bool busy = false;
  ~op_cache_t() {
    smpp_op_free(op);
    op = nullptr;
    busy = true;  // a build during the thread's last destructors takes a fresh record
  }
};
thread_local op_cache_t t_op_cache;

// Replies queued while the writer is busy travel together: a response without message part is
// appended to the last waiting reply of the same kind (one write for many), up to this size.
constexpr size_t kReplyBatchBytes = 16384;

void put_header(char *head, const smpp_header_t *header, int length) {
  put_be32(head, static_cast<uint32_t>(length + SMPP_HEADER_SIZE));
  put_be32(head + 4, header->command_id);
  put_be32(head + 8, static_cast<uint32_t>(header->command_status));
  put_be32(head + 12, static_cast<uint32_t>(header->trn));
}

void append_header(vbuf_t *v, const smpp_header_t *header, int length) {
  char head[SMPP_HEADER_SIZE];
  put_header(head, header, length);
  vbuf_append2(v, head, SMPP_HEADER_SIZE);
}

// The body store of a request build: op->data over the pending record's store behind the
// header's room; its own store comes back with end.
class BodyInPlace {
 public:
  BodyInPlace(smpp_op_t *op, oppending_t *pending) : op_(op), pending_(pending) {
    memcpy(static_cast<void *>(&own_), &op->data, sizeof own_);
    vbuf_initbuf(&op->data, pending->databuf + SMPP_HEADER_SIZE,
                 sizeof pending->databuf - SMPP_HEADER_SIZE);
  }
  ~BodyInPlace() { end(); }
  BodyInPlace(const BodyInPlace &) = delete;
  BodyInPlace &operator=(const BodyInPlace &) = delete;

  // Frame the pending record: the header before the body in place, or both copied when the body
  // outgrew the store.
  void frame(const smpp_header_t *header) {
    const int length = static_cast<int>(vbuf_length(&op_->data));
    vbuf_t *v = &pending_->vbuf;
    if (op_->data.ptr == pending_->databuf + SMPP_HEADER_SIZE && vbuf_length(v) == 0) {
      put_header(pending_->databuf, header, length);
      v->len = static_cast<uint32_t>(SMPP_HEADER_SIZE + length);
      v->ptr[v->len] = 0;
      v->flags |= VBUF_SET;
      return;
    }
    append_header(v, header, length);
    if (length > 0) vbuf_append2(v, op_->data.ptr, length);
  }
  void end() {
    if (op_ == nullptr) return;
    vbuf_freeptr(&op_->data);  // a heap store it grew into; the pending record's is not owned
    memcpy(static_cast<void *>(&op_->data), &own_, sizeof own_);
    op_ = nullptr;
  }

 private:
  smpp_op_t *op_;
  oppending_t *pending_;
  vbuf_t own_;
};

// True when the PDU went into a reply still waiting for the writer. The writer holds the replies'
// lock while it writes them, so a waiting reply is never one being written.
bool append_to_waiting_reply(connectorchild_t *cc, const smpp_header_t *header, int length,
                             const char *body) {
  bool appended = false;
  mutex_lock(&cc->pending_replies_lock);
  const int n = pbuf_size(&cc->pending_replies);
  auto *last =
      n > 0 ? static_cast<oppending_t *>(pbuf_getat(&cc->pending_replies, n - 1)) : nullptr;
  if (last != nullptr && last->qepdu == nullptr &&
      last->operation == static_cast<int>(header->command_id) &&
      vbuf_length(&last->vbuf) + SMPP_HEADER_SIZE + static_cast<size_t>(length) <=
          kReplyBatchBytes) {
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
  op_cache_t &cache = t_op_cache;
  if (!cache.busy) {
    if (cache.op == nullptr)
      cache.op = smpp_op_create();
    else
      smpp_op_clear(cache.op);
    if (cache.op != nullptr) {
      cache.busy = true;
      arg->op = cache.op;
      return;
    }
  }
  arg->op = smpp_op_create();
}

void smpp_build_arg_destroy(smpp_build_arg_t *arg) {
  if (arg == nullptr) return;
  op_cache_t &cache = t_op_cache;
  if (arg->op != nullptr && arg->op == cache.op)
    cache.busy = false;
  else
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
  if (builder == nullptr || arg == nullptr || arg->op == nullptr) {
    header.trn = cc_trninc(ct->cc);
    smpp_pdudump2(ct->cc, &header, nullptr, 0, 0);
    return smpp_push_record(ct, &header, 0, nullptr, nullptr);
  }
  smpp_op_t *op = arg->op;
  oppending_t *pending = oppending_create();
  BodyInPlace body(op, pending);
  arg->command_id = command_id;
  const int rc = builder(ct, arg);
  if (rc != 0) {
    body.end();
    oppending_free(pending);
    qepdu_free_ptr(&arg->qepdu);
    return rc;
  }
  qepdu_t *qepdu = arg->qepdu;
  arg->qepdu = nullptr;
  header.datalen = static_cast<int32_t>(vbuf_length(&op->data));
  header.trn = cc_trninc(ct->cc);
  op->header = header;
  smpp_pdudump2(ct->cc, &header, op, 0, qepdu != nullptr ? qepdu->flags : 0);
  body.frame(&header);
  body.end();
  return push_framed(ct, &header, pending, qepdu);
}

int smpp_push_record(connectorthread_t *ct, const smpp_header_t *header, int length,
                     const char *body, qepdu_t *qepdu) {
  if (ct == nullptr || ct->cc == nullptr || header == nullptr || length < 0) {
    qepdu_free(qepdu);
    return -1;
  }
  oppending_t *op = oppending_create();
  append_header(&op->vbuf, header, length);
  if (length > 0 && body != nullptr) vbuf_append2(&op->vbuf, body, length);
  return push_framed(ct, header, op, qepdu);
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
  oppending_t *op = oppending_create();
  append_header(&op->vbuf, header, length);
  if (length > 0 && body != nullptr) vbuf_append2(&op->vbuf, body, length);
  mark(cc, op, header, qepdu);
  return op;
}

void mark(connectorchild_t *cc, oppending_t *op, const smpp_header_t *header, qepdu_t *qepdu) {
  const uint32_t id = header->command_id;
  cc_log(cc, XLOG_DEBUG, "%s: %s cmdid=0x%02x len=%d\n", "smpp_push_record", cc->nameno, id,
         static_cast<int>(vbuf_length(&op->vbuf)));
  op->flags = marks(id);
  op->operation = static_cast<int>(id);
  // Responses match nothing of ours: only requests are numbered in the sent list.
  op->trn = (op->flags & OPPENDING_RESPONSE) ? header->trn : -1;
  op->qepdu = qepdu;
}

int push_framed(connectorthread_t *ct, const smpp_header_t *header, oppending_t *op,
                qepdu_t *qepdu) {
  static const char fn[] = "smpp_push_record";
  connectorchild_t *cc = ct->cc;
  const uint32_t id = header->command_id;
  if (ct->proxy_state != 0 && (id & SMPP_RESPONSE_BIT) == 0 && id != SMPP_OP_UNBIND &&
      (cc_getproxyflags(cc) & kProxyDisconnecting)) {
    cc_log(cc, XLOG_DEBUG, "%s: %s not pushing to a disconnecting proxy\n", fn, cc->nameno);
    if (qepdu != nullptr && qepdu->qe != nullptr) qepdu->qe->op_after_unlock = QE_OP_FREE;
    qepdu_free(qepdu);
    oppending_free(op);
    return 0;
  }
  mark(cc, op, header, qepdu);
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

}  // namespace
