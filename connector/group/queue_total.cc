// The entries of all connector queues together, for the gateway-wide queue limit. Alone in its
// file so that a test program may define its own.
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/group/group.h"
#include "connector/receive/seams.h"

int connectors_totalqueuesize(time_t now) {
  int total = 0;
  for (int i = 0; connectors != nullptr && i < pbuf_size(connectors); i++) {
    auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
    if (c == nullptr) continue;
    int words[CONNECTOR_FLAGS_NWORDS];
    connector_get_all_flags(c, words);
    if (words[1] & CONNECTOR_FLAG2_REMOVED) continue;
    total += connector_queuesize(c, now, 1);
  }
  return total;
}
