// Stand-in until the SMTP code lands: its failing hooks.
//
// The mail services that the connector framework calls; that code replaces this file. The hook
// set-up installs, for exactly the hooks the real set-up fills, a stand-in that fails (a logout
// that fails); the retry update does nothing. Mail has no keep-alive hook.
#include "connector/connector.h"
#include "web/http.h"

namespace {

int fail_logout(connectorthread_t *) { return -1; }
void no_update_retries(connectorchild_t *, int, int, int) {}

}  // namespace

// The retry update and the logout.
void smtp_func_setup(connector_t *connector) {
  if (connector == nullptr) return;
  connector->func_update_retries = no_update_retries;
  connector->func_logout = fail_logout;
}
