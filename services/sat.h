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

#endif  // KIV_SERVICES_SAT_H
