// Stand-in until the proxy service lands: listing an instance's proxy partners lists none.
//
// A session has no partners (connector_getproxyinstance, services/interim_road.cc), so the list is
// the text alone, logged at DEBUG. Weak, so a test program or the service replaces it.
#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "services/proxy.h"

__attribute__((weak)) void proxy_printslave(connectorchild_t *cc, const char *func,
                                            const char *text) {
  cc_log(cc, XLOG_DEBUG, "%s: %s %s (no partners)\n", func != nullptr ? func : "proxy_printslave",
         cc != nullptr && cc->nameno != nullptr ? cc->nameno : "", text != nullptr ? text : "");
}
