// INTERIM stand-ins for the logins and the route log's look-up that the SMPP server session
// calls, until access control and the route log land. Weak, so a test program scripts them.
//
// - accessuser_login refuses every login with 10 (access denied): no account can be checked yet,
//   and a login that cannot be checked must not pass.
// - routelog_find finds nothing, so a query is answered with the unknown state.
#include "policy/access.h"
#include "policy/routelog.h"

#define KIV_WEAK __attribute__((weak))

KIV_WEAK int accessuser_login(connectorchild_t * /*cc*/, const vbuf_t * /*user*/,
                              const vbuf_t * /*password*/) {
  return 10;
}

KIV_WEAK void rle_init(routelogentry_t *rle) {
  if (rle == nullptr) return;
  vbuf_init0(&rle->id);
  ozm_oh_init(&rle->oh, 4);
}

KIV_WEAK void rle_destroy(routelogentry_t *rle) {
  if (rle == nullptr) return;
  vbuf_freeptr(&rle->id);
  ozm_oh_destroy(&rle->oh);
}

KIV_WEAK bool routelog_find(routelogentry_t * /*rle*/, const vbuf_t * /*id*/) { return false; }
