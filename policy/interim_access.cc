// Stand-in until the OAuth token store lands: access-user and OAuth calls that find no token.
//
// Weak, so a test program scripts one by defining it.
#include "policy/access.h"
#include "policy/accesstype.h"
#include "policy/oauth.h"

#define KIV_WEAK __attribute__((weak))

// No token file is read: a connector keeps the token it has (none).
KIV_WEAK void oauth_load_access_token(connectorchild_t * /*cc*/) {}

// The store of issued access tokens does not exist yet: no bearer token has an owner.
KIV_WEAK accessuser_t *au_get_oauth_validated(connectorchild_t * /*cc*/,
                                              const vbuf_t * /*username*/,
                                              const vbuf_t * /*access_token*/, int *rc) {
  if (rc != nullptr) *rc = ACCESS_LOGIN_DENIED;
  return nullptr;
}
