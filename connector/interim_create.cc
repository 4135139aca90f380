// INTERIM stand-in for the connector work that creation calls before it is built: the re-route of
// a queue (nothing is moved: the queue module is not there yet).
#include "connector/connector_int.h"

void connector_reroute_queue(connector_t * /*connector*/, int /*orphan_unknown*/) {}
