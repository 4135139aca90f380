// Message statuses and their names. The configuration reads status names (DLR_EXPIRES_STATUS and
// the like) as well as the message layer, so the table lives here; both share one spelling.
// The name table is constant: no lock.
#ifndef KIV_CONFIG_OZMSTATUS_H
#define KIV_CONFIG_OZMSTATUS_H

typedef enum ozm_status_e : unsigned {
  OZM_STATUS_NOT_SET = 0,
  OZM_STATUS_DELIVERED = 1,
  OZM_STATUS_FIRST = 1,
  OZM_STATUS_INPROCESS = 2,
  OZM_STATUS_FAILED = 3,
  OZM_STATUS_DELETED = 4,
  OZM_STATUS_EXPIRED = 5,
  OZM_STATUS_REJECTED = 6,
  OZM_STATUS_CANCELED = 7,
  OZM_STATUS_QUEUED = 8,
  OZM_STATUS_ORPHANED = 9,
  OZM_STATUS_RELAYED = 10,
  OZM_STATUS_UNKNOWN = 11,
  OZM_STATUS_LAST = 11,
} ozm_status_t;

// The name of a status; "UNKNOWN" outside the known range.
const char *ozm_getstatusstr(int status);
// Null gives 11; a decimal number gives itself; else the status name ignoring case; 0 when none.
int ozm_getstatus(const char *text);

#endif  // KIV_CONFIG_OZMSTATUS_H
