// The answer under construction to an operation a driver received: the driver's own response
// record, the queue entry built from a received message, and whether someone else sends the
// response later.
//
// The record lives on the stack of the dispatching thread for one operation. It owns nothing: the
// driver frees its response record, and `qe`, once set, is the driver's to hand to the receive
// processing (connector/receive/receive.h) or to free.
#ifndef KIV_CONNECTOR_CONNECTORRESP_H
#define KIV_CONNECTOR_CONNECTORRESP_H

typedef struct qe_s QE;

typedef struct connectorresp_s {
  int delayed;   // 1: the response is sent later by someone else (a proxy partner's answer)
  QE *qe;        // the entry built from a received message; null until one was built
  void *respop;  // the driver's response record (smpp_op_t, ucp_op_t, ...)
} connectorresp_t;

static inline void connectorresp_init(connectorresp_t *resp, void *respop) {
  if (resp == nullptr) return;
  resp->delayed = 0;
  resp->qe = nullptr;
  resp->respop = respop;
}

#endif  // KIV_CONNECTOR_CONNECTORRESP_H
