// The delivery-report request of a message and the hooks that answer a submission later: the
// part of the delivery-report vocabulary that a queue entry carries. The stored report records are
// in message/record/recordtypes.h; their behaviour belongs to the services layer (services/dlrtype.h).
#ifndef KIV_MESSAGE_DLRVALUE_H
#define KIV_MESSAGE_DLRVALUE_H

typedef struct connectorchild_s connectorchild_t;

// The delivery-report request of a message (option DLR): a bit mask; 0 or negative means none.
typedef int dlrvalue_t;

#define DLRVALUE_FINAL 0x1             // report the final status
#define DLRVALUE_INTERMEDIATE 0x2      // report intermediate statuses
#define DLRVALUE_FAKE 0x4              // the gateway makes the report itself
#define DLRVALUE_FAILURE_ONLY 0x8      // no report when the final status is DELIVERED
#define DLRVALUE_SUCCESS_ONLY 0x10     // a final report only when the status is DELIVERED
#define DLRVALUE_NO_EXPIRY_REPORT 0x20 // an expiring record is dropped without a report

// Answers a receipt PDU later with a status (proxied and delayed answers).
typedef int (*post_response_t)(connectorchild_t *cc, void *proxydata, int status);
// A driver's own answer function for its receipts.
typedef int (*dlr_post_response_t)(connectorchild_t *cc, void *proxydata, int status);

#endif  // KIV_MESSAGE_DLRVALUE_H
