// The steps of routing shared by the blocking road (receive/route.cc) and its completion form
// (receive/route_async.cc). No lock of its own.
#ifndef KIV_CONNECTOR_CONNECTOR_ROUTE_INT_H
#define KIV_CONNECTOR_CONNECTOR_ROUTE_INT_H

#include "connector/connector.h"
#include "message/queuetype.h"

#define CONNECTOR_ROUTE_GO_ON (-1)

// Whether the instance's messages wait for its connector's route workers.
bool connector_route_to_workers(const connectorchild_t *cc);
// The decision of connector_doroute2 up to the hand-off (proxy partner or the routing, then the
// loop check of a ROUTE-protocol connector): CONNECTOR_ROUTE_GO_ON with *targetp (null: no
// route), or the refusing code with the QE freed (or ended as rejected).
int connector_route_decide(connectorchild_t *cc, QE *qe, connector_t **targetp);

#endif  // KIV_CONNECTOR_CONNECTOR_ROUTE_INT_H
