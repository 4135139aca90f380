// Held receipts: a receipt that arrives before its message's SMSC id is known (or while its record
// is in use) waits, for a few seconds, with its driver's answer delayed; it is reported as soon as
// a record gets that SMSC id, and answered as unknown when none does in time.
#ifndef KIV_SERVICES_DLR_HELD_H
#define KIV_SERVICES_DLR_HELD_H

#include <time.h>

#include "services/dlrtype.h"

// Hold a receipt that found no record: only one with an SMSC id and a post-response function.
// The held copy owns its texts; the driver's delayed flag is set. 1 when held, else 0.
int dlr_hold(connectorchild_t *cc, dlrinfo_t *info);
// A record just got its SMSC id (the caller holds it): report the first receipt held for it; the
// report takes one more use of the record and ends it. Nothing when none is held.
void dlr_post_delayed_reponse(connectorchild_t *cc, dlr_t *dlr);
// Age the held receipts (expiry pass).
void dlr_trim_unmatched(void);
// The number of receipts held now.
int dlr_held_count(void);
// The monotonic clock that stamps and ages held receipts; null restores get_timing_secs. For tests.
void dlr_held_set_clock(time_t (*clock)(struct timespec *ts));

#endif  // KIV_SERVICES_DLR_HELD_H
