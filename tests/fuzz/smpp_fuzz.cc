// Fuzz target: SMPP bytes as a peer sends them. The first byte picks the instance's interface
// version (bit 0: 3.3, else 3.4), the number of cuts (bits 1-3) and a PDU type with a parameter
// table (bits 4-7); the next bytes are the cut sizes, the rest is the stream. The stream is
// written to a connection piece by piece and each piece is taken by the non-blocking reader as the
// event loop would call it (until it finds nothing more); every PDU it hands on goes through the
// PDU-log builder and the encoder, and the encoded PDU is decoded again. The stream is also
// decoded directly as the body of the PDU type picked. Every decoded PDU also becomes the raw
// entry a proxied session would pass on, which is read back.
//
// One body type per input rather than all of them: the fuzzer picks the type through the first
// byte and so reaches each as before, at a twelfth of the work per input. The instance, its
// thread context and one socket pair serve the whole run; each input starts on a connection
// attached anew with nothing left of the input before (Reconnect).
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include "connector/connector.h"
#include "connector/core/core.h"
#include "message/option/qeops.h"
#include "protocol/smpp/smpp.h"
#include "protocol/smpp/smpp_op.h"

namespace {

connector_t *g_connector;
connectorchild_t *g_cc;
connectorthread_t g_ct;  // one context for the run, reset for every input

void Setup() {
  if (g_connector != nullptr) return;
  g_connector = connector_create("fuzz");
  g_connector->func_ct_init = smpp_ct_init;
  g_connector->func_ct_reset = smpp_ct_reset;
  g_connector->func_ct_cleanup = smpp_ct_cleanup;
  g_cc = connector_createchild(g_connector);
  ct_init(&g_ct, g_cc, CT_FLAG_READER);
}

void Exercise(smpp_op_t *op, int version) {
  vbuf_t text;
  vbuf_init0(&text);
  smpp_pdudump_line("(fuzz,1)", &op->header, op, 1, 0, &text);
  smpp_pdudump_line("(fuzz,1)", &op->header, op, 0, SMPP_PDUDUMP_HIDE_MESSAGE, &text);
  vbuf_freeptr(&text);
  if (op->decode_status == SMPP_DECODE_FRAMING) return;
  smpp_op_t *copy = smpp_op_dup(op);
  copy->header = op->header;
  vbuf_t out;
  vbuf_init0(&out);
  smpp_op_encode(op, &out, version);
  smpp_op_encode(copy, &out, version);
  smpp_op_t again;
  smpp_op_init(&again);
  smpp_parse_header(out.ptr, &again.header);
  if (again.header.datalen > 0 && (uint32_t)again.header.datalen + 16 <= out.len) {
    vbuf_append2(&again.data, out.ptr + 16, again.header.datalen);
    smpp_parse_data(nullptr, &again);
  }
  smpp_op_destroy(&again);
  vbuf_freeptr(&out);
  smpp_op_free(copy);
  QE *raw = smpp_build_raw_qe(&g_ct, op, nullptr);
  smpp_op_t back;
  smpp_op_init(&back);
  (void)smpp_unpack_raw(&g_ct, &back, raw);
  smpp_op_destroy(&back);
  qe_free(raw);
}

int g_version;
int g_fds[2] = {-1, -1};  // the connection: the instance's end, the peer's end

// Start an input on a connection with nothing in it: bytes an input before left unread are
// drained, the handle attached again (its buffer and closing flag cleared) and the thread
// context's read state reset, as for a connection just accepted. One socket pair serves the run.
bool Reconnect() {
  if (g_fds[0] < 0 && socketpair(AF_UNIX, SOCK_STREAM, 0, g_fds) != 0) return false;
  char junk[4096];
  while (recv(g_fds[0], junk, sizeof junk, MSG_DONTWAIT) > 0) {
  }
  cc_new_connection(g_cc, g_fds[0]);
  ct_reset(&g_ct);
  return true;
}

int Dispatch(connectorthread_t *, smpp_op_t *op) {
  Exercise(op, g_version);
  return 0;
}

const uint32_t kDecoded[] = {
    SMPP_OP_BIND_RECEIVER,      SMPP_OP_BIND_TRANSCEIVER_RESP, SMPP_OP_SUBMIT_SM,
    SMPP_OP_DELIVER_SM,         SMPP_OP_DATA_SM,               SMPP_OP_DELIVER_SM_RESP,
    SMPP_OP_QUERY_SM,           SMPP_OP_QUERY_SM_RESP,         SMPP_OP_CANCEL_SM,
    SMPP_OP_REPLACE_SM,         SMPP_OP_SUBMIT_SM_RESP,        SMPP_OP_DATA_SM_RESP,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  Setup();
  const int config = data[0];
  g_version = (config & 1) ? 33 : 34;
  g_cc->interfaceversion = g_version;
  size_t cuts = (size_t)(config >> 1) & 7;
  size_t at = 1;
  size_t sizes[8];
  for (size_t i = 0; i < cuts; i++) sizes[i] = at < size ? data[at++] : 0;
  const uint8_t *stream = data + at;
  const size_t left = size - at;

  // Direct decoding of the stream as the body of the type picked.
  {
    constexpr size_t kTypes = sizeof kDecoded / sizeof kDecoded[0];
    smpp_op_t op;
    smpp_op_init(&op);
    op.header.command_id = kDecoded[(size_t)(config >> 4) % kTypes];
    op.header.datalen = (int32_t)left;
    vbuf_append2(&op.data, stream, (int)left);
    if (left > 0) smpp_parse_data(g_cc, &op);
    Exercise(&op, g_version);
    smpp_op_destroy(&op);
  }

  // The stream through the connection, in pieces.
  if (!Reconnect()) return 0;
  size_t done = 0;
  bool closed = false;
  for (size_t piece = 0; piece <= cuts && !closed; piece++) {
    size_t n = piece < cuts ? sizes[piece] : left - done;
    if (n > left - done) n = left - done;
    if (n > 0 && write(g_fds[1], stream + done, n) != (ssize_t)n) break;
    done += n;
    for (;;) {
      int rc = smpp_ct_read_some2(&g_ct, Dispatch);
      if (rc == -2) closed = true;
      if (rc != 0) break;
    }
  }
  return 0;
}
