// INTERIM connector choice until it lands: a target's first connector, and nothing applied.
// Weak, so the real choice replaces it.
#include "policy/routelist.h"

#define KIV_WEAK __attribute__((weak))

KIV_WEAK connector_t *rle_getnext(connectorchild_t * /*cc*/, routetarget_t *target, QE * /*qe*/,
                                  int * /*error*/) {
  if (target == nullptr || pbuf_size(&target->outs) == 0) return nullptr;
  return static_cast<connector_t *>(pbuf_getat(&target->outs, 0));
}
KIV_WEAK void routelist_apply_target(const connectorchild_t * /*cc*/, QE * /*qe*/,
                                     routetarget_t * /*target*/) {}
