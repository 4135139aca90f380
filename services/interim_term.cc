// INTERIM telling a proxy partner that its session failed, until the proxy services land: the
// pairing is marked as disconnecting and nothing else happens. Weak, so a test program replaces it
// by defining it.
#include "connector/connector.h"
#include "services/proxy.h"

__attribute__((weak)) void proxy_disconnect_me(connectorchild_t *cc) {
  if (cc == nullptr) return;
  cc_setproxyflag(cc, PROXY_FLAG_DISCONNECTING);
}
