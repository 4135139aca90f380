// INTERIM stand-ins for the user and routing-file services that the connector bulk operations
// call and later policy work builds: verifying a connector's users reports nothing, and routing
// by a routing file finds no connector (weak, so a test scripts a route).
#include "policy/access.h"
#include "policy/routelist.h"

void accessuser_verify(accessuserholder_t * /*holder*/) {}

__attribute__((weak))
connector_t *routelist_route(connectorchild_t * /*cc*/, routelist_t * /*list*/, QE * /*qe*/,
                             int *error) {
  if (error != nullptr) *error = 0;
  return nullptr;
}
