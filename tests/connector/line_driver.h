// A line protocol driver for tests of the sending road and of whole sessions. It fills the hook
// fields of a connector:
//   - func_send encodes each PDU as "SUBMIT <trn> <hex of the text>\n" and hands it to
//     ct_add_pending (a message PDU expecting a response); func_clear_trn counts the driver's trn
//     records cleared;
//   - func_login writes "BIND <trn>\n", func_logout "UNBIND <trn>\n", func_keepalive
//     "PING <trn>\n" (each expecting an answer); line_driver_logout writes "LOGOUT <trn>\n";
//   - func_readoperation reads the peer's lines and posts what the state machine needs.
// The peer answers "RESP <trn> <status> [<smsc id>]" (status non-zero: refused, with the text
// "refused"), "BIND_RESP <trn> <status>", "UNBIND_RESP <trn>" and "PONG <trn>"; it may itself send
// "BIND <trn>" (a client logging in on an incoming connector: answered "BIND_RESP <trn> 0"),
// "UNBIND <trn>" (answered "UNBIND_RESP <trn>") and "PING <trn>" (answered "PONG <trn>").
//
// The read hook returns 0 when a line was handled, -1 when no complete line came before the
// deadline and -2 when the connection is lost; it runs on the reader thread or on the instance
// thread of the state machine, whichever reads the instance.
#ifndef KIV_TESTS_CONNECTOR_LINE_DRIVER_H
#define KIV_TESTS_CONNECTOR_LINE_DRIVER_H

#include <stdio.h>
#include <time.h>

#include <atomic>
#include <sstream>
#include <string>

#include "base/thread/deadline.h"
#include "base/text/slice.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/csm.h"
#include "connector/send/qepdu.h"
#include "connector/send/send.h"
#include "connector/session/session.h"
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

namespace line_driver {

// Queue one request line "<word> <trn>\n" with the given marks; the write result.
inline int request(connectorthread_t *ct, const char *word, int flags) {
  oppending_t *op = oppending_create();
  op->flags = flags;
  op->trn = cc_trninc(ct->cc);
  std::string line = std::string(word) + " " + std::to_string(op->trn) + "\n";
  vbuf_append(&op->vbuf, line.c_str());
  return ct_add_pending(ct, op);
}

// Queue an answer (no response awaited) to the peer's request.
inline int answer(connectorthread_t *ct, const std::string &line) {
  oppending_t *op = oppending_create();
  op->trn = -1;
  vbuf_append(&op->vbuf, (line + "\n").c_str());
  return ct_add_pending(ct, op);
}

inline int login(connectorthread_t *ct, QE *) {
  ct->cc->bind_op_sent = 1;
  return request(ct, "BIND", OPPENDING_LOGIN | OPPENDING_RESPONSE | OPPENDING_ACTIVITY);
}

inline int logout(connectorthread_t *ct) {
  return request(ct, "UNBIND", OPPENDING_LOGOUT | OPPENDING_RESPONSE);
}

inline int keepalive(connectorthread_t *ct) {
  return request(ct, "PING", OPPENDING_RESPONSE | OPPENDING_ACTIVITY);
}

// The answered request leaves the sent list; false when it was not there.
inline bool answered(connectorthread_t *ct, int trn) {
  opsent_t *op = connector_queue_extractopsent(ct->cc, trn, 1);
  if (op == nullptr) return false;
  opsent_free(op);
  return true;
}

// Handle one line of the peer (without line end); 0, or -1 when it is none of the driver's.
inline int handle(connectorthread_t *ct, const std::string &line) {
  connectorchild_t *cc = ct->cc;
  std::istringstream in(line);
  std::string word;
  int trn = 0;
  if (!(in >> word >> trn)) return -1;
  if (word == "RESP") return line_driver_response(ct, line);
  if (word == "BIND_RESP") {
    int status = 0;
    in >> status;
    answered(ct, trn);
    if (status == 0) {
      cc_setbindtype(cc, 3);
      cc_setstate(cc, ZRTTHREADSTATE_BOUND);
    } else {
      connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, status);
    }
    csm_handle_event(cc->csm, CSM_EVENT_GOT_BIND_RESPONSE, &status);
    return 0;
  }
  if (word == "UNBIND_RESP") {
    answered(ct, trn);
    cc_setreaderstate(cc, ZRTTHREADSTATE_IDLE);
    cc_setstate(cc, ZRTTHREADSTATE_CONNECTED);
    cc_setflags(cc, CC_FLAG_ABORT);
    csm_handle_event(cc->csm, CSM_EVENT_GOT_UNBIND_RESPONSE, nullptr);
    return 0;
  }
  if (word == "PONG") {
    // As a protocol driver hands on every answer: the sent record goes and the instance hears
    // of the room in its window.
    connector_handle_response(ct, trn, 0, 0, slice_t{0, nullptr}, 0, nullptr, 1);
    return 0;
  }
  if (word == "BIND") {
    cc_setbindtype(cc, 3);
    cc_setstate(cc, ZRTTHREADSTATE_BOUND);
    csm_handle_event(cc->csm, CSM_EVENT_GOT_BIND_REQUEST, nullptr);
    answer(ct, "BIND_RESP " + std::to_string(trn) + " 0");
    csm_handle_event(cc->csm, CSM_EVENT_BIND_RESPONSE_SENT, nullptr);
    return 0;
  }
  if (word == "UNBIND") {
    answer(ct, "UNBIND_RESP " + std::to_string(trn));
    mutex_lock(&cc->threadlock);
    cc->unbindreceived = 1;
    mutex_unlock(&cc->threadlock);
    csm_handle_event(cc->csm, CSM_EVENT_GOT_UNBIND_REQUEST, nullptr);
    return 0;
  }
  if (word == "PING") return answer(ct, "PONG " + std::to_string(trn)) == 0 ? 0 : -2;
  return -1;
}

// The read hook: wait for a complete line until the deadline (none: take what is there), handle
// it. 0 handled (an unknown line is skipped), -1 no complete line, -2 lost.
inline int readoperation(connectorthread_t *ct, deadline_t *deadline) {
  for (;;) {
    const int rc = ct_read_line(ct);
    if (rc == 0) {
      std::string line(vbuf_notnull(&ct->data_read), vbuf_length(&ct->data_read));
      vbuf_init(&ct->data_read);
      return handle(ct, line) == -2 ? -2 : 0;
    }
    if (rc != -1) return -2;
    if (deadline == nullptr || deadline_remains(deadline, nullptr) < 0) return -1;
    if (cc_socket_closed(ct->cc)) return -2;
    struct timespec ts = {0, 5000000L};
    nanosleep(&ts, nullptr);
  }
}

}  // namespace line_driver

// Install the sending hooks on the connector (send and trn records).
inline void line_driver_install(connector_t *connector) {
  connector->func_send = line_driver::send;
  connector->func_clear_trn = line_driver::clear_trn;
}

// Install every hook of a session: sending, login, logout, keep-alive and the read hook.
inline void line_driver_install_session(connector_t *connector) {
  line_driver_install(connector);
  connector->func_login = line_driver::login;
  connector->func_logout = line_driver::logout;
  connector->func_keepalive = line_driver::keepalive;
  connector->func_readoperation = line_driver::readoperation;
  connector->func_ct_read_some = nullptr;
  // Its BIND is answered whatever the state: sessions are admitted as they are accepted.
  connector->bind_required = 0;
}

#endif  // KIV_TESTS_CONNECTOR_LINE_DRIVER_H
