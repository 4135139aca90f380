// A line protocol driver for tests of the sending road. It fills the hook fields of a connector:
// func_send encodes each PDU as "SUBMIT <trn> <hex of the text>\n" and hands it to ct_add_pending
// (a message PDU expecting a response); line_driver_logout writes "LOGOUT <trn>\n" (a logout
// expecting a response); func_clear_trn counts the driver's trn records cleared. The peer answers
// with "RESP <trn> <status> [<smsc id>]"; line_driver_read takes one such line from the
// instance's connection and passes it to connector_handle_response (status non-zero: refused,
// with the text "refused").
#ifndef KIV_TESTS_CONNECTOR_LINE_DRIVER_H
#define KIV_TESTS_CONNECTOR_LINE_DRIVER_H

#include <stdio.h>
#include <time.h>

#include <atomic>
#include <sstream>
#include <string>

#include "base/slice.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "connector/qepdu.h"
#include "message/ozm.h"

namespace line_driver {

inline std::atomic<int> &cleared_trns() {
  static std::atomic<int> n{0};
  return n;
}

inline void append_hex(vbuf_t *out, const vbuf_t *bytes) {
  const char *p = vbuf_notnull(bytes);
  char b[3];
  for (uint32_t i = 0; i < vbuf_length(bytes); i++) {
    snprintf(b, sizeof b, "%02X", static_cast<unsigned char>(p[i]));
    vbuf_append(out, b);
  }
}

inline int send(connectorthread_t *ct, qepdu_t **pdup) {
  oppending_t *op = oppending_create();
  op->flags = OPPENDING_MESSAGE | OPPENDING_RESPONSE | OPPENDING_ACTIVITY;
  op->trn = cc_trninc(ct->cc);
  op->operation = OZM_SMSCOP_SEND;
  op->qepdu = *pdup;
  *pdup = nullptr;
  std::string head = "SUBMIT " + std::to_string(op->trn) + " ";
  vbuf_append(&op->vbuf, head.c_str());
  append_hex(&op->vbuf, &op->qepdu->msg);
  vbuf_append(&op->vbuf, "\n");
  return ct_add_pending(ct, op);
}

inline void clear_trn(connectorchild_t *, int) { cleared_trns()++; }

}  // namespace line_driver

// Install the hooks on the connector.
inline void line_driver_install(connector_t *connector) {
  connector->func_send = line_driver::send;
  connector->func_clear_trn = line_driver::clear_trn;
}

// Write a logout through the thread context; the write result.
inline int line_driver_logout(connectorthread_t *ct) {
  oppending_t *op = oppending_create();
  op->flags = OPPENDING_RESPONSE | OPPENDING_LOGOUT;
  op->trn = cc_trninc(ct->cc);
  std::string line = "LOGOUT " + std::to_string(op->trn) + "\n";
  vbuf_append(&op->vbuf, line.c_str());
  return ct_add_pending(ct, op);
}

// Handle one "RESP <trn> <status> [<smsc id>]" line (without line end); -1 when it is not one.
inline int line_driver_response(connectorthread_t *ct, const std::string &line) {
  std::istringstream in(line);
  std::string word, smscid;
  int trn = 0, status = 0;
  if (!(in >> word >> trn >> status) || word != "RESP") return -1;
  in >> smscid;
  connector_handle_response(ct, trn, OZM_SMSCOP_SEND, status,
                            slice_t{static_cast<uint32_t>(smscid.size()), smscid.data()}, status,
                            status != 0 ? "refused" : nullptr, 0);
  return 0;
}

// Read one response line from the instance's connection within timeout_ms and handle it; 0, or
// -1 when none came.
inline int line_driver_read(connectorthread_t *ct, int timeout_ms = 2000) {
  for (int waited = 0; waited <= timeout_ms; waited += 5) {
    if (ct_read_line(ct) == 0) {
      std::string line(vbuf_notnull(&ct->data_read), vbuf_length(&ct->data_read));
      vbuf_init(&ct->data_read);
      return line_driver_response(ct, line);
    }
    struct timespec ts = {0, 5000000L};
    nanosleep(&ts, nullptr);
  }
  return -1;
}

#endif  // KIV_TESTS_CONNECTOR_LINE_DRIVER_H
