// Concatenated-message routing memory, the rate counters and the failure back-off that the
// connector framework consults on the message road.
#ifndef KIV_SERVICES_CMR_H
#define KIV_SERVICES_CMR_H

#include <time.h>

typedef struct connector_s connector_t;
typedef struct connectorchild_s connectorchild_t;
typedef struct qe_s QE;
typedef struct dynconf3_s dynconf3_t;
typedef struct qstats_s qstats_t;
typedef struct vbuf_s vbuf_t;
typedef struct pbuf_s pbuf_t;

// Remember the chosen connector for the other parts of the message's concatenated message.
void cmr_add(QE *qe, connector_t *in, connector_t *chosen);
// The connector remembered for the other parts of the same concatenated message; null otherwise.
connector_t *cmr_route(connectorchild_t *cc, QE *qe);

// Join the texts of the parts into target; returns the total length.
int merge_bodies(connectorchild_t *cc, QE *target, pbuf_t *parts);

// True when the destination is blocked after repeated failures.
int failure_blocked(const vbuf_t *destaddr);

qstats_t *qstats_create(void);
void qstats_free(qstats_t *q);
void qstats_check(qstats_t *stats, time_t now);
void qstats_inc(qstats_t *stats, time_t now);
void qstats_inc2(qstats_t *stats, int count, time_t now);

// The expiry pass drops the routing memory's expired entries; shutdown frees it.
void cmr_expire(void);
void cmr_destroy(void);

// Read FAIL_DESTADDR_MAX and the back-off's pauses (start-up and every refresh). 0, or -1 when
// the back-off is wanted but has no database profile or table (it is switched off then).
int failure_init(dynconf3_t *conf);

#endif  // KIV_SERVICES_CMR_H
