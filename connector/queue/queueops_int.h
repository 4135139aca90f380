// Internal helpers of the operations on waiting entries (expiry, re-route, move, lookup, query,
// listing): the walk over a connector's lists and the ownership test of an entry.
//
// The walk runs under the connector's queuelock; each list is handed to the caller, who works on
// it with the list's own operations (each takes the list's lock), so queuelock always comes first.
// Lists live as long as their connector.
#ifndef KIV_CONNECTOR_QUEUEOPS_INT_H
#define KIV_CONNECTOR_QUEUEOPS_INT_H

#include <vector>

#include "base/list.h"
#include "base/tree.h"
#include "connector/connector.h"
#include "message/queuetype.h"

// The connector's lists in trie order. REQUIRES: connector->queuelock held.
inline std::vector<list_t *> connector_queue_lists_locked(connector_t *connector) {
  std::vector<list_t *> lists;
  if (connector == nullptr) return lists;
  tree_foreach(
      connector->queues,
      [](void *item, void *arg) {
        static_cast<std::vector<list_t *> *>(arg)->push_back(static_cast<list_t *>(item));
      },
      &lists);
  return lists;
}

// True when the connector is being removed by a reload.
bool connector_is_removed(const connector_t *connector);

// True when the entry belongs to user: its USERNAME or XUSERNAME equals the name. An empty name
// owns nothing.
bool qe_owned_by(const QE *qe, slice_t user);

// The text of an option, empty when absent; present tells whether the entry has it.
slice_t qe_option_present(const QE *qe, int key, bool *present);

// PERSISTFILES of the current configuration.
int connector_persistfiles(void);

// An instance's name for log lines ("" for none).
inline const char *qops_ccname(const connectorchild_t *cc) {
  return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

#endif  // KIV_CONNECTOR_QUEUEOPS_INT_H
