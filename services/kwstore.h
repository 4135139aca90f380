// Keyword store entries: a sent message remembered under the addresses its originator used, so that
// a client's inquiry, delete or modify by address and reference finds it again.
//
// One store key holds any number of kwentry_t, in the order they were added. Entries are heap
// records; all texts are owned.
#ifndef KIV_SERVICES_KWSTORE_H
#define KIV_SERVICES_KWSTORE_H

#include <time.h>

#include "base/slice.h"
#include "base/vbuftype.h"

typedef struct connectorchild_s connectorchild_t;
typedef struct qe_s QE;

typedef struct kwentry_s {
  int dlr;         // the message's DLR value when it had one of 0 or more, else 0
  time_t sent_at;  // when the entry was made
  vbuf_t key;      // the store key (original source "-" original destination)
  vbuf_t kw;       // the client's reference (MESSAGEIDIN)
  vbuf_t kw_out;   // the SMSC's message id; empty until the SMSC acknowledged the message
  vbuf_t qeid_s;   // the gateway's message id text
} kwentry_t;

// A new entry with empty texts.
kwentry_t *kwentry_create(void);
// A new entry whose key is a copy of key (empty for null).
kwentry_t *kwentry_create_with_key(const vbuf_t *key);
// Free the texts and the record; null ignored. Usable as a pointer-array free function.
void kwentry_free(void *entry);
// kwentry_free(*entryp) and set *entryp to null; null ignored.
void kwentry_free_ptr(kwentry_t **entryp);

// Record a sent message under its original addresses, or add the SMSC's id (keyword) to its
// entry; -1 when stored already or the addresses are missing.
int kwstore_add(connectorchild_t *cc, QE *qe, const vbuf_t *source_out, const vbuf_t *dest_out,
                slice_t keyword);

#endif  // KIV_SERVICES_KWSTORE_H
