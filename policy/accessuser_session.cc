// The session's account and its permission mask, read under the session's user lock.
#include "base/mutex.h"
#include "connector/connector.h"
#include "policy/access.h"
#include "policy/accesstype.h"

accessuser_t *cc_get_au(connectorchild_t *cc) {
  if (cc == nullptr) return nullptr;
  MutexGuard guard(&cc->userlock);
  return cc->au;
}

int access_getpermission(connectorchild_t *cc) {
  if (cc == nullptr) return 0;
  MutexGuard guard(&cc->userlock);
  if (cc->au == nullptr) return 0;
  MutexGuard account(&cc->au->lock);
  return cc->au->perms;
}
