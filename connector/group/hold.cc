// Putting a connector on hold and releasing it (the operator's CONNECTORHOLD). A held connector's
// instances take no messages; the bit survives reloads.
//
// The hold bit changes under the connector's flaglock (an atomic store, as every flag change, so
// that connector_peekflags may read it without the lock). Nobody is woken while the lock is held.
#include "base/log.h"
#include "base/mutex.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/csm.h"
#include "connector/group/group.h"

void connector_hold(connectorchild_t *cc, connector_t *connector, int hold) {
  if (connector == nullptr && cc != nullptr) connector = cc->connector;
  if (connector == nullptr) return;
  if (cc == nullptr) cc = connector->dummychild;
  static const char kFunc[] = "connector_hold";
  const char *name = cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
  mutex_lock(connector->flaglock);
  const bool was_held = (connector->flags & CONNECTOR_FLAG_HOLD) != 0;
  if (hold && !was_held)
    __atomic_fetch_or(&connector->flags, CONNECTOR_FLAG_HOLD, __ATOMIC_RELAXED);
  if (!hold && was_held)
    __atomic_fetch_and(&connector->flags, ~CONNECTOR_FLAG_HOLD, __ATOMIC_RELAXED);
  mutex_unlock(connector->flaglock);
  if (hold && !was_held)
    cc_log(cc, XLOG_DEBUG2, "%s: %s now on hold: %s\n", kFunc, name, connector_name(connector));
  if (!hold && was_held) {
    cc_log(cc, XLOG_DEBUG2, "%s: %s no longer on hold: %s\n", kFunc, name,
           connector_name(connector));
    connector_wakeup(connector, CSM_EVENT_ENTRY_IN_QUEUE);
  }
}
