// The connector that takes over a failed connector's queue: its FAILOVER_ALL connector, or with
// FAILOVER_ALL_TO_SELF the connector itself, then the REDIRECT of that one followed once.
//
// The names are settings, read under the connector's flaglock (a configuration run swaps them
// under it).
#include <string>

#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "connector/queue/queue.h"

namespace {

std::string setting(connector_t *connector, const vbuf_t connector_t::*field) {
  mutex_lock(connector->flaglock);
  const slice_t s = slice_from_vbuf(&(connector->*field));
  std::string text(s.ptr != nullptr ? s.ptr : "", s.len);
  mutex_unlock(connector->flaglock);
  return text;
}

}  // namespace

connector_t *connector_failover_target(connector_t *connector) {
  if (connector == nullptr) return nullptr;
  connector_t *chosen = connector;
  if (!(connector_getflags(connector, CONNECTOR_FLAGS_WORD1) &
        CONNECTOR_FLAG2_FAILOVER_ALL_TO_SELF)) {
    const std::string name = setting(connector, &connector_t::failover_all);
    if (name.empty()) return nullptr;
    chosen = connector_get_by_name_and_len(static_cast<int>(name.size()), name.data(), 0);
    if (chosen == nullptr) {
      cc_log(connector->dummychild, XLOG_WARNING,
             "%s: connector %s has invalid failover_all connector `%s'\n",
             "connector_failover_target", connector->name, name.c_str());
      return nullptr;
    }
  }
  const std::string redirect = setting(chosen, &connector_t::redirect);
  if (redirect.empty()) return chosen;
  return connector_get_by_name_and_len(static_cast<int>(redirect.size()), redirect.data(), 0);
}
