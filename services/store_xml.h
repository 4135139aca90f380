// What the XML export and import of the daemon's stores need of the delivery-report store, the
// SAT pools and the keyword sessions: each store writes its own elements into the export file and
// takes back the records the import read.
#ifndef KIV_SERVICES_STORE_XML_H
#define KIV_SERVICES_STORE_XML_H

#include <stdio.h>
#include <time.h>

#include "base/vbuftype.h"
#include "message/record/recordtypes.h"

typedef struct satpool_s satpool_t;

// One <dlr> element per delivery-report record.
void dlr_export(FILE *file);
// Store a record read back; the store takes the record over. 0 or -1.
int dlr_save(dlr_t *record);

// One <sat> element per SAT entry, pools in list order.
void sat_export(FILE *file);
// Add an entry under destaddr (the pool's key) of pool; on 0 the pool owns the entry, otherwise
// the caller still does.
int sat_add_entry(satpool_t *pool, const vbuf_t *destaddr, satentry_t *entry, time_t now);
// Write every pool to the SAT store.
void satpools_persistall(void);

// One <keywordsession> element per keyword session.
void kwsession_export(FILE *file);
// Store (a copy of) the session; the caller keeps and frees its own. 0 or -1.
int kwsession_save(kwsession_t *session);

#endif  // KIV_SERVICES_STORE_XML_H
