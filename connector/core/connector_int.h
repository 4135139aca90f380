// Internal declarations shared by the files of the connector objects.
#ifndef KIV_CONNECTOR_CONNECTOR_INT_H
#define KIV_CONNECTOR_CONNECTOR_INT_H

#include "connector/connector.h"

// Free an instance's parked failures; REQUIRES: the instance is not shared any more.
void cc_failures_free(connectorchild_t *cc);

// ---- creation run (config/create*.cc, config/binding.cc, config/settings.cc) ----

typedef void (*connector_setup_func_t)(connector_t *connector);

// One PROTOCOL name: the protocol and variant it selects, the set-up of a new connector's hooks,
// whether the name asks for TLS, and (MM7) the interface version text.
typedef struct connector_binding_s {
  const char *name;
  protocol_t protocol;
  int subprotocol;
  connector_setup_func_t setup;  // null: no hooks of its own
  int tls;
  const char *interfaceversion;  // null: none
} connector_binding_t;

// The binding of a PROTOCOL value (exact, case-sensitive); null for an unknown name.
const connector_binding_t *connector_binding_find(const char *name);
// The binding table in order and its length (for the tests and the check tool).
const connector_binding_t *connector_binding_table(int *count);

// A fresh unregistered connector to read a section into. For an existing connector (live) it
// carries what is fixed at creation: protocol, variant, type, driver hooks, the CSM bit, the TLS
// bits, hold and forced closed, and for an incoming connector its listening address.
connector_t *connector_staging_create(const char *name, connector_t *live);
// The listening address of an incoming connector (ADDRESS, SUBADDRESS and the URL) copied from
// live into staged; called after the staged connector was reset.
void connector_staging_keep_address(connector_t *staged, const connector_t *live);
// Swap every settings field of staged into live under live's flag lock (the log levels under its
// log lock) and clear live's removed bit. Live keeps its identity, locks, instances, queue,
// counters, hold and forced-closed bits. Staged then holds the old settings.
void connector_settings_take(connector_t *live, connector_t *staged);
// Keep a staging connector (with the settings it holds) until the next run; null ignored.
void connector_retire(connector_t *staged);
// Free what was retired by the previous run (its readers have been paused since).
void connector_retired_free(void);
int connector_retired_count(void);

// True when the general CONNECTORLOGDB is above 0 (set by each creation run).
extern int connectorlogdb;

// ---- queue work called by creation (queue/reroute.cc) ----
// (the retry scheme loader is declared in send/send.h)

// Move every queued entry of the connector elsewhere.
void connector_reroute_queue(connector_t *connector, int orphan_unknown);

#endif  // KIV_CONNECTOR_CONNECTOR_INT_H
