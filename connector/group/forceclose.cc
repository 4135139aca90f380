// The operator's control of a connector (connector_force_close): close it, open it again, or
// bounce its sessions. The forced-closed bit is saved in the connector state store after every
// change, so that a close survives a restart; while it is set the instances stay disconnected.
//
// A bounce sets the bit for the time of the bounce (so that no instance reconnects in between)
// and then restores the value it had: bouncing a closed connector leaves it closed, bouncing an
// open one leaves it open.
//
// Runs on the thread that serves the request. The connector's flags change under its flaglock;
// its instances are walked under its childlock (bounced there) or woken from a copy of the list;
// a user name is read under the instance's userlock.
#include <string.h>

#include "base/log.h"
#include "base/mutex.h"
#include "connector/connector.h"
#include "connector/core/connector_int.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/group/forcedstate.h"
#include "connector/group/group.h"
#include "connector/session/session.h"

namespace {

constexpr const char *kFunc = "connector_force_close";

bool is_forced_closed(const connector_t *c) {
  return (connector_getflags(c, CONNECTOR_FLAGS_WORD1) & CONNECTOR_FLAG2_FORCED_CLOSED) != 0;
}

void set_forced_closed(connector_t *c, bool closed) {
  if (closed)
    connector_setflags(c, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_FORCED_CLOSED);
  else
    connector_clearflags(c, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_FORCED_CLOSED);
}

bool user_is(connectorchild_t *cc, const char *username) {
  MutexGuard guard(&cc->userlock);
  return cc->username != nullptr && strcmp(cc->username, username) == 0;
}

// Bounce the instance numbered instance (>= 0), or every instance (of that user when a name is
// given). 0, or 5 when the numbered instance does not exist.
int bounce(connector_t *c, int instance, const char *username) {
  const bool by_user = username != nullptr && username[0] != 0;
  bool found = false;
  mutex_lock(c->childlock);
  for (int i = 0; i < pbuf_size(c->children); i++) {
    connectorchild_t *cc = static_cast<connectorchild_t *>(pbuf_getat(c->children, i));
    if (cc == nullptr) continue;
    if (instance >= 0) {
      if (cc->instance != instance) continue;
      found = true;
    } else if (by_user && !user_is(cc, username)) {
      continue;
    }
    cc_bounce(cc);
  }
  mutex_unlock(c->childlock);
  return instance >= 0 && !found ? 5 : 0;
}

}  // namespace

int connector_force_close(connector_t *c, int mode, int instance, const char *username) {
  if (c == nullptr) return 5;
  cc_log(c->dummychild, XLOG_DEBUG2, "%s: enter connector `%s' mode %d instance %d userName `%s'\n",
         kFunc, c->name, mode, instance, username != nullptr ? username : "");
  int rc = 0;
  switch (mode) {
    case CONNECTOR_FORCE_CLOSE:
      set_forced_closed(c, true);
      connector_reroute_queue(c, 0);
      connector_wakeup(c, CSM_EVENT_UNBIND);
      break;
    case CONNECTOR_FORCE_BOUNCE: {
      const bool was_closed = is_forced_closed(c);
      set_forced_closed(c, true);
      rc = bounce(c, instance, username);
      set_forced_closed(c, was_closed);
      break;
    }
    case CONNECTOR_FORCE_OPEN:
      set_forced_closed(c, false);
      connector_wakeup(c, CSM_EVENT_OK_TO_CONNECT);
      break;
    default:
      return 5;
  }
  if (connectorstate_save(c) != 0)
    cc_log(c->dummychild, XLOG_WARNING,
           "%s: %s state could not be saved, the %s will not survive a restart\n", kFunc, c->name,
           is_forced_closed(c) ? "forced close" : "opening");
  return rc;
}
