// MMS records of queue entries, and the serving loop of outgoing MMS connectors.
//
// An MMS record belongs to its queue entry (freed with it); its parts belong to the record.
#ifndef KIV_MMS_MMS_H
#define KIV_MMS_MMS_H

#include "base/text/slice.h"

typedef struct connectorthread_s connectorthread_t;
typedef struct mms_s mms_t;
typedef struct qe_s QE;

// Make sure the message has its MMS record, parsed from its MESSAGE and HEADER options.
void mms_createfromqe(QE *qe);
// The first body part of the message's MMS (made sure of with mms_createfromqe) whose content type
// is exactly content_type: 0 with its body in *body (pointing into the record) and its character
// code in *charcode (0 when the part names none); -1 without MMS, parts or such part.
int mms_find_part(QE *qe, const char *content_type, slice_t *body, int *charcode);
// Free an MMS with everything it holds; null ignored.
void mms_destroy(mms_t *mms);
// Serving loop of outgoing MM1, EAIF, MM7, PAP and CMGPAP instances, until asked to break.
void mms_serve(connectorthread_t *ct);

#endif  // KIV_MMS_MMS_H
