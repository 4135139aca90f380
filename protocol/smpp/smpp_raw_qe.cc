// The raw entry of a proxied SMPP session: one PDU that passes through the gateway unchanged,
// as a queue entry of message type raw (19) carrying its header and body as they came, a few
// options read from it for routing, logs and plug-ins, a decoded heap copy of the PDU, and the
// partner link of the session that sent it.
//
// The client's password never enters the entry, neither as an option nor in the stored bind body
// (emptied there; a bind is never passed on): the gateway checked it itself, and an entry
// reaches the message store, the XML export and plug-ins. The entry is
// private to the thread that builds it until it is handed on.
#include <string.h>

#include <string>

#include "base/log.h"
#include "connector/connector.h"
#include "message/ozm.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "protocol/smpp/smpp.h"
#include "protocol/smpp/smpp_submit.h"
#include "services/proxy.h"

namespace {

constexpr int kUdhiBit = 0x40;

void put_be32(char *p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

bool is_bind(uint32_t id) {
  return id == SMPP_OP_BIND_RECEIVER || id == SMPP_OP_BIND_TRANSMITTER ||
         id == SMPP_OP_BIND_TRANSCEIVER;
}

// A bind body with its password field empty (system_id, then the password's terminator, then the
// rest as it came); a body without both terminators is kept as system_id alone.
std::string without_password(const char *body, size_t len) {
  const char *end_id = static_cast<const char *>(memchr(body, '\0', len));
  if (end_id == nullptr) return std::string();
  const size_t at = static_cast<size_t>(end_id - body) + 1;
  const char *end_pw = static_cast<const char *>(memchr(body + at, '\0', len - at));
  std::string out(body, at);
  out += '\0';
  if (end_pw != nullptr) out.append(end_pw + 1, body + len);
  return out;
}

void free_op(void *op) { smpp_op_free(static_cast<smpp_op_t *>(op)); }

// A full copy: header and body, decoded again (the codec's copy keeps no header or integers).
smpp_op_t *copy_op(const smpp_op_t *from) {
  if (from == nullptr) return nullptr;
  smpp_op_t *op = smpp_op_create();
  if (op == nullptr) return nullptr;
  op->header = from->header;
  const size_t len = vbuf_length(&from->data);
  if (is_bind(op->header.command_id)) {
    const std::string body = without_password(vbuf_notnull(&from->data), len);
    vbuf_append2(&op->data, body.data(), static_cast<int>(body.size()));
  } else {
    vbuf_append2(&op->data, vbuf_notnull(&from->data), static_cast<int>(len));
  }
  op->header.datalen = static_cast<int32_t>(vbuf_length(&op->data));
  if (vbuf_length(&op->data) > 0 && smpp_param_table(op->header.command_id) != nullptr)
    (void)smpp_parse_data(nullptr, op);
  return op;
}

void *dup_op(const void *op) { return copy_op(static_cast<const smpp_op_t *>(op)); }

void add_text(QE *qe, int key, const vbuf_t *v) {
  if (vbuf_length(v) > 0) qe_option_add_slice(qe, key, slice_from_vbuf(v));
}

}  // namespace

void smpp_save_op_in_qe(connectorchild_t * /*cc*/, QE *qe, const smpp_op_t *op) {
  if (qe == nullptr || op == nullptr) return;
  qe_more_t *more = qe_more(qe);
  if (more == nullptr) return;
  if (more->op != nullptr && more->op_free != nullptr) more->op_free(more->op);
  more->op = copy_op(op);
  more->op_free = free_op;
  more->op_dup = dup_op;
}

QE *smpp_build_raw_qe(connectorthread_t *ct, const smpp_op_t *op, proxyentryinfo_t *entryinfo) {
  if (op == nullptr) {
    proxyentryinfo_free(entryinfo);
    return nullptr;
  }
  QE *qe = qe_create();
  if (qe == nullptr) {
    proxyentryinfo_free(entryinfo);
    return nullptr;
  }
  qe_option_addint(qe, OZM_KEY_MSGTYPE, OZM_MSGTYPE_RAW);
  std::string body(vbuf_notnull(&op->data), vbuf_length(&op->data));
  if (is_bind(op->header.command_id)) body = without_password(body.data(), body.size());
  char head[SMPP_HEADER_SIZE];
  const int32_t datalen = static_cast<int32_t>(body.size());
  put_be32(head, static_cast<uint32_t>(datalen + SMPP_HEADER_SIZE));
  put_be32(head + 4, op->header.command_id);
  put_be32(head + 8, static_cast<uint32_t>(op->header.command_status));
  put_be32(head + 12, static_cast<uint32_t>(op->header.trn));
  qe_option_add2(qe, OZM_KEY_SMPP_PDU_HEADER, head, SMPP_HEADER_SIZE);
  qe_option_add2(qe, OZM_KEY_SMPP_PDU_BODY, body.data(), datalen);
  const uint32_t request = op->header.command_id & ~SMPP_RESPONSE_BIT;
  qe_option_addint(qe, OZM_KEY_SMSCOP, static_cast<int>(request));
  if (op->more_messages_to_send >= 0)
    qe_option_addint(qe, OZM_KEY_MMS, op->more_messages_to_send);
  if (op->registered_delivery > 0) qe_option_addint(qe, OZM_KEY_DLR, op->registered_delivery);
  if (op->data_coding > 0) qe_option_addint(qe, OZM_KEY_DCS, op->data_coding);
  add_text(qe, OZM_KEY_USERNAME, &op->system_id);
  add_text(qe, OZM_KEY_SOURCEADDR, &op->sourceaddr);
  add_text(qe, OZM_KEY_DESTADDR, &op->destaddr);
  if (op->interface_version > 0)
    qe_option_addint(qe, OZM_KEY_INTERFACEVERSION, op->interface_version);
  const slice_t text = smpp_op_message(op);
  if (text.len > 0 && ct != nullptr && ct->cc != nullptr) {
    // A text the mapping refuses still passes through: the PDU goes as it came.
    const int udhi = op->esm_class > 0 && (op->esm_class & kUdhiBit) != 0;
    (void)smpp_set_message(ct, qe, static_cast<int>(text.len), text.ptr, udhi);
  }
  smpp_save_op_in_qe(ct != nullptr ? ct->cc : nullptr, qe, op);
  qe_more_t *more = qe_more(qe);
  if (more != nullptr) {
    proxyentryinfo_free(more->entryinfo);
    more->entryinfo = entryinfo;
  } else {
    proxyentryinfo_free(entryinfo);
  }
  return qe;
}

int smpp_unpack_raw(connectorthread_t *ct, smpp_op_t *op, const QE *qe) {
  if (op == nullptr || qe == nullptr) return -1;
  const slice_t head = qe_option_get_slice(qe, OZM_KEY_SMPP_PDU_HEADER);
  if (head.ptr == nullptr || head.len != SMPP_HEADER_SIZE) return -1;
  const slice_t body = qe_option_get_slice(qe, OZM_KEY_SMPP_PDU_BODY);
  smpp_op_clear(op);
  smpp_parse_header(head.ptr, &op->header);
  const int datalen = body.ptr != nullptr ? static_cast<int>(body.len) : 0;
  op->header.datalen = datalen;
  if (datalen > 0) vbuf_append2(&op->data, body.ptr, datalen);
  if (datalen > 0 && smpp_param_table(op->header.command_id) != nullptr &&
      smpp_parse_data(ct != nullptr ? ct->cc : nullptr, op) != 0)
    return -1;
  return 0;
}
