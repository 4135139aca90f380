// The blocking reader: one PDU from an instance's connection through the framework's
// interruptible read, the header within the caller's deadline and the body within one second.
//
// Limits are those of the non-blocking reader (smpp_ct_read.cc): a command id of 0x200 or more
// (response bit aside) means the stream is out of sync and the connection closes; a length out
// of range is not read past: the record says SMPP_DECODE_FRAMING, the caller answers
// GENERIC_NACK 0x02 and closes.
#include "base/log.h"
#include "base/text/vbufcodec.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/session/session.h"
#include "protocol/smpp/smpp_op.h"
#include "protocol/smpp/smpp_op_int.h"

namespace smpp_int {

int check_header(connectorchild_t *cc, smpp_op_t *op, const char *func) {
  const char *name = cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
  if ((op->header.command_id & ~SMPP_RESPONSE_BIT) >= SMPP_OUT_OF_SYNC_ID) {
    cc_log(cc, XLOG_WARNING, "%s: %s possibly out of sync, closing the connection\n", func, name);
    return -2;
  }
  if (op->header.datalen < 0 || op->header.datalen > SMPP_MAX_BODY) {
    cc_log(cc, XLOG_WARNING, "%s: %s invalid data length %d\n", func, name, op->header.datalen);
    op->header.command_id = 0;
    op->decode_status = SMPP_DECODE_FRAMING;
    return SMPP_READ_FRAMING;
  }
  return 0;
}

}  // namespace smpp_int

int smpp_read_header(connectorchild_t *cc, smpp_op_t *op, deadline_t *deadline) {
  if (cc == nullptr || op == nullptr) return -2;
  char bytes[SMPP_HEADER_SIZE + 16];
  vbuf_t buf;
  vbuf_initbuf(&buf, bytes, sizeof bytes);
  int missing = cc_interruptable_read(cc, &buf, SMPP_HEADER_SIZE, deadline);
  if (missing == SMPP_HEADER_SIZE) return -1;
  if (missing != 0 || vbuf_length(&buf) != SMPP_HEADER_SIZE) {
    vbuf_freeptr(&buf);
    return -2;
  }
  smpp_parse_header(buf.ptr, &op->header);
  const char *name = cc->nameno != nullptr ? cc->nameno : "";
  if (connectorchild_logcheck(cc, XLOG_DEBUG)) {
    char hex[2 * SMPP_HEADER_SIZE + 16];
    vbuf_t text;
    vbuf_initbuf(&text, hex, sizeof hex);
    vbuf_appendhex2(&text, buf.ptr, SMPP_HEADER_SIZE);
    cc_log(cc, XLOG_DEBUG, "%s: %s header %s\n", "smpp_read_header", name, vbuf_notnull(&text));
    cc_log(cc, XLOG_DEBUG, "%s: %s len=%d command_id=%x command_status=%d trn=%d\n",
           "smpp_read_header", name, op->header.datalen + SMPP_HEADER_SIZE, op->header.command_id,
           op->header.command_status, op->header.trn);
    vbuf_freeptr(&text);
  }
  vbuf_freeptr(&buf);
  return 0;
}

int smpp_read_data(connectorchild_t *cc, vbuf_t *vbuf, int length, deadline_t *deadline) {
  if (cc == nullptr || vbuf == nullptr || length < 0) return -2;
  int missing = cc_interruptable_read(cc, vbuf, length, deadline);
  if (missing == 0) return 0;
  return missing > 0 ? 2 : missing;
}

int smpp_read_operation(connectorchild_t *cc, smpp_op_t *op, deadline_t *deadline) {
  if (cc == nullptr || op == nullptr) return -2;
  smpp_op_clear(op);
  int rc = smpp_read_header(cc, op, deadline);
  if (rc != 0) return rc;
  rc = smpp_int::check_header(cc, op, "smpp_read_operation");
  if (rc != 0) return rc;
  const int datalen = op->header.datalen;
  if (datalen == 0) return 0;
  deadline_t body_deadline;
  deadline_init(10, &body_deadline);
  const char *name = cc->nameno != nullptr ? cc->nameno : "";
  rc = smpp_read_data(cc, &op->data, datalen, &body_deadline);
  if (rc != 0) {
    cc_log(cc, XLOG_ERROR, "%s: %s read data failed for op %x (%s) trn %d ret %d\n",
           "smpp_read_operation", name, op->header.command_id, smpp_opname(op->header.command_id),
           op->header.trn, rc);
    return -2;
  }
  rc = smpp_parse_data(cc, op);
  if (rc != 0)
    cc_log(cc, XLOG_ERROR, "%s: %s parse data failed for op %x (%s) trn %d ret %d\n",
           "smpp_read_operation", name, op->header.command_id, smpp_opname(op->header.command_id),
           op->header.trn, rc);
  return 0;
}
