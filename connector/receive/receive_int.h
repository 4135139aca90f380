// The steps of receive processing shared by the blocking form (receive/receive.cc) and the
// completion form (receive/receive_async.cc). No lock of its own.
#ifndef KIV_CONNECTOR_CONNECTOR_RECEIVE_INT_H
#define KIV_CONNECTOR_CONNECTOR_RECEIVE_INT_H

#include "base/vbuftype.h"
#include "connector/connector.h"
#include "message/queuetype.h"

#define CONNECTOR_RECEIVE_GO_ON (-1)

// Every step before routing (proxy check, message type, parsing, flood, statistics, ports,
// expiry on arrival), for a QE that is not null. id (may be null) is set to number 0 and the
// QE's id text first; *msgtypep gets the message type. CONNECTOR_RECEIVE_GO_ON, or the refusing
// code with the QE freed.
int connector_receive_front(connectorchild_t *cc, QE *qe, qeid_t *id, vbuf_t *status_info_text,
                            int *msgtypep);
// The event-log flags of the hand-off of a message of that type.
int connector_receive_events(int msgtype);
// The charge of a queued message of that type.
void connector_receive_charge(connectorchild_t *cc, int msgtype);

#endif  // KIV_CONNECTOR_CONNECTOR_RECEIVE_INT_H
