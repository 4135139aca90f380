// The connector-wide peer check of a user-database connector: may any user connect from the
// peer's address? A peer bound to an account by AUTHIP always may.
#include "base/mutex.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "policy/access.h"
#include "policy/accesstype.h"
#include "policy/ipaccess.h"

bool access_ok_for_anybody(connectorchild_t *cc) {
  accessuserholder_t *auh = cc != nullptr && cc->connector != nullptr ? cc->connector->auh : nullptr;
  if (auh == nullptr) return true;
  dbprofile_t *profile;
  vbuf_t name;
  vbuf_init0(&name);
  {
    MutexGuard guard(&auh->lock);
    profile = vbuf_length(&auh->dbname) > 0 ? auh->dbprofile : nullptr;
  }
  if (profile == nullptr || access_get_by_authip(cc) != nullptr) return true;
  vbuf_append(&name, cc->connector->name != nullptr ? cc->connector->name : "");
  const bool ok = ipaccess_ok_for_anybody(profile, &cc->remoteaddr, &name);
  vbuf_freeptr(&name);
  return ok;
}
