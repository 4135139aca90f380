// INTERIM stand-ins for what the key groups of connector creation call and later work builds.
#include "connector/connector_keys_int.h"

// INTERIM: the notifiers are not built yet; every rule is accepted and none is created.
void notifier_create_from_list(notifiers_t * /*notifiers*/, const pbuf_t * /*list*/) {}
