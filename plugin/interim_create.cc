// Stand-in until the plug-in subsystem lands: installing a connector's URL handlers, unmerged.
//
// The handlers that did not fail move from the new list to the connector's list (created when
// missing) in their order; the failed ones are freed. A connector without instances keeps its
// list and the new list is left as it is (its owner frees it). Merging with handlers already
// installed is not done: creation always installs into a fresh list.
#include "connector/connector.h"
#include "plugin/plugintype.h"

int connector_set_pluginconfigs(connector_t *connector, pbuf_t **list, pbuf_t *newconfigs) {
  if (connector == nullptr || list == nullptr || newconfigs == nullptr) return 0;
  if (connector->instances <= 0) return 0;
  if (*list == nullptr)
    *list = pbuf_create(4, 4, reinterpret_cast<pbuf_func_free_t>(http_pluginconfig_free));
  for (int i = 0; i < pbuf_size(newconfigs); i++) {
    auto *config = static_cast<http_pluginconfig_t *>(pbuf_getat(newconfigs, i));
    if (config == nullptr) continue;
    if (config->flags & 1)
      http_pluginconfig_free(config);
    else
      pbuf_append(*list, config);
  }
  // The records moved or were freed: empty the new list without freeing them again.
  pbuf_func_free_t func_free = newconfigs->func_free;
  newconfigs->func_free = PBUF_NOFREE;
  pbuf_clear(newconfigs);
  newconfigs->func_free = func_free;
  return 0;
}
