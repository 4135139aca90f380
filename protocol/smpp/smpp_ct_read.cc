// The non-blocking reader: the connection state machine calls it whenever the connection is
// readable; it takes what the framework has buffered, never waits, and resumes on the next call.
//
// State, in the thread context: `reading_header` (the 16 header bytes are awaited),
// `bytes_wanted` (16, or the body length) and the record `smpp_op` that collects the PDU; the
// bytes are gathered in `data_read`, which never holds more than one header or one body of at
// most SMPP_MAX_BODY bytes, as the header is judged before the body is asked for. The limits and
// answers are those of the blocking reader (smpp_read.cc). A read that ends the connection (-2)
// leaves the context as after a whole PDU, so the next connection starts at a header.
#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/session/session.h"
#include "protocol/smpp/smpp_op.h"
#include "protocol/smpp/smpp_op_int.h"

namespace {

void expect_header(connectorthread_t *ct) {
  ct->reading_header = true;
  ct->bytes_wanted = SMPP_HEADER_SIZE;
}

// Reset the context after a PDU: the framework's reset, which clears the record through our
// hook when it is installed; otherwise the record is cleared here.
void reset_context(connectorthread_t *ct) {
  const connector_t *c = ct->cc->connector;
  ct_reset(ct);
  if (c == nullptr || c->func_ct_reset != smpp_ct_reset) smpp_ct_reset(ct);
}

}  // namespace

void smpp_ct_init(connectorthread_t *ct) {
  if (ct == nullptr) return;
  if (ct->smpp_op == nullptr) ct->smpp_op = smpp_op_create();
  expect_header(ct);
}

void smpp_ct_reset(connectorthread_t *ct) {
  if (ct == nullptr) return;
  smpp_op_clear(ct->smpp_op);
  expect_header(ct);
}

void smpp_ct_cleanup(connectorthread_t *ct) {
  if (ct == nullptr) return;
  smpp_op_free(ct->smpp_op);
  ct->smpp_op = nullptr;
}

int smpp_ct_read_some2(connectorthread_t *ct, smpp_dispatch_t dispatch) {
  if (ct == nullptr || ct->cc == nullptr) return -2;
  if (ct->smpp_op == nullptr) smpp_ct_init(ct);
  if (ct->smpp_op == nullptr) return -2;
  if (ct->bytes_wanted <= 0 && ct->reading_header) ct->bytes_wanted = SMPP_HEADER_SIZE;
  connectorchild_t *cc = ct->cc;
  smpp_op_t *op = ct->smpp_op;
  for (;;) {
    int rc = ct_read_needed(ct, ct->bytes_wanted);
    if (rc == -2) {
      // The connection ends: what was read of a PDU goes with it.
      reset_context(ct);
      return -2;
    }
    if (rc < 0) return rc;
    if (!ct->reading_header) break;
    smpp_parse_header(ct->data_read.ptr, &op->header);
    rc = smpp_int::check_header(cc, op, "smpp_ct_read_some");
    if (rc == -2) {
      reset_context(ct);  // out of sync: the header is not read again on the next connection
      return -2;
    }
    if (rc == SMPP_READ_FRAMING) {
      // Answered, then closed: the body is not read, the next header would come out of it.
      vbuf_init(&ct->data_read);
      if (dispatch != nullptr) dispatch(ct, op);
      reset_context(ct);
      return -2;
    }
    vbuf_init(&ct->data_read);
    cc_set_lastop(cc, get_timing_secs(nullptr));
    if (op->header.datalen == 0) break;
    ct->reading_header = false;
    ct->bytes_wanted = op->header.datalen;
  }
  expect_header(ct);
  if (op->header.datalen > 0) {
    vbuf_init(&op->data);
    vbuf_appendbuf(&op->data, &ct->data_read);
    vbuf_init(&ct->data_read);
    int rc = smpp_parse_data(cc, op);
    if (rc != 0)
      cc_log(cc, XLOG_ERROR, "%s: %s smpp_parse_data returned %d parsing op 0x%08x\n",
             "smpp_ct_read_some", cc->nameno != nullptr ? cc->nameno : "", rc,
             op->header.command_id);
  }
  cc_set_lastop(cc, get_timing_secs(nullptr));
  if (dispatch != nullptr) dispatch(ct, op);
  reset_context(ct);
  return 0;
}
