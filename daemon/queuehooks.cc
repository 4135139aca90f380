// The queue-file hooks of the daemon. The walk holds each connector's queuelock while it hands
// the connector's lists on one after the other (the clear takes each list's own lock).
#include "daemon/queuehooks.h"

#include "base/tree.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/queue/queue.h"
#include "daemon/spooltree.h"
#include "message/store/queuefile.h"
#include "services/orphans.h"

namespace {

// Routed and queued (saved first): 0; left an orphan (also taken over): 1.
int insert(QE *qe, void *) { return queues_insert(qe) == 1 ? 0 : 1; }

struct Walk {
  connector_t *connector;
  void (*clear)(connector_t *cc, list_t *list, void *arg);
  void *arg;
};

void clear_list(void *item, void *arg) {
  Walk *w = static_cast<Walk *>(arg);
  w->clear(w->connector, static_cast<list_t *>(item), w->arg);
}

void foreach_connector_list(void (*clear)(connector_t *cc, list_t *list, void *arg), void *arg) {
  if (clear == nullptr) return;
  for (int i = 0; connectors != nullptr && i < pbuf_size(connectors); i++) {
    auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
    if (c == nullptr ||
        (connector_getflags(c, CONNECTOR_FLAGS_WORD1) & CONNECTOR_FLAG2_REMOVED) != 0)
      continue;
    Walk w{c, clear, arg};
    if (c->unrouted != nullptr) clear(c, c->unrouted, arg);
    mutex_lock(c->queuelock);
    tree_foreach(c->queues, clear_list, &w);
    mutex_unlock(c->queuelock);
  }
}

}  // namespace

void daemon_install_queue_hooks(void) {
  queues_hooks_t hooks = {};
  hooks.insert = insert;
  hooks.dirinfo_addchild = dirinfo_addchild;
  hooks.foreach_connector_list = foreach_connector_list;
  hooks.orphans_flush = orphans_flush;
  queues_set_hooks(&hooks);
}
