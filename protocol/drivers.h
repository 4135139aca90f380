// The protocol drivers as the connector framework sees them: one set-up function per protocol that
// fills the connector's hook fields, the serving loops of instances whose protocol has its own, and
// the drivers' error-code maps.
//
// Hooks that every driver puts into connector_t: func_login (0 when the login succeeded),
// func_logout, func_keepalive, and func_readoperation / func_ct_read_some, which read and dispatch
// one operation (the second only what is there without blocking): 0 ok, -1 nothing more now, -2
// the connection is lost. Drivers of connectors with the connection state machine post their
// events to it while dispatching.
#ifndef KIV_PROTOCOL_DRIVERS_H
#define KIV_PROTOCOL_DRIVERS_H

#include "base/vbuftype.h"

typedef struct connector_s connector_t;
typedef struct connectorthread_s connectorthread_t;

// ---- hook set-up, chosen by protocol number when a connector is created ----

void smpp_func_setup(connector_t *connector);
void ucp_func_setup(connector_t *connector);
void cimd2_func_setup(connector_t *connector);
void ois_func_setup(connector_t *connector);
void gsm_func_setup(connector_t *connector);
void ebe_func_setup(connector_t *connector);

// ---- serving loops of instances (until asked to break) ----

void gsm_serve(connectorthread_t *ct);
void ebe_serve(connectorthread_t *ct);
// One accepted OZM connection until LOGOFF, a failed LOGON, a read error or a break.
void ozm_server(connectorthread_t *ct);

// ---- error-code maps ----

// Free the connector's UCP-to-SMPP error map (when its configuration is cleared).
void smpp_cleanup_connector(connector_t *connector);
// Free the connector's UCP error-code maps.
void ucp_cleanup_connector(connector_t *connector);
// Initialise the UCP tables and the connector's SMPP-to-UCP map; the general map file once.
void ucp_load_maps(connector_t *connector, const vbuf_t *general_map_file);
// Build the global network error map from the UCP connectors once.
void ucp_populate_network_tree(void);
// Read a map file into the connector's map; the results are those of map_read.
int ucp_read_esme_to_ec_map(connector_t *connector, const char *file);
int ucp_read_smpp_nec_to_ucp_map(connector_t *connector, const char *file);
// The global map when connector is null; nothing for an empty name.
void ucp_read_merr_to_mers_map(connector_t *connector, const char *file);
int smpp_read_ucp_to_smpp_map(connector_t *connector, const char *file);

// Free the process-wide UCP code maps, the global MERR map and the templates (shutdown).
void ucp_cleanup(void);

#endif  // KIV_PROTOCOL_DRIVERS_H
