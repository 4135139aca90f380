// Matching a received receipt to its record: by the SMSC's message id (leading zeros ignored) and
// the addresses, or by the gateway's own part id.
#ifndef KIV_SERVICES_DLR_MATCH_H
#define KIV_SERVICES_DLR_MATCH_H

#include "base/slice.h"
#include "services/dlrtype.h"

typedef struct qeid_s qeid_t;

// Search the record of a receipt under an SMSC id (keyword) as the instance's connector settings
// say (DLRIGNOREKEYWORD, DLRMINMATCHLENGTH); the record found is taken. Null when none matches.
dlr_t *dlr_extract(connectorchild_t *cc, const char *keyword, int len, dlrinfo_t *info);
// The road of a receipt that matched no record: the failover connector (DLR_FAILOVER), else the
// after-report plug-ins and the receipt's message received as an ordinary one. 1 when it went to
// the failover connector, else 0. The receipt's attached message is consumed.
int dlr_receipt_unmatched(connectorchild_t *cc, slice_t source, slice_t dest, dlrinfo_t *info,
                          qeid_t *qeid);

#endif  // KIV_SERVICES_DLR_MATCH_H
