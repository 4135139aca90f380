// The steps of putting an entry into a connector's queue and of the hand-off around its save,
// shared by the enqueue, the two forms of the hand-off and COPY_TO. No lock of its own.
#ifndef KIV_CONNECTOR_CONNECTOR_QUEUE_INT_H
#define KIV_CONNECTOR_CONNECTOR_QUEUE_INT_H

#include "config/ozmstatus.h"
#include "connector/connector.h"
#include "connector/queue/queue.h"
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

// One hand-off between the two halves around its save.
typedef struct connector_handoff_s {
  connectorchild_t *cc = nullptr;
  connector_t *connector = nullptr;  // null: no route
  QE *qe = nullptr;
  int flags = 0;  // event-log flags
  ozm_status_t status = OZM_STATUS_QUEUED;
  dlrvalue_t dlr = 0;  // the delivery-report request remembered at the start
  qeid_t id = {};
  bool has_id = false;  // id holds the id given
  connector_addqe_done_t done = nullptr;  // completion form only
  void *arg = nullptr;
  bool async = false;  // the second half runs in a commit completion
} connector_handoff_t;

#define CONNECTOR_HANDOFF_GO_ON (-1)
// The steps up to the save (refusals, id, flags, delivery-report request; the entry prepared as
// it will be queued): CONNECTOR_HANDOFF_GO_ON, or the refusing code (the QE is freed).
int connector_handoff_first(connector_handoff_t *h);
// Whether the entry must be written before it is acknowledged.
bool connector_handoff_must_save(const connector_handoff_t *h);
// The steps after the save whose result is rc: 1 (the QE freed, nothing logged) for a failed
// save or a saved entry with no instance to queue it on (its save undone), else delivery report,
// event, route log, COPY_TO, SMSC id, insert and wake; the code.
int connector_handoff_second(connector_handoff_t *h, int rc);
// connector_handoff_second in steps. The steps up to the report request: the code as above
// (failed save, no instance, orphan), or CONNECTOR_HANDOFF_GO_ON.
int connector_handoff_saved(connector_handoff_t *h, int rc);
// Whether the entry asks for a delivery report to be registered before it is queued.
bool connector_handoff_wants_dlr(const connector_handoff_t *h);
// After the report request: event, route log, COPY_TO, SMSC id, insert and wake; 0 (queued).
int connector_handoff_place(connector_handoff_t *h);
// A saved entry that cannot be queued after all (why, for the log): its stored copy removed, the
// QE freed; 1, the code of a failed save.
int connector_handoff_undo(connector_handoff_t *h, const char *why);

// COPY_TO of the receiving connector: a copy of qe (new id, ORIGINAL_ID, ORIGINAL_DLR, no DLR)
// queued as a new entry on the COPY_TO connector, without events of its own. qe is not changed.
// async: called from a commit completion (the copy is saved through the group commit and queued
// in its own completion); else the copy is saved and queued before the call returns.
void connector_submit_copy(connectorchild_t *cc, const QE *qe, int async);

#endif  // KIV_CONNECTOR_CONNECTOR_QUEUE_INT_H
