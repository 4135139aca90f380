// Stand-in until the UCP, CIMD2, OIS, GSM and EBE drivers land: hooks that fail, UCP map clean-up.
//
// The protocol drivers' services that the connector framework calls; each driver's own code
// replaces its part of this file (SMPP has its own driver now).
//
// - The clean-up of the UCP error-code maps that a connector's configuration owns, so that
//   clearing and freeing a connector releases them.
// - The hook set-up functions: each installs, for exactly the hooks its driver fills, a stand-in
//   that fails (a login that is refused, a send that fails, a read that reports the connection
//   lost, a keep-alive that fails); the hooks that only prepare or clean up do nothing. Which
//   hooks are set matters already: creation tells a protocol without a keep-alive hook by its null
//   `func_keepalive`. The map, table and pattern loads of the real set-up are not done.
#include "connector/connector.h"
#include "message/store/tcdriver.h"
#include "protocol/drivers.h"

namespace {

void free_map(void **map) {
  map_free(static_cast<map_t *>(*map));
  *map = nullptr;
}

// Hooks with a result: the failure each caller expects from a driver that cannot talk.
int fail_login(connectorthread_t *, QE *) { return -1; }
int fail_logout(connectorthread_t *) { return -1; }
int fail_keepalive(connectorthread_t *) { return -1; }
int fail_send(connectorthread_t *, qepdu_t **) { return -1; }
int lost_readoperation(connectorthread_t *, deadline_t *) { return -2; }
int lost_ct_read_some(connectorthread_t *) { return -2; }

// Hooks without a result: nothing to prepare, nothing to release.
void no_pollreceive(connectorthread_t *, void *) {}
void no_update_retries(connectorchild_t *, int, int, int) {}
void no_ct(connectorthread_t *) {}
void no_trninfo(connectorchild_t *) {}
void no_clear_trn(connectorchild_t *, int) {}

void set_context_hooks(connector_t *connector) {
  connector->func_ct_init = no_ct;
  connector->func_ct_reset = no_ct;
  connector->func_ct_read_some = lost_ct_read_some;
  connector->func_ct_cleanup = no_ct;
}

}  // namespace

void ucp_cleanup_connector(connector_t *connector) {
  if (connector == nullptr) return;
  free_map(&connector->smpp_to_ucp_ec_map);
  free_map(&connector->smpp_nec_to_ucp_rsn_merr_map);
  free_map(&connector->merr_to_mers_map);
}

// Login, send, read, keep-alive (alert), transaction data and the connection context.
void ucp_func_setup(connector_t *connector) {
  if (connector == nullptr) return;
  connector->func_login = fail_login;
  connector->func_send = fail_send;
  connector->func_readoperation = lost_readoperation;
  connector->func_keepalive = fail_keepalive;
  connector->func_trninfo_init = no_trninfo;
  connector->func_clear_trn = no_clear_trn;
  connector->func_trninfo_free = no_trninfo;
  set_context_hooks(connector);
}

// Login, logout, send, read, receive poll and keep-alive.
void cimd2_func_setup(connector_t *connector) {
  if (connector == nullptr) return;
  connector->func_login = fail_login;
  connector->func_logout = fail_logout;
  connector->func_send = fail_send;
  connector->func_readoperation = lost_readoperation;
  connector->func_pollreceive = no_pollreceive;
  connector->func_keepalive = fail_keepalive;
}

// Login, read and send; no keep-alive.
void ois_func_setup(connector_t *connector) {
  if (connector == nullptr) return;
  connector->func_login = fail_login;
  connector->func_readoperation = lost_readoperation;
  connector->func_send = fail_send;
}

// Send and receive poll.
void gsm_func_setup(connector_t *connector) {
  if (connector == nullptr) return;
  connector->func_send = fail_send;
  connector->func_pollreceive = no_pollreceive;
}

// The retry update only.
void ebe_func_setup(connector_t *connector) {
  if (connector == nullptr) return;
  connector->func_update_retries = no_update_retries;
}
