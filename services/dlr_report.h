// Delivery reports to the originator: deciding from a record's request and flags whether a report
// is due, building the report message and handing it to the receive path, which routes it back to
// the connector the message came in on; and the gateway's own reports for statuses it decided.
//
// Every entry that takes a record ends its use (released, kept or removed) on every path.
#ifndef KIV_SERVICES_DLR_REPORT_H
#define KIV_SERVICES_DLR_REPORT_H

#include "base/text/slice.h"
#include "services/dlrtype.h"

typedef struct qe_s QE;
typedef struct qeid_s qeid_t;
typedef struct connector_s connector_t;

// Decide and send the report of a receipt (info) on a taken record (or none). source and dest are
// the addresses of the original message as the receipt names them. 1 when a record was handled
// (for a record with parts: the OR of the parts' results), 0 without one.
int dlr_send2(connectorchild_t *cc, dlr_t *dlr, slice_t source, slice_t dest, dlrinfo_t *info,
              qeid_t *qeid);
// The report message of a record with a status (null when the clock cannot be read).
QE *dlr_createqe(connector_t *connector, dlr_t *dlr, int status);
// ROUTE from the record's route, else ROUTEDLR from its connector name.
void dlr_addroute(QE *qe, const dlr_t *dlr);
// The record's ORIGINAL_CHARGE from the sent message's PDUSEQMAX and CHARGE.
void dlr_update_charge(connectorchild_t *cc, dlr_t *dlr, const QE *qe);
// End of a report step that may drop the message's keyword-store entry as well.
void dlr_keep_or_remove(QE *report, dlr_t *dlr, int status);

// A record and the status reported on it, carried by a report that waits for a proxied client.
typedef struct dlr_response_s {
  dlr_t *dlr;
  int status;
} dlr_response_t;
dlr_response_t *dlr_response_create(dlr_t *dlr, int status);
// The report message's post-response hook: decides the record's fate once the report went out.
int dlr_post_response(connectorchild_t *cc, QE *report, int status);

#endif  // KIV_SERVICES_DLR_REPORT_H
