// The records of an outgoing message on its way to the peer: qepdu_t, one PDU of a message;
// oppending_t, an encoded operation waiting for the writer; opsent_t, an operation written and
// waiting for its response.
//
// Ownership: a qepdu_t refers to its QE but does not own it; it owns its UDH and texts. An
// oppending_t and an opsent_t own their PDU.
#ifndef KIV_CONNECTOR_QEPDU_H
#define KIV_CONNECTOR_QEPDU_H

#include <sys/time.h>
#include <time.h>

#include "base/vbuftype.h"
#include "services/dlrtype.h"

typedef struct qe_s QE;
typedef struct udh_s udh_t;

#define QEPDU_MSGBUF_SIZE 256
#define OPPENDING_DATABUF_SIZE 4096

typedef struct qepdu_s {
  int charcode;
  int seqno;  // 1-based part number
  dlrvalue_t dlr;
  QE *qe;     // the message, not owned
  udh_t *udh;  // owned
  vbuf_t sourceaddr;
  vbuf_t destaddr;
  vbuf_t msg;  // over msgbuf first
  char msgbuf[QEPDU_MSGBUF_SIZE];
  int flags;
} qepdu_t;

// Bits of oppending_t.flags.
#define OPPENDING_MESSAGE 0x1     // a message PDU: throttled, followed by MSGDELAY
#define OPPENDING_RESPONSE 0x2    // a response is expected (counts against the window)
#define OPPENDING_ACTIVITY 0x4    // writing it counts as activity
#define OPPENDING_RAWPROXY 0x8    // raw proxy session: the message is freed once let go
#define OPPENDING_LOGIN 0x10
#define OPPENDING_LOGOUT 0x20     // never held back by the window

typedef struct oppending_s {
  int flags;
  int trn;
  time_t timestamp;
  int operation;    // the protocol's operation code
  qepdu_t *qepdu;   // owned; may be null
  vbuf_t vbuf;      // the encoded bytes, over databuf first
  char databuf[OPPENDING_DATABUF_SIZE];
} oppending_t;

// Bits of opsent_t.flags.
#define OPSENT_LOGIN 0x1
#define OPSENT_LOGOUT 0x2

// Round-trip timing of a sent operation.
typedef struct opsent_profdata_s {
  struct timeval sent;
} opsent_profdata_t;

typedef struct opsent_s {
  int flags;
  int trn;
  time_t created;  // monotonic seconds
  time_t expires;  // created + OPSENTEXPIRES
  int operation;
  qepdu_t *qepdu;  // owned; may be null
  opsent_profdata_t profdata;
} opsent_t;

// A zeroed PDU with empty addresses and msg over its inline buffer.
qepdu_t *qepdu_create(void);
// Release a PDU record and everything it owns; null is ignored.
void qepdu_free(qepdu_t *pdu);
void qepdu_free_ptr(qepdu_t **pdup);

// A zeroed operation with vbuf over its inline buffer.
oppending_t *oppending_create(void);
// Free the operation, its PDU and its bytes; null accepted. Usable as a pointer-array free.
void oppending_free(void *op);

opsent_t *opsent_create(void);
// Free the record and its PDU; null accepted.
void opsent_free(void *op);

#endif  // KIV_CONNECTOR_QEPDU_H
