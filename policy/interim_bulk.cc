// INTERIM stand-in for the routing-file service that the connector bulk operations call and later
// policy work builds: routing by a routing file finds no connector (weak, so a test scripts a
// route).
#include "policy/access.h"
#include "policy/routelist.h"

__attribute__((weak))
connector_t *routelist_route(connectorchild_t * /*cc*/, routelist_t * /*list*/, QE * /*qe*/,
                             int *error) {
  if (error != nullptr) *error = 0;
  return nullptr;
}
