// External HTTP services and the message queue that an external service can hold.
//
// A service is named by a SERVICE section; the message store uses one as its backend when
// BACKEND_QE names it.
#ifndef KIV_SERVICES_SERVICES_H
#define KIV_SERVICES_SERVICES_H

#include "base/text/slice.h"
#include "base/vbuftype.h"

typedef struct service_s service_t;
typedef struct connector_s connector_t;
typedef struct connectorchild_s connectorchild_t;
typedef struct qe_s QE;
typedef struct qe_match_s qe_match_t;

// The service of that name; null when unknown or for an empty name.
service_t *service_find(slice_t name);

// One request on a pooled HTTP client of the service: the service's URL, action and url_args; a
// POST of postdata as JSON when given, else a GET. 0 for a status below 400, the negative status
// from 400, or the transport's error code.
int service_perform(service_t *service, connectorchild_t *cc, const char *action,
                    const vbuf_t *url_args, const vbuf_t *postdata, vbuf_t *respbuf);

// The message store's backend on a service.
// 0, or 14 when the service refused the message.
int qe_service_save(connector_t *connector, QE *qe, vbuf_t *buf);
int qe_service_remove(QE *qe);
void qe_service_release(QE *qe);
// The next message the service hands out for the match's connector and user, flagged
// QE_FLAG_FROM_SERVICE; null when none.
QE *qe_service_next(qe_match_t *match);
int qe_service_queuesize(connector_t *connector);

// Stop every service (shutdown, before the message store closes).
void services_stop_all(void);

typedef struct dynconf3_s dynconf3_t;
// Create a service for every SERVICE section (start-up, before the message store is chosen); 0.
int services_create_all(dynconf3_t *conf);
// Put the message store on the service (BACKEND_QE naming it); 0, or -1 when it cannot hold it.
int qe_db_use_service(service_t *service);

#endif  // KIV_SERVICES_SERVICES_H
