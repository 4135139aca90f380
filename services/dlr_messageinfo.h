// dlr_messageinfo_t: one message found for a client's inquiry, cancel or delete through the
// delivery-report and keyword stores (a message already forwarded, or one still queued).
//
// Ownership: the record owns its texts; it holds its delivery-report record (`dlr`, busy until
// this one is freed) unless it is a fake one; `cc` is the requesting instance, not owned. No lock
// inside: a record belongs to the request that found it.
#ifndef KIV_SERVICES_DLR_MESSAGEINFO_H
#define KIV_SERVICES_DLR_MESSAGEINFO_H

#include <time.h>

#include "base/vbuftype.h"
#include "message/record/recordtypes.h"

typedef struct connectorchild_s connectorchild_t;

// Bit of flags: when the record is freed, the queued message with id `id` is deleted.
#define DLR_MESSAGEINFO_DELETE 0x1

typedef struct dlr_messageinfo_s {
  int flags;
  time_t sent_at;        // when the message was sent (from the keyword store)
  vbuf_t id;             // the gateway's message id
  vbuf_t keyword;        // the SMSC's message id
  dlr_t *dlr;            // the record it came from, held; null for fake records
  connectorchild_t *cc;  // the requesting instance (for the deferred delete)
  vbuf_t destaddr;
  vbuf_t sourceaddr;
  vbuf_t qeid;           // the queued message's id (keyword-store entries)
} dlr_messageinfo_t;

#endif  // KIV_SERVICES_DLR_MESSAGEINFO_H
