// Finding accounts: by name (loading a database user on demand), by the peer's address and port
// (AUTHIP), the session's account and its permissions, and the charging copy of a user.
//
// A database read never runs under the set's lock: the user is read first and entered after.
#include <string.h>

#include "base/log.h"
#include "base/mutex.h"
#include "base/tree.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "connector/session/session.h"
#include "policy/access.h"
#include "policy/accesstype.h"
#include "policy/accessuser_int.h"

namespace {

const char *cc_name(const connectorchild_t *cc) {
  return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

void log_got(const connectorchild_t *cc, const accessuser_t *au) {
  if (vbuf_length(&au->routesat) > 0)
    xlog(XLOG_DEBUG2, "%s: %s got user %s with routesat %s\n", "accessuser_getau", cc_name(cc),
         au->user, vbuf_tostring(&au->routesat));
  else
    xlog(XLOG_DEBUG2, "%s: %s got user %s with flags 0x%02x\n", "accessuser_getau", cc_name(cc),
         au->user, au->flags);
}

}  // namespace

// Weak, so a test program of the connector framework scripts the lookup by defining it.
__attribute__((weak)) accessuser_t *accessuser_getau(connectorchild_t *cc, const vbuf_t *user) {
  accessuserholder_t *auh = cc != nullptr && cc->connector != nullptr ? cc->connector->auh
                                                                      : nullptr;
  if (auh == nullptr || vbuf_length(user) == 0) return nullptr;
  bool database;
  {
    MutexGuard guard(&auh->lock);
    auto *au = static_cast<accessuser_t *>(tree_getvalue(auh->accessusers, user));
    if (au != nullptr) {
      accessuser_addsession(au);
      log_got(cc, au);
      return au;
    }
    database = vbuf_length(&auh->dbname) > 0;
  }
  if (!database) return nullptr;
  // A lookup, not a login: whatever the password form, none is checked here. The address rows
  // apply as at a login; a session without a peer (routing by user name) has none to check.
  const int checkip =
      (cc->flags & CC_FLAG_GLOBALLY_ALLOWED) == 0 && cc->remoteaddr.addrlen != 0 ? 1 : 0;
  accessuser_t *loaded = accessuser_getau_db(cc, user, nullptr, checkip, 0);
  if (loaded == nullptr) return nullptr;
  MutexGuard guard(&auh->lock);
  auto *au = static_cast<accessuser_t *>(tree_getvalue(auh->accessusers, user));
  if (au != nullptr) {
    // Another thread entered the name meanwhile; its object is the one sessions share.
    accessuser_free(loaded);
    accessuser_addsession(au);
    log_got(cc, au);
    return au;
  }
  loaded->flags |= ACCESSUSER_FLAG_TEMP;
  tree_setvalue(auh->accessusers, &loaded->username_buf, loaded);
  accessuser_addsession(loaded);
  xlog(XLOG_DEBUG2, "%s: %s loaded temporary user %s at %p with flags 0x%02x\n",
       "accessuser_getau", cc_name(cc), loaded->user, static_cast<void *>(loaded), loaded->flags);
  return loaded;
}

int accessuser_getau_info(connector_t *connector, const vbuf_t *username, userinfo_t *info) {
  if (connector == nullptr || connector->auh == nullptr || vbuf_length(username) == 0 ||
      info == nullptr)
    return -1;
  accessuserholder_t *auh = connector->auh;
  bool database;
  {
    MutexGuard guard(&auh->lock);
    auto *au = static_cast<accessuser_t *>(tree_getvalue(auh->accessusers, username));
    if (au != nullptr) {
      MutexGuard account(&au->lock);
      info->userid = au->userid;
      info->flags = au->flags;
      vbuf_init(&info->username);
      vbuf_appendbuf(&info->username, &au->username_buf);
      info->charges = au->charges;
      return 0;
    }
    database = vbuf_length(&auh->dbname) > 0;
  }
  if (!database) return -1;
  accessuser_t *au = accessuser_read_db(connector, nullptr, username, nullptr, 0, 0);
  if (au == nullptr) return -1;
  info->userid = au->userid;
  info->flags = au->flags;
  vbuf_init(&info->username);
  vbuf_appendbuf(&info->username, &au->username_buf);
  info->charges = au->charges;
  accessuser_free(au);
  return 0;
}
