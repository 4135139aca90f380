// INTERIM: the MIME body of a message's MMS record, for the message record that drivers read,
// until the MMS work gives it in mms/mms.h.
#ifndef KIV_MMS_INTERIM_SPLIT_H
#define KIV_MMS_INTERIM_SPLIT_H

typedef struct qe_s QE;
typedef struct mimepart_s mimepart_t;

// The MIME body of the message's MMS record (made sure of with mms_createfromqe), owned by the
// record; null without one.
mimepart_t *mms_getbody(QE *qe);

#endif  // KIV_MMS_INTERIM_SPLIT_H
