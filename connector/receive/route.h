// Routing a received message to its outgoing connector, the gateway-wide queue limit, the
// permission test of the server protocols, and the calls of a connector's plug-ins on the road.
//
// Routing runs on the calling thread (receiving instance, route worker, main loop). The only lock
// of this module is the total-size cache lock, held only to compare and refresh the cached total.
// The instance's user lock (and inside it the access user's lock) is taken to copy the user's
// routes; connector_route2 holds one lock per connector across attaching the QE's user to the
// connector's dummy instance, routing and detaching it, so concurrent callers never see each
// other's user.
#ifndef KIV_CONNECTOR_ROUTE_H
#define KIV_CONNECTOR_ROUTE_H

#include <stdbool.h>

#include "base/vbuftype.h"
#include "config/dynconf3.h"
#include "connector/queue/queue.h"
#include "message/queuetype.h"

typedef struct connector_s connector_t;
typedef struct connectorchild_s connectorchild_t;
typedef struct connectorthread_s connectorthread_t;
typedef struct qe_s QE;
typedef struct dlrinfo_s dlrinfo_t;
typedef struct pluginusage_s pluginusage_t;
typedef struct pluginresponse_s pluginresponse_t;

// QE flag: the message goes to the partner of a proxied session.
#define QE_FLAG_PROXY_PARTNER 0x10

// Plug-in function numbers.
#define CONNECTOR_PLUGIN_BEFORE_RECEIVE 1
#define CONNECTOR_PLUGIN_BEFORE_SEND 2
#define CONNECTOR_PLUGIN_AFTER_SEND 3
#define CONNECTOR_PLUGIN_AFTER_DLR 4
#define CONNECTOR_PLUGIN_ROUTE 5
#define CONNECTOR_PLUGIN_BEFORE_ROUTE 6
#define CONNECTOR_PLUGIN_BEFORE_DLR 8

// ---- routing ----

// Route a received message, or queue it for the connector's route workers (after saving it with
// no connector name, so a restart routes it again). Returns an OZM error code; on any non-zero
// code the QE is freed with its stored copy. *idout (when not null) gets the stored id on 0
// (on the workers' path too).
int connector_doroute(connectorchild_t *cc, QE *qe, int eventlogflags, qeid_t *idout);
// The routing itself with the hand-off (used by connector_doroute, the route workers and the
// orphan re-router). Consumes the QE on every result.
int connector_doroute2(connectorchild_t *cc, QE *qe, int eventlogflags, qeid_t *idout);
// The routing decision without the hand-off: the target connector or null; *err (when not null)
// is set to a refusing error code (0 otherwise). Never frees the QE.
connector_t *connector_xroute2(connectorchild_t *cc, QE *qe, int use_connector_route, int *err);
// connector_xroute2 without error code; null for a target being removed by a reload, else the
// target after its REDIRECT.
connector_t *connector_xroute(connectorchild_t *cc, QE *qe, int use_connector_route);
// Routing for a connector without a session, with the routes of the QE's USERNAME; null for a
// null connector or QE.
connector_t *connector_route2(connector_t *connector, QE *qe, int use_connector_route);
// Follow the target's REDIRECT and hand the QE to its queue (the QE is consumed). A null QE
// gives 0.
int connector_routeto(connectorchild_t *cc, QE *qe, int eventlogflags, connector_t *target,
                      qeid_t *idout);

// The completion forms of connector_doroute and connector_routeto: the same decisions and
// effects, and done(arg, result, id) is called exactly once with the code the blocking form would
// return and the id it would give (null when none was): at once on the calling thread for a
// refusal, else (as connector_addqe_and_log_async) on the store's commit thread once the synced
// write holding the entry has completed. Consume the QE.
void connector_doroute_async(connectorchild_t *cc, QE *qe, int eventlogflags,
                             connector_addqe_done_t done, void *arg);
void connector_routeto_async(connectorchild_t *cc, QE *qe, int eventlogflags, connector_t *target,
                             connector_addqe_done_t done, void *arg);

// True when the permission mask of the instance's access user holds every wanted bit.
bool connector_havepermission(connectorchild_t *cc, int wanted);

// ---- settings read when a configuration is activated ----

// MAXTOTALQUEUESIZE, MAXTOTALQUEUESIZE_SOFT (default -1) and the general ROUTING file.
void connector_route_configure(const dynconf3_t *dc3);
// The two limits directly (for tests and the configuration above).
void connector_totalqueuesize_setlimits(int max, int soft);

// ---- gateway-wide queue limit ----

void connector_totalqueuesize_init(void);
void connector_totalqueuesize_clear(void);
// True when a submit must be refused because all queues together are too large. At the soft
// limit the calling thread is paused 100 ms and false is returned. ct (may be null) gives the
// cached flags and clock.
bool connectors_totalqueuesizeexceeded(connector_t *connector, connectorthread_t *ct);
// Replace the soft limit's pause (null restores the sleep). For tests.
void connector_set_totalqueuesize_pause(void (*pause)(void));

// ---- plug-ins on the road ----

// Run the connector's plug-ins for that function in configuration order until one answers
// non-zero; the first non-zero result, or 0. *responsep (when not null) gets the last answer.
int connector_plugin(connectorchild_t *cc, int function, QE *qe, pluginresponse_t **responsep);
// The route plug-ins: 0 with the route (maybe empty) in *route, or a plug-in's error code.
int connector_plugin_route(connectorchild_t *cc, QE *qe, vbuf_t *route);
// One plug-in usage for that function; its result.
int connector_call_single_plugin(connectorchild_t *cc, pluginusage_t *usage, int function, QE *qe,
                                 pluginresponse_t **responsep);
// before_dlr or after_dlr on a receipt.
void connector_plugin_dlr(connectorchild_t *cc, int function, const dlrinfo_t *info);
// after_send with the message's final status and text.
void connector_plugin_result(connectorchild_t *cc, int function, QE *qe, int status,
                             const char *text);
// before_send: 0, or the refusing plug-in's error code with its text in *errortext.
int connector_plugin_before_send(connectorchild_t *cc, QE *qe, vbuf_t *errortext);
// before_send; a refusal fails the message (retry or terminate) and is returned.
int connector_plugin_before_send2(connectorchild_t *cc, QE *qe);

#endif  // KIV_CONNECTOR_ROUTE_H
