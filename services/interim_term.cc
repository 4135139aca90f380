// Stand-in until the proxy service lands: a failed session only marks its pairing disconnecting.
//
// Telling a proxy partner that its session failed does nothing else. Weak, so a test program
// replaces it by defining it.
#include "connector/connector.h"
#include "services/proxy.h"

__attribute__((weak)) void proxy_disconnect_me(connectorchild_t *cc) {
  if (cc == nullptr) return;
  cc_setproxyflag(cc, PROXY_FLAG_DISCONNECTING);
}
