// INTERIM: the access-user and OAuth calls of the connector framework that nothing defines yet,
// as no-ops, until access control lands. Weak, so a test program scripts one by defining it.
#include "policy/oauth.h"

#define KIV_WEAK __attribute__((weak))

// No token file is read: a connector keeps the token it has (none).
KIV_WEAK void oauth_load_access_token(connectorchild_t * /*cc*/) {}
