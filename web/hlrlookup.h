// The HLR lookup endpoint as the delivery-report road reaches it: the answer of a lookup arrives
// as a report message and is handed to the request that waits for it.
#ifndef KIV_WEB_HLRLOOKUP_H
#define KIV_WEB_HLRLOOKUP_H

typedef struct connectorchild_s connectorchild_t;
typedef struct qe_s QE;

// Hand an HLR answer (a report message, not taken) to the waiting request; nothing when none waits.
void hlrlookup_reply(connectorchild_t *cc, QE *qedlr);
// The process-wide map of pending lookups: prepared by the first HTTP connector's set-up (again
// later: nothing), freed at process exit.
void hlr_init(void);
void hlr_cleanup(void);

#endif  // KIV_WEB_HLRLOOKUP_H
