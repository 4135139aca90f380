// Stand-in until the MMS parser declares it in mms/mms.h: the MIME body of a message's MMS record.
//
// The message record that drivers read takes the body from here.
#ifndef KIV_MMS_INTERIM_SPLIT_H
#define KIV_MMS_INTERIM_SPLIT_H

typedef struct qe_s QE;
typedef struct mimepart_s mimepart_t;

// The MIME body of the message's MMS record (made sure of with mms_createfromqe), owned by the
// record; null without one.
mimepart_t *mms_getbody(QE *qe);

#endif  // KIV_MMS_INTERIM_SPLIT_H
