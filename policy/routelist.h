// Routing files as the connector framework calls them: loading, and routing a message by a file.
// The registry of files and every parse are guarded by the routing lock; a decision reads the
// file's published lines without it (policy/routelist_int.h).
#ifndef KIV_POLICY_ROUTELIST_H
#define KIV_POLICY_ROUTELIST_H

#include "base/text/slice.h"
#include "base/vbuftype.h"
#include "policy/routelisttype.h"

typedef struct connectorchild_s connectorchild_t;
typedef struct qe_s QE;
typedef struct dlrinfo_s dlrinfo_t;

// The file name of a routing file; null for null.
const vbuf_t *routelist_filename(const routelist_t *list);
// Mark oldlist stale (parsed again by the next routelist_loadall; its lines stay in force until
// then) and return the shared routing file of that name (registered unparsed on first use); with
// an empty name oldlist is returned.
routelist_t *routelist_load(routelist_t *oldlist, slice_t filename);
// Parse every registered file that is not loaded; 1 when all were read without error.
int routelist_loadall(void);
// Routing lines skipped as bad or stopping their file, and routing files that could not be read,
// counted over every parse since the process started (the configuration check fails on any).
int routelist_problems(void);
// Parse one file unless it is loaded; 1 when it was read without error (also for null).
int routelist_loadit(routelist_t *list);
// The connector of the first matching entry (its options applied to the message); null when none
// matches or the file is null; *error (when not null) is set by an entry that refuses the message.
connector_t *routelist_route(connectorchild_t *cc, routelist_t *list, QE *qe, int *error);
// Choose one connector of a route target: its group's own choice, else failover or load balancing
// over its usable connectors; *error (when not null) gets 17 when every usable queue is full.
connector_t *rle_getnext(connectorchild_t *cc, routetarget_t *target, QE *qe, int *error);
// Apply a target's settings to a message: user name, URL, plug-in argument, SET: options.
void routelist_apply_target(const connectorchild_t *cc, QE *qe, routetarget_t *target);

// The route log of message statuses.
void routelog_add(QE *qe, int status, const char *outconnector, int withbody, int withoptions);
void routelog_update(QE *qe, int status, const char *outconnector, int withbody, int withoptions);
// Set the status of the message with that id from a received delivery status.
void routelog_updatestatus(const vbuf_t *id, const dlrinfo_t *info, int withbody, int withoptions);

typedef struct dynconf3_s dynconf3_t;
// Mark every registered file stale, register the file of the general ROUTING key and re-read
// every routing file (start-up and every refresh); free every file object and the registry
// (shutdown).
void routelist_refresh(dynconf3_t *conf);
void routelist_shutdown(void);
// The route log's settings (ROUTELOGSIZE, ROUTELOGDB) at every refresh; its store closed at
// shutdown.
void routelog_refresh(dynconf3_t *conf);
void routelog_destroy(void);

typedef struct dynconf3_s dynconf3_t;
// Create the routing registry and its lock; with init_kwsessions also open the keyword sessions
// and return their result (0 otherwise). Start-up only; --verify passes 0.
int routelist_init(int init_kwsessions);
// Read the route log's keys; in store mode open the message-status store (its result), else 0.
int routelog_init(dynconf3_t *conf);
// Once the configuration is current: check the route log's database in SQL mode.
void routelog_load(void);

#endif  // KIV_POLICY_ROUTELIST_H
