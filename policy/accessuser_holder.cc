// The account set of a connector: creation, retirement at reconfiguration, freeing, lookups by
// name and by peer address, session counting and release.
//
// The set's lock guards its trees, the AUTHIP index and the profile fields; an account's lock its
// counters. Lock order: session user lock, set lock, account lock. Nothing here reads the
// database under the set's lock: a user loaded on demand is read first and entered after, and a
// second thread that loaded the same name meanwhile wins (the late copy is freed).
//
// Ownership: a connector keeps one set object for its life; a reload retires it in place and
// fills it anew (accessuserholder_take), so a session always releases its account into the set
// that knows it. An account a session holds is freed only by its last release: a retired one
// leaves deadusers then, a temporary one accessusers; one whose set went away is temporary.
#include <arpa/inet.h>
#include <stdlib.h>

#include <string>
#include <utility>

#include "base/log.h"
#include "base/containers/xmalloc.h"
#include "base/mutex.h"
#include "base/tree.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "policy/access.h"
#include "policy/accesstype.h"

namespace {

// Free function of the retired accounts. One that a session still holds (its set is going
// away) is not freed but left to its sessions: marked temporary, it is freed by the last release.
void free_retired(void *item) {
  auto *au = static_cast<accessuser_t *>(item);
  {
    MutexGuard guard(&au->lock);
    if (au->sessions > 0) {
      au->flags |= ACCESSUSER_FLAG_TEMP;
      return;
    }
  }
  accessuser_free(au);
}

accessuserholder_t *holder_of(const connectorchild_t *cc) {
  if (cc == nullptr || cc->connector == nullptr) return nullptr;
  return cc->connector->auh;
}

const char *cc_name(const connectorchild_t *cc) {
  return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

// Takes the account out of the current tree under its name when it is that very object.
void remove_current(accessuserholder_t *auh, accessuser_t *au) {
  if (tree_getvalue(auh->accessusers, &au->username_buf) == au)
    tree_setvalue(auh->accessusers, &au->username_buf, nullptr);
}

}  // namespace

accessuserholder_t *accessuserholder_create(void) {
  auto *auh = static_cast<accessuserholder_t *>(
      log_calloc(1, sizeof(accessuserholder_t), "accessuserholder_create"));
  auh->accessusers = tree_create(PBUF_NOFREE);
  auh->deadusers = tree_create(free_retired);
  auh->authip = tree_create(PBUF_NOFREE);
  vbuf_init0(&auh->dbname);
  auh->dbprofile = nullptr;
  mutex_init(&auh->lock);
  return auh;
}

namespace {

// Retire every current account: one without sessions is freed, one in use moves to deadusers,
// where its last release frees it. The index and the profile are forgotten. REQUIRES: the set's
// lock.
void retire_locked(accessuserholder_t *auh) {
  pbuf_t *all = tree_extractbyfunc(
      auh->accessusers, [](void *, const void *) -> int { return 1; }, nullptr);
  for (int i = 0; i < pbuf_size(all); i++) {
    auto *au = static_cast<accessuser_t *>(pbuf_getat(all, i));
    if (au == nullptr) continue;
    mutex_lock(&au->lock);
    const int sessions = au->sessions;
    mutex_unlock(&au->lock);
    if (sessions <= 0) {
      accessuser_free(au);
      continue;
    }
    // A name retired twice while both objects are in use: the older one keeps living in a
    // holder of its own only through its sessions, so it is parked under a unique key.
    if (tree_getvalue(auh->deadusers, &au->username_buf) != nullptr) {
      vbuf_t key;
      vbuf_init0(&key);
      vbuf_appendbuf(&key, &au->username_buf);
      vbuf_appendbyte(&key, 0);
      vbuf_append2(&key, &au, sizeof au);
      tree_setvalue(auh->deadusers, &key, au);
      vbuf_freeptr(&key);
    } else {
      tree_setvalue(auh->deadusers, &au->username_buf, au);
    }
  }
  pbuf_free(all);
  tree_clear(auh->authip);
  vbuf_init(&auh->dbname);
  auh->dbprofile = nullptr;
}

}  // namespace

void accessuserholder_clear(accessuserholder_t **auhp) {
  if (auhp == nullptr) return;
  if (*auhp == nullptr) {
    *auhp = accessuserholder_create();
    return;
  }
  accessuserholder_t *auh = *auhp;
  MutexGuard guard(&auh->lock);
  retire_locked(auh);
}

void accessuserholder_take(accessuserholder_t **livep, accessuserholder_t **stagedp) {
  if (livep == nullptr || stagedp == nullptr || *livep == *stagedp) return;
  accessuserholder_t *live = *livep, *staged = *stagedp;
  if (live == nullptr) {
    // Nobody can hold an account of a connector that had none.
    *livep = staged;
    *stagedp = nullptr;
    return;
  }
  if (staged == nullptr) {
    // The section has no users any more: the connector drops its set (it goes with the staging
    // connector), and the accounts still in use stay with their sessions.
    {
      MutexGuard guard(&live->lock);
      retire_locked(live);
      tree_clear(live->deadusers);  // each account in use goes to its sessions
    }
    *stagedp = live;
    *livep = nullptr;
    return;
  }
  // The set object stays the connector's, so sessions release their accounts into the set that
  // knows them, and the session limit of a name keeps counting its retired objects.
  MutexGuard guard(&live->lock);
  MutexGuard fresh(&staged->lock);
  retire_locked(live);
  std::swap(live->accessusers, staged->accessusers);
  std::swap(live->authip, staged->authip);
  vbuf_appendbuf(&live->dbname, &staged->dbname);
  vbuf_init(&staged->dbname);
  live->dbprofile = staged->dbprofile;
  staged->dbprofile = nullptr;
}

void accessuserholder_free(accessuserholder_t *auh) {
  if (auh == nullptr) return;
  pbuf_t *all = tree_extractbyfunc(
      auh->accessusers, [](void *, const void *) -> int { return 1; }, nullptr);
  for (int i = 0; i < pbuf_size(all); i++)
    accessuser_free(static_cast<accessuser_t *>(pbuf_getat(all, i)));
  pbuf_free(all);
  tree_free(auh->accessusers);
  tree_free(auh->deadusers);
  tree_free(auh->authip);
  vbuf_freeptr(&auh->dbname);
  mutex_destroy(&auh->lock);
  free(auh);
}

void accessuser_addsession(accessuser_t *au) {
  if (au == nullptr) return;
  MutexGuard guard(&au->lock);
  au->sessions++;
  xlog(XLOG_DEBUG, "%s: User %s at %p now has %d sessions and flags 0x%02x\n",
       "accessuser_addsession", au->user, static_cast<void *>(au), au->sessions, au->flags);
}

void accessuser_release(connectorchild_t *cc, accessuser_t *au) {
  access_charge_giveback_all(cc);  // the session ends: what it still holds was never charged
  if (au == nullptr) return;
  accessuserholder_t *auh = holder_of(cc);
  if (auh != nullptr) mutex_lock(&auh->lock);
  bool last;
  int flags;
  {
    MutexGuard guard(&au->lock);
    if (au->sessions > 0) au->sessions--;
    last = au->sessions <= 0;
    flags = au->flags;
    xlog(XLOG_DEBUG, "%s: %s User %s at %p, sessions now: %d, flags 0x%02x\n",
         "accessuser_release", cc_name(cc), au->user, static_cast<void *>(au), au->sessions,
         au->flags);
  }
  if (last && auh != nullptr) {
    // A retired account: the tree frees it when it is taken out.
    pbuf_t *dead = tree_extractbyfunc(
        auh->deadusers, [](void *v, const void *arg) -> int { return v == arg; }, au);
    if (pbuf_size(dead) == 0 && (flags & ACCESSUSER_FLAG_TEMP) != 0) {
      remove_current(auh, au);
      accessuser_free(au);
    }
    pbuf_free(dead);
  } else if (last && (flags & ACCESSUSER_FLAG_TEMP) != 0) {
    // No set (the connector went): a temporary account lives only through its sessions.
    accessuser_free(au);
  }
  if (auh != nullptr) mutex_unlock(&auh->lock);
}
