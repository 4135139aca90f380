// The delivery-report store's expiry pass: records whose expiry report went out long ago are
// dropped, records whose time has come get their expiry report, and the store is trimmed to
// DLRSSIZE by dropping its oldest records without a report. Runs on the main loop's thread.
#ifndef KIV_SERVICES_DLR_EXPIRE_H
#define KIV_SERVICES_DLR_EXPIRE_H

#include <time.h>

#include "services/dlrtype.h"

// One pass's time (the wall clock with TIME_OFFSET), and an optional further test of the records
// a pass takes (null: none; 0 leaves the record alone).
typedef struct dlr_expire_arg_s {
  time_t now;
  int (*check)(const dlr_t *dlr, void *arg);
  void *check_arg;
} dlr_expire_arg_t;

// Seconds an expired record is kept (after its expiry time, or after its expiry report).
#define DLR_ANCIENT_SECS 3600

// Ancient records dropped, due records expired, the store trimmed.
void dlr_expire_lists(void);
// True when the pass's now is more than an hour past the record's expiry time, or more than an
// hour past its expiry report.
int dlr_isancient(const dlr_t *dlr, const dlr_expire_arg_t *pass);
// The expiry report of a taken record (its use ends here): none for a request without expiry
// reports (the record is removed), none while its connector is gone (the record waits for the
// ancient step), else reported with the expiry status and removed.
void dlr_expire(dlr_t *dlr);
// dlr_expire, then *count + 1 when count is given.
void dlr_doexpire(dlr_t *dlr, int *count);
// Drop the oldest idle records, without reports, while the store holds DLRSSIZE records or more
// (DLRSSIZE negative: never).
void dlr_trim(void);

#endif  // KIV_SERVICES_DLR_EXPIRE_H
