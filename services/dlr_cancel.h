// The delivery-report store's part of a client's cancel and modify requests: the records that
// match a request by addresses and message id, the cancels forwarded for messages already sent
// on, and a changed report request of a queued message.
#ifndef KIV_SERVICES_DLR_CANCEL_H
#define KIV_SERVICES_DLR_CANCEL_H

#include "base/pbuf.h"
#include "base/text/slice.h"
#include "services/dlr_messageinfo.h"

typedef struct connectorchild_s connectorchild_t;
typedef struct qe_s QE;

// Collect the records matching the request (empty texts match any) of the instance's user
// (every user's for an administrator): into result the messages still queued, into forwarded
// those already sent on (dlr_messageinfo_t *, the caller's; free each with
// dlr_messageinfo_free).
void dlr_delete_qe(connectorchild_t *cc, slice_t sourceaddr, slice_t destaddr, pbuf_t *result,
                   slice_t keyword, pbuf_t *forwarded);
// A forward-delete request for each message of forwarded, with the source's TON and NPI when
// both are 0 or more; a null array is ignored. The array's records stay the caller's.
void dlr_forward_cancel(connectorchild_t *cc, pbuf_t *forwarded, int ton, int npi);
// Release the record's hold (and delete the queued message when its flag asks); null accepted.
void dlr_messageinfo_free(dlr_messageinfo_t *info);
// Apply a changed report request (wanted non-zero: a report is wanted) to a queued message.
int dlr_modify_status(connectorchild_t *cc, QE *qe, int wanted);

#endif  // KIV_SERVICES_DLR_CANCEL_H
