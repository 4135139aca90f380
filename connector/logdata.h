// The record that describes one connector event for the event log: a result code, detail flags,
// an optional reason and the message or PDU concerned. A record belongs to one thread from its
// creation until connector_log consumes it.
#ifndef KIV_CONNECTOR_LOGDATA_H
#define KIV_CONNECTOR_LOGDATA_H

#include "base/vbuftype.h"

typedef struct qe_s QE;
typedef struct qepdu_s qepdu_t;

typedef struct logdata_s {
  int errcode;         // result code of the event
  int flags;           // detail bits of the line
  const char *reason;  // explanatory text or null; not owned
  QE *qe;              // the message concerned; not owned
  qepdu_t *qepdu;      // the PDU concerned; not owned
  vbuf_t *udhbuf;      // owned, freed with the record
  vbuf_t notebuf;      // over notedata
  char notedata[1024];
} logdata_t;

logdata_t *logdata_create1(int flags, int errcode);
// As logdata_create1 with a reason; an empty text counts as none.
logdata_t *logdata_create2(int flags, int errcode, const char *reason);
// Null ignored.
void logdata_free(logdata_t *logdata);

#endif  // KIV_CONNECTOR_LOGDATA_H
