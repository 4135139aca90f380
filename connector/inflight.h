// Whether an entry still has operations in flight on an instance: PDUs of it waiting to be
// written, waiting for their answer, or sent and not yet answered. Such an entry belongs to those
// operations (their answers finish it, or the flush of the instance's operations puts it back),
// so whoever stops holding it must leave it alone.
#ifndef KIV_CONNECTOR_INFLIGHT_H
#define KIV_CONNECTOR_INFLIGHT_H

#include "connector/connector.h"
#include "message/queuetype.h"

// Return whether one of cc's pending messages, pending replies or sent operations carries a PDU
// of qe. Each list is looked at under its own lock, taken alone; the caller holds none of them.
bool cc_qe_in_flight(connectorchild_t *cc, const QE *qe);

#endif
