// The peer check of a user-database connector before any login: whether any user at all may
// connect from the peer's address.
//
// A file connector and a connector whose profile is unknown (its logins fail anyway) admit every
// address here, and so does a peer bound to an account by AUTHIP (its login follows at once);
// otherwise the `kivuseraccess` rows of the connector and of "*" decide (policy/ipaccess.h). The
// set's lock is held only to read the profile fields; the rows are read without any lock.
#include "base/mutex.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "message/db.h"
#include "policy/access.h"
#include "policy/accesstype.h"
#include "policy/ipaccess.h"

bool access_ok_for_anybody(connectorchild_t *cc) {
  if (cc == nullptr || cc->connector == nullptr || cc->connector->auh == nullptr) return true;
  connector_t *c = cc->connector;
  accessuserholder_t *auh = c->auh;
  dbprofile_t *profile = nullptr;
  {
    MutexGuard guard(&auh->lock);
    if (vbuf_length(&auh->dbname) == 0) return true;
    profile = auh->dbprofile != nullptr
                  ? auh->dbprofile
                  : db_findprofile(static_cast<int>(vbuf_length(&auh->dbname)),
                                   vbuf_tostring(&auh->dbname));
  }
  if (profile == nullptr) return true;
  if (access_get_by_authip(cc) != nullptr) return true;
  vbuf_t name;
  vbuf_init0(&name);
  vbuf_append(&name, c->name != nullptr ? c->name : "");
  const bool ok = ipaccess_ok_for_anybody(profile, &cc->remoteaddr, &name);
  vbuf_freeptr(&name);
  return ok;
}
