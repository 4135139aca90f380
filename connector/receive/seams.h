// The calls of the receiving and routing road into the queue and sending side of the connector
// framework: handing a routed message to its connector's queue (or to the orphans), the size of
// all queues, releasing a message's reassembly slot, forgetting an instance's current message,
// the throttle notifiers, ending a message for good, the decision after a failed operation, and
// the incoming throttling check.
//
// Every call runs on the calling thread. connector_addqe_and_log, connector_terminateqe and
// connector_terminateqe2 consume the QE in every case. The ending and failing of a message are
// defined weak in their own files (send/terminate_qe.cc, send/retrydecide.cc), so a test program replaces one by
// defining it.
#ifndef KIV_CONNECTOR_SEAMS_H
#define KIV_CONNECTOR_SEAMS_H

#include <time.h>

#include "config/ozmstatus.h"
#include "connector/connector.h"
#include "message/ozm.h"
#include "message/queuetype.h"
#include "policy/throttling.h"

// Event-log flags of the hand-off.
#define CONNECTOR_ADDQE_NOLOG 0x100       // no event log, route log or COPY_TO
#define CONNECTOR_ADDQE_NOROUTELOG 0x400  // no route log
#define CONNECTOR_ADDQE_ORPHAN 0x2        // set for a message without target

// ---- queue hand-off ----

// Hand a routed QE received on cc to connector's queue (null connector: no route, so the orphan
// queue, or 20 when ORPHANSSIZE is -1). The QE is consumed in every case. Returns 0, 7 when no id
// could be given, 20 for a refused message without route, 1 when the enqueue failed. *id (when
// not null) receives the id given.
int connector_addqe_and_log(connectorchild_t *cc, connector_t *connector, QE *qe, int flags,
                            qeid_t *id);
// The entries of all queues together (store counts included) over the connectors not being
// removed by a reload; now is in monotonic seconds.
int connectors_totalqueuesize(time_t now);
// Release the QE's slot in the reassembly of concatenated parts; null accepted.
void connector_queue_delete(connectorchild_t *cc, QE *qe);
// Forget the instance's current entry when it is qe (any when qe is null). An entry forgotten
// with qe null is retried (connector_retryqe) when none of its PDUs is pending or sent; one that
// still has operations in flight stays with them (the flush of those operations puts it back).
void connector_clearcurrent(connectorchild_t *cc, QE *qe);
// Run the throttle notifiers with the throttle's status text (len bytes at text).
void notify_throttle(connectorchild_t *cc, int len, const char *text);

// ---- ending and failing a message ----

// Finish a message for good (its merged and split parts with it) and free it; errbuf may be null.
void connector_terminateqe2(connectorchild_t *cc, QE *qe, connector_event_t event,
                            int event_flags, ozm_status_t status, int errorcode,
                            const char *errbuf);
// connector_terminateqe2 without error text.
void connector_terminateqe(connectorchild_t *cc, QE *qe, connector_event_t event, int event_flags,
                           ozm_status_t status, int errorcode);
// The decision after a failed operation on a message: retry it or end it (the QE is consumed
// either way). status is the failure's code; errortext may be null.
void connector_retry_or_terminate(connectorchild_t *cc, QE *qe, ozm_operation_t operation,
                                  connector_event_t event, int event_flags, int status,
                                  const char *errortext);

// ---- incoming throttling ----

// The first verdict other than pass of: the general incoming rules, the connector's THROTTLE_IN
// rules, the rule named by the logged-in user's throttle name. THROTTLING_PASS when all pass
// (after the delay the result asks for), THROTTLING_REJECT when the instance must end during it.
throttling_verdict_t cc_throttle_in(connectorchild_t *cc, const QE *qe,
                                    throttling_result_t *result);

#endif  // KIV_CONNECTOR_SEAMS_H
