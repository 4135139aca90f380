// Routing a message by a routing file: the decision over the file's current snapshot, pinned for
// the length of the decision so that a concurrent reload cannot free the lines it reads.
#include "policy/routelist.h"
#include "policy/routelist_int.h"

connector_t *routelist_route(connectorchild_t *cc, routelist_t *list, QE *qe, int *error) {
  routelist_pin_t snap = routelist_pin(list);
  return routelist_decide(cc, snap.get(), qe, error, 0);
}
