// The steps of putting an entry into a connector's queue, shared by the enqueue, the hand-off and
// the start-up loader.
#ifndef KIV_CONNECTOR_CONNECTOR_QUEUE_INT_H
#define KIV_CONNECTOR_CONNECTOR_QUEUE_INT_H

#include "connector/connector.h"
#include "message/queuetype.h"

// QE flag: the entry stays in the daemon's queue even with the external queue service.
#define QE_FLAG_KEEP_LOCAL 0x40

// The changes an entry gets when it is queued (flag 0x40 rule, reassembly hold cleared, PDU
// counters reset). Done before the entry is saved, so the stored copy is the queued one.
void connector_enqueue_prepare(QE *qe);
// Whether a prepared entry goes to the daemon's lists (else to the queue service).
int connector_enqueue_local(const QE *qe);
// Put a prepared entry into its list (or hand it to the queue service) and wake the instances.
// saved: the entry was saved already (nothing is written again). 0, or -1 when it could not be
// queued (the QE is freed).
int connector_enqueue_place(connector_t *connector, QE *qe, int saveit, int is_new, int saved);

// COPY_TO of the receiving connector: a copy of qe (new id, ORIGINAL_ID, ORIGINAL_DLR, no DLR)
// queued as a new entry on the COPY_TO connector, without events of its own. qe is not changed.
void connector_submit_copy(connectorchild_t *cc, const QE *qe);

#endif  // KIV_CONNECTOR_CONNECTOR_QUEUE_INT_H
