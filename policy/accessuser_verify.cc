// The verify run's check of a connector's accounts: routes that name no connector.
#include "base/log.h"
#include "base/mutex.h"
#include "base/tree.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "policy/access.h"
#include "policy/accesstype.h"

// Only logs; no account is changed. The set's lock is held for the whole walk, so the tree cannot
// change under it. Database users that are not in the tree are not loaded for the check.
void accessuser_verify(accessuserholder_t *auh) {
  if (auh == nullptr) return;
  MutexGuard guard(&auh->lock);
  tree_foreach(
      auh->accessusers,
      [](void *v, void *) {
        auto *au = static_cast<accessuser_t *>(v);
        // The text follows "Route" directly in the message, hence its leading blank.
        struct Kind {
          const vbuf_t *route;
          const char *what;
        } kinds[] = {{&au->route, ""}, {&au->routedlr, " DLR"}, {&au->routesat, " SAT replies"}};
        for (const Kind &k : kinds)
          if (vbuf_length(k.route) > 0 && connector_find(slice_from_vbuf(k.route)) == nullptr)
            xlog(XLOG_WARNING, "%s: Route%s to undefined connector `%s' for user %s\n",
                 "accessuser_verify", k.what, vbuf_tostring(k.route), au->user);
      },
      nullptr);
}
