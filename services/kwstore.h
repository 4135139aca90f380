// Keyword store entries: a sent message remembered under the addresses its originator used, so that
// a client's inquiry, delete or modify by address and reference finds it again.
//
// One store key holds any number of kwentry_t (message/record/recordtypes.h), in the order they were
// added. Entries are heap records; all texts are owned.
#ifndef KIV_SERVICES_KWSTORE_H
#define KIV_SERVICES_KWSTORE_H

#include <time.h>

#include "base/text/slice.h"
#include "base/vbuftype.h"
#include "message/record/recordtypes.h"

typedef struct connectorchild_s connectorchild_t;
typedef struct qe_s QE;
typedef struct connector_s connector_t;

// Record a sent message under its original addresses, or add the SMSC's id (keyword) to its
// entry; -1 when stored already or the addresses are missing.
int kwstore_add(connectorchild_t *cc, QE *qe, const vbuf_t *source_out, const vbuf_t *dest_out,
                slice_t keyword);
// Forget the entry of a finished message by its original addresses and the originator's id on the
// connector it came in on; nothing when an address the key needs or kw is empty.
int kwstore_remove(connector_t *connector, slice_t source_in, slice_t dest_in, slice_t kw_in);

typedef struct dynconf3_s dynconf3_t;
// Re-read the keyword store's settings (every refresh); close the store (shutdown).
void kwstore_refresh(dynconf3_t *conf);
void kwstore_shutdown(void);

// The keyword store's backend (before it opens); open it on that backend (0 or its error).
void kwstore_db_setbackend(int backend);
int kwstore_init(void);

#endif  // KIV_SERVICES_KWSTORE_H
