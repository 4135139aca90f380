// INTERIM, until the connector groups are merged: no group is configured. Creating the groups
// of a configuration succeeds without making any, and no name is a group.
#include "connector/connectorgroup.h"

int connectorgroup_create_all(const dynconf3_t * /*dc3*/, int /*test*/) { return 0; }

connectorgroup_t *connectorgroup_get(int /*len*/, const char * /*name*/) { return nullptr; }
