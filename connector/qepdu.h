// The PDU record of an outgoing message: one protocol data unit that a driver encodes.
// A qepdu_t refers to its QE but does not own it; it owns its UDH copy and its buffers.
#ifndef KIV_CONNECTOR_QEPDU_H
#define KIV_CONNECTOR_QEPDU_H

typedef struct qepdu_s qepdu_t;

// Release a PDU record and everything it owns; null is ignored.
void qepdu_free(qepdu_t *pdu);

#endif
