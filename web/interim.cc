// Stand-in until the HTTP client and the SMTP code land: failing hooks, a silent transport.
//
// The HTTP and mail services that the connector framework calls; that code replaces this file.
//
// - The hook set-up functions (for HTTP: the stand-ins that http_func_setup installs first)
//   install, for exactly the hooks the real set-up fills, a stand-in that fails (a send that
//   fails, a read that reports the connection lost, a logout that fails); the hooks that only
//   prepare or clean up do nothing. Neither protocol has a keep-alive hook.
// - The HTTP client transport of loadable drivers keeps no cookie jar and sends nothing: a write
//   and a read both fail with 2 (sending failed).
#include "connector/connector.h"
#include "web/http.h"
#include "web/interim_http.h"

namespace {

constexpr int kTransportFailed = 2;
constexpr int kIncoming = 1;

int fail_logout(connectorthread_t *) { return -1; }
int fail_send(connectorthread_t *, qepdu_t **) { return -1; }
int lost_readoperation(connectorthread_t *, deadline_t *) { return -2; }
int lost_ct_read_some(connectorthread_t *) { return -2; }
void no_update_retries(connectorchild_t *, int, int, int) {}
void no_ct(connectorthread_t *) {}

}  // namespace

// Incoming: reading and processing requests. Outgoing: sending and reading the response. Both: the
// retry update and the connection context. The real set-up (http_func_setup) replaces what it has.
void http_interim_hooks(connector_t *connector) {
  if (connector == nullptr) return;
  connector->func_readoperation = lost_readoperation;
  if (connector->type != kIncoming) connector->func_send = fail_send;
  connector->func_update_retries = no_update_retries;
  connector->func_ct_init = no_ct;
  connector->func_ct_reset = no_ct;
  connector->func_ct_read_some = lost_ct_read_some;
  connector->func_ct_cleanup = no_ct;
}

// The retry update and the logout.
void smtp_func_setup(connector_t *connector) {
  if (connector == nullptr) return;
  connector->func_update_retries = no_update_retries;
  connector->func_logout = fail_logout;
}

void httptransport_init(connectorchild_t *) {}

void httptransport_free(connectorchild_t *) {}

int httptransport_read(connectorchild_t *, void *) { return kTransportFailed; }

int httptransport_write(connectorchild_t *, void *) { return kTransportFailed; }
