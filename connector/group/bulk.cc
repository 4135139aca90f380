// Acting on every connector at once: the walk over all instances, waking the instances of a
// connector, and the start-up check of every connector's users. A wake-up never locks a
// condition that the calling thread holds.
//
// These run on the main thread while instance threads run. The registry is re-read at each step
// of the walk; each connector's `children` is walked under its childlock, and its removed bit is
// read under its flaglock (connector_getflags).
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "connector/group/group.h"
#include "connector/queue/select.h"
#include "policy/access.h"

namespace {

bool removed_by_reload(const connector_t *connector) {
  return connector_getflags(connector, CONNECTOR_FLAGS_WORD1) & CONNECTOR_FLAG2_REMOVED;
}

}  // namespace

void connector_foreach(connector_foreach_func_t func, void *arg) {
  if (func == nullptr) return;
  for (int i = 0; connectors != nullptr && i < pbuf_size(connectors); i++) {
    connector_t *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
    if (c == nullptr || removed_by_reload(c)) continue;
    mutex_lock(c->childlock);
    for (int j = 0; j < pbuf_size(c->children); j++) func(pbuf_getat(c->children, j), arg);
    mutex_unlock(c->childlock);
  }
}

// A thread inside a selection holds its instance's condition: waking that instance would lock
// the condition again, and it is awake anyway, so it is left alone. An instance without a state
// machine is woken without its condition's lock: the wake-up is counted, and a selection that
// began before it does not sleep (see queue/select.h).
void cc_wakeup(connectorchild_t *cc, int event) {
  if (cc == nullptr) return;
  if (cc_selecting() == cc) {
    cc_log(cc, XLOG_DEBUG2, "%s: %s is selecting, not woken\n", "cc_wakeup", cc->nameno);
    return;
  }
  cc_log(cc, XLOG_DEBUG2, "%s: %s enter\n", "cc_wakeup", cc->nameno);
  if (csm_handle_event(cc->csm, event, nullptr) != 0) return;
  zrtcond_wake(&cc->cond);
}

void connector_wakeup(connector_t *connector, int event) {
  if (connector == nullptr) return;
  cc_log(connector->dummychild, XLOG_DEBUG2, "%s: %s enter\n", "connector_wakeup", connector->name);
  // The copy lets the machines take their own locks without the connector's childlock.
  pbuf_t copy;
  pbuf_init(&copy, 4, 4, PBUF_NOFREE);
  connector_get_children(connector, &copy);
  for (int i = 0; i < pbuf_size(&copy); i++)
    cc_wakeup(static_cast<connectorchild_t *>(pbuf_getat(&copy, i)), event);
  pbuf_destroy(&copy);
}

void connector_verifyall(void) {
  for (int i = 0; connectors != nullptr && i < pbuf_size(connectors); i++) {
    connector_t *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
    if (c == nullptr || removed_by_reload(c)) continue;
    accessuser_verify(c->auh);
  }
}
