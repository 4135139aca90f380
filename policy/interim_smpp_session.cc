// Stand-in until the route log lands: the look-up the SMPP server session makes finds nothing.
//
// Weak, so a test program scripts them: routelog_find finds nothing, so a query is answered with
// the unknown state.
#include "policy/access.h"
#include "policy/routelog.h"

#define KIV_WEAK __attribute__((weak))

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
