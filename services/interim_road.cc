// Stand-in until the concatenated-message memory and the proxy service land: both know nothing.
//
// The least behaviour of their calls on the message road. Every definition is weak, so a test
// program scripts one by defining it.
//
// The concatenated-message memory remembers nothing and names no connector; a session has no
// proxy partners. No state, no locks.
#include "services/cmr.h"
#include "services/dlr.h"
#include "services/proxy.h"

#define KIV_WEAK __attribute__((weak))

// ---- concatenated-message routing memory ----

KIV_WEAK void cmr_add(QE * /*qe*/, connector_t * /*in*/, connector_t * /*chosen*/) {}
KIV_WEAK connector_t *cmr_route(connectorchild_t * /*cc*/, QE * /*qe*/) { return nullptr; }

// ---- proxy sessions ----

KIV_WEAK connector_t *proxy_nextroutingtarget(connectorchild_t * /*cc*/, QE * /*qe*/,
                                              int *instance, connector_t * /*wanted*/) {
  if (instance != nullptr) *instance = -1;
  return nullptr;
}
KIV_WEAK int connector_getproxyinstance(connectorchild_t * /*cc*/) { return 0; }
KIV_WEAK void proxy_wakeup_all(connectorchild_t * /*cc*/, int /*event*/) {}
