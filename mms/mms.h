// MMS records of queue entries, and the serving loop of outgoing MMS connectors.
#ifndef KIV_MMS_MMS_H
#define KIV_MMS_MMS_H

typedef struct connectorthread_s connectorthread_t;
typedef struct mms_s mms_t;
typedef struct qe_s QE;

// Make sure the message has its MMS record, parsed from its MESSAGE and HEADER options.
void mms_createfromqe(QE *qe);
// Free an MMS with everything it holds; null ignored.
void mms_destroy(mms_t *mms);
// Serving loop of outgoing MM1, EAIF, MM7, PAP and CMGPAP instances, until asked to break.
void mms_serve(connectorthread_t *ct);

#endif  // KIV_MMS_MMS_H
