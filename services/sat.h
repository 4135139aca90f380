// SAT address pools: a pool address is lent to the sender of a message so that replies find the
// real sender again.
#ifndef KIV_SERVICES_SAT_H
#define KIV_SERVICES_SAT_H

#include "base/vbuftype.h"
#include "services/sattype.h"

typedef struct connectorchild_s connectorchild_t;
typedef struct qe_s QE;
typedef struct satpool_s satpool_t;

// Replace a non-empty source by a pool address and remember the mapping; 0 or an OZM error code.
int sat_create(connectorchild_t *cc, QE *qe, int incoming, vbuf_t *sourceaddr, vbuf_t *destaddr);
// Put the original addresses back for a reply to a pool address; 0 or an OZM error code.
int sat_restore(connectorchild_t *cc, QE *qe, int incoming, vbuf_t *sourceaddr, vbuf_t *destaddr);
// The pool of that name; null (logged) when unknown or empty.
satpool_t *satpool_find(const char *name);

// Expire pool entries (expiry pass); close the pools and their store, then free the pool list
// (shutdown, in that order).
void satpools_expire(void);
void satpools_shutdown(void);
void satpools_free(void);

typedef struct dynconf3_s dynconf3_t;
// The SAT store's backend (before the store opens).
void sat_db_setbackend(int backend);
// Create the pool list on first use (opening the SAT store when init_db is set) and create or
// update a pool for every SATPOOL section (start-up and every refresh); 0, or non-zero on failure.
int satpool_createall(dynconf3_t *conf, int init_db);
// Load the stored SAT entries into their pools; 0 or an error code.
int sat_db_loadall(void);

#endif  // KIV_SERVICES_SAT_H
