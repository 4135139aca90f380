// The PDU and operation records of outgoing messages: creation and release.
//
// A PDU owns its UDH and its texts (the message text lives in the record's own 256 bytes until it
// grows past them); an encoded or sent operation owns its PDU. None of them is locked: each
// belongs to the list or thread that holds it.
#include <stdlib.h>

#include "connector/send/qepdu.h"
#include "message/option/udh.h"

qepdu_t *qepdu_create(void) {
  qepdu_t *pdu = static_cast<qepdu_t *>(calloc(1, sizeof(qepdu_t)));
  vbuf_init0(&pdu->sourceaddr);
  vbuf_init0(&pdu->destaddr);
  vbuf_initbuf(&pdu->msg, pdu->msgbuf, sizeof pdu->msgbuf);
  return pdu;
}

void qepdu_free(qepdu_t *pdu) {
  if (pdu == nullptr) return;
  udh_free(pdu->udh);
  vbuf_freeptr(&pdu->sourceaddr);
  vbuf_freeptr(&pdu->destaddr);
  vbuf_freeptr(&pdu->msg);
  free(pdu);
}

void qepdu_free_ptr(qepdu_t **pdup) {
  if (pdup == nullptr) return;
  qepdu_free(*pdup);
  *pdup = nullptr;
}

oppending_t *oppending_create(void) {
  oppending_t *op = static_cast<oppending_t *>(calloc(1, sizeof(oppending_t)));
  vbuf_initbuf(&op->vbuf, op->databuf, sizeof op->databuf);
  return op;
}

void oppending_free(void *item) {
  oppending_t *op = static_cast<oppending_t *>(item);
  if (op == nullptr) return;
  qepdu_free(op->qepdu);
  vbuf_freeptr(&op->vbuf);
  free(op);
}

opsent_t *opsent_create(void) { return static_cast<opsent_t *>(calloc(1, sizeof(opsent_t))); }

void opsent_free(void *item) {
  opsent_t *op = static_cast<opsent_t *>(item);
  if (op == nullptr) return;
  qepdu_free(op->qepdu);
  free(op);
}
