// The per-user, per-address session counts of a connector. Maps are Tokyo Cabinet in-memory maps
// whose values are the 8 bytes of a pointer to a heap record this module owns.
#include "connector/session/sessions.h"

#include <stdlib.h>
#include <string.h>

#include "base/log.h"
#include "base/mutex.h"
#include "base/containers/xmalloc.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "policy/access.h"

namespace {

// Counts sessions in two nested maps: a connector's map leads from user name to a user record,
// whose own map leads from address to a count. Adding and removing a session both reach the count
// through kivuser_ips_lookup_or_create, and cc_get_other_ips walks the inner map to list addresses
// still in use. The maps hold only pointer bytes, so deleting a map frees no record; teardown
// therefore frees the records first, from the addresses outward. The lookups take no lock
// themselves and rely on the caller's SessionsGuard.
template <typename T>
T *map_get_ptr(TCMAP *map, const void *key, int keylen) {
  int size = 0;
  const void *value = map != nullptr ? tcmapget(map, key, keylen, &size) : nullptr;
  // A value of any other size is treated as a missing entry, so it is never read as a pointer.
  if (value == nullptr || size != static_cast<int>(sizeof(T *))) return nullptr;
  T *ptr = nullptr;
  memcpy(&ptr, value, sizeof(ptr));
  return ptr;
}

// An existing entry under the key is overwritten and its old record is not freed, so callers look
// the key up first. Unlike map_get_ptr, this needs a non-null map.
template <typename T>
void map_put_ptr(TCMAP *map, const void *key, int keylen, T *ptr) {
  tcmapput(map, key, keylen, &ptr, sizeof(ptr));
}

// Calls fn(key, keylen, value) for every entry whose value is a T *.
template <typename T, typename Fn>
void map_each_ptr(TCMAP *map, Fn fn) {
  if (map == nullptr) return;
  // The iteration position is kept inside the map itself, so fn must not start another walk over
  // the same map.
  tcmapiterinit(map);
  int keylen = 0;
  while (const void *key = tcmapiternext(map, &keylen)) {
    T *ptr = map_get_ptr<T>(map, key, keylen);
    if (ptr != nullptr) fn(static_cast<const char *>(key), keylen, ptr);
  }
}

// Locks the connector's sessions_lock for the scope (none when the connector has no lock).
class SessionsGuard {
 public:
  // The mutex pointer is kept in m_, so the destructor unlocks the same mutex that was locked
  // here.
  explicit SessionsGuard(connector_t *c) : m_(c != nullptr ? c->sessions_lock : nullptr) {
    if (m_ != nullptr) mutex_lock(m_);
  }
  ~SessionsGuard() {
    if (m_ != nullptr) mutex_unlock(m_);
  }
  SessionsGuard(const SessionsGuard &) = delete;
  SessionsGuard &operator=(const SessionsGuard &) = delete;

 private:
  mutex_t *m_;
};

// The result points into the login record and is not a copy, so it is usable only while cc->au
// stays in place.
const vbuf_t *user_key(const connectorchild_t *cc) {
  if (cc == nullptr || cc->au == nullptr) return nullptr;
  return &cc->au->username_buf;
}

void log_count(connectorchild_t *cc, const char *fn, const kivuser_ips_t *ips) {
  cc_log(cc, XLOG_DEBUG2, "%s: %s user `%s' IP `%s' gets new session count %d\n", fn, cc->nameno,
         vbuf_notnull(user_key(cc)), vbuf_notnull(&cc->remoteip_buf), ips->count);
}

}  // namespace

kivuser_sessions_t *kivuser_sessions_lookup(connectorchild_t *cc) {
  const vbuf_t *user = user_key(cc);
  if (user == nullptr || cc->connector == nullptr) return nullptr;
  return map_get_ptr<kivuser_sessions_t>(cc->connector->sessions, user->ptr,
                                         static_cast<int>(vbuf_length(user)));
}

kivuser_ips_t *kivuser_ips_lookup(kivuser_sessions_t *sessions, const char *ip, int length) {
  if (sessions == nullptr || ip == nullptr || length < 0) return nullptr;
  return map_get_ptr<kivuser_ips_t>(sessions->ips, ip, length);
}

kivuser_ips_t *kivuser_ips_lookup_or_create(connectorchild_t *cc, int create) {
  const vbuf_t *user = user_key(cc);
  if (user == nullptr || cc->connector == nullptr || cc->connector->sessions == nullptr)
    return nullptr;
  kivuser_sessions_t *sessions = kivuser_sessions_lookup(cc);
  if (sessions == nullptr) {
    if (!create) return nullptr;
    sessions = static_cast<kivuser_sessions_t *>(
        log_calloc(1, sizeof(kivuser_sessions_t), "kivuser_ips_lookup_or_create"));
    sessions->ips = tcmapnew();
    map_put_ptr(cc->connector->sessions, user->ptr, static_cast<int>(vbuf_length(user)), sessions);
  }
  const vbuf_t *ip = &cc->remoteip_buf;
  const int iplen = static_cast<int>(vbuf_length(ip));
  // An empty address is stored under a key of length 0. The pointer must still be non-null,
  // because kivuser_ips_lookup reports a null one as not found, and each create would then replace
  // the existing record.
  const char *ipbytes = iplen > 0 ? ip->ptr : "";
  kivuser_ips_t *ips = kivuser_ips_lookup(sessions, ipbytes, iplen);
  if (ips == nullptr && create) {
    ips = static_cast<kivuser_ips_t *>(
        log_calloc(1, sizeof(kivuser_ips_t), "kivuser_ips_lookup_or_create"));
    map_put_ptr(sessions->ips, ipbytes, iplen, ips);
  }
  return ips;
}

void cc_add_session(connectorchild_t *cc) {
  if (user_key(cc) == nullptr || cc->connector == nullptr) return;
  SessionsGuard guard(cc->connector);
  kivuser_ips_t *ips = kivuser_ips_lookup_or_create(cc, 1);
  if (ips == nullptr) return;
  ips->count++;
  log_count(cc, "cc_add_session", ips);
}

void cc_remove_session(connectorchild_t *cc) {
  if (cc == nullptr || cc->connector == nullptr) return;
  // connector_logout clears cc->au under this same lock, so the user cannot disappear between the
  // check below and the lookup.
  MutexGuard user_guard(&cc->userlock);
  if (user_key(cc) == nullptr) return;
  SessionsGuard guard(cc->connector);
  kivuser_ips_t *ips = kivuser_ips_lookup_or_create(cc, 0);
  if (ips == nullptr) return;
  // An uncounted or repeated end must not leave a negative count behind.
  if (ips->count > 0) ips->count--;
  log_count(cc, "cc_remove_session", ips);
}

void cc_get_other_ips(connectorchild_t *cc, pbuf_t *out) {
  if (cc == nullptr || out == nullptr || cc->connector == nullptr) return;
  const vbuf_t *own = &cc->remoteip_buf;
  if (vbuf_length(own) == 0) return;
  SessionsGuard guard(cc->connector);
  kivuser_sessions_t *sessions = kivuser_sessions_lookup(cc);
  if (sessions == nullptr) return;
  map_each_ptr<kivuser_ips_t>(sessions->ips, [&](const char *ip, int iplen, kivuser_ips_t *ips) {
    if (iplen == static_cast<int>(vbuf_length(own)) && memcmp(ip, own->ptr, iplen) == 0) return;
    cc_log(cc, XLOG_DEBUG2, "%s: %s found ip `%.*s' with %d sessions\n", "cc_get_other_ips",
           cc->nameno, iplen, ip, ips->count);
    // The key bytes belong to the map and the lock is released on return, so the caller gets its
    // own copy.
    if (ips->count > 0)
      pbuf_append(out, log_xstrndup(ip, static_cast<size_t>(iplen), "cc_get_other_ips"));
  });
}

void kivuser_sessions_free(kivuser_sessions_t *sessions) {
  if (sessions == nullptr) return;
  // Each value is read before its record is freed and is not visited again, so the stale pointers
  // left in the map do no harm until tcmapdel drops them.
  map_each_ptr<kivuser_ips_t>(sessions->ips, [](const char *, int, kivuser_ips_t *ips) {
    free(ips);
  });
  tcmapdel(sessions->ips);
  free(sessions);
}

void connector_sessions_free(connector_t *connector) {
  if (connector == nullptr) return;
  // Plain log: the connector's own log lock may already be gone at this point of freeing it.
  xlog(XLOG_DEBUG2, "%s: enter\n", "connector_sessions_free");
  {
    // The inner block ends the guard before mutex_free; otherwise its destructor would unlock a
    // mutex that no longer exists.
    SessionsGuard guard(connector);
    map_each_ptr<kivuser_sessions_t>(connector->sessions,
                                     [](const char *, int, kivuser_sessions_t *s) {
                                       kivuser_sessions_free(s);
                                     });
    if (connector->sessions != nullptr) tcmapdel(connector->sessions);
    // With the pointer null, later lookups find no record and kivuser_ips_lookup_or_create makes
    // none.
    connector->sessions = nullptr;
  }
  mutex_free(connector->sessions_lock);
  connector->sessions_lock = nullptr;
}

// Does not touch the session counts. A counted session has to go through cc_remove_session first,
// since without cc->au the user's record can no longer be found and the count would stay raised.
void connector_logout(connectorchild_t *cc) {
  if (cc == nullptr) return;
  MutexGuard guard(&cc->userlock);
  accessuser_t *au = cc->au;
  // The user is detached before being released, so code that takes userlock never sees a released
  // user in cc->au.
  cc->au = nullptr;
  accessuser_release(cc, au);
  connector_set_username_locked(cc, nullptr);
}
