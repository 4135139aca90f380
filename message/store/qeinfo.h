// qeinfo_t: the stored final status of a message (status, start time, user), kept by the message
// status store under the message id and packed as a record of the binary record format.
//
// The record owns its user buffer. No lock inside: the status store serialises access.
#ifndef KIV_MESSAGE_QEINFO_H
#define KIV_MESSAGE_QEINFO_H

#include <time.h>

#include "base/vbuftype.h"
#include "message/ozm.h"

struct qe_s;

typedef struct qeinfo_s {
  ozm_status_t status;
  time_t startsecs;  // the message's STARTSECS; 0 unknown
  vbuf_t username;   // the user the message belongs to
} qeinfo_t;

// Status 0, start time 0, empty user.
static inline void qeinfo_init(qeinfo_t *info) {
  if (!info) return;
  info->status = OZM_STATUS_NOT_SET;
  info->startsecs = 0;
  vbuf_init0(&info->username);
}

static inline void qeinfo_destroy(qeinfo_t *info) {
  if (info) vbuf_freeptr(&info->username);
}

// Record operations of the status store.
void qeinfo_update(qeinfo_t *info, ozm_status_t status, const struct qe_s *qe);
int qeinfo_compare(const char *a, int alen, const char *b, int blen);

#endif
