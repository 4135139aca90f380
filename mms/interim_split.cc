// Stand-in until the MMS parser lands: a message's MMS record has no MIME body yet.
//
// So the message record of an MMS gets none. Weak, so a test program scripts it by defining it.
#include "mms/interim_split.h"

#include "mms/mms.h"

__attribute__((weak)) mimepart_t *mms_getbody(QE *qe) {
  mms_createfromqe(qe);
  return nullptr;
}
