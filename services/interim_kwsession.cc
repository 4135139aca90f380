// Stand-in until the keyword-session store lands: sessions live in memory and die with the process.
//
// One session per source and destination pair, found, added, renewed and released by routing,
// expired by the main loop and freed at shutdown; nothing is stored, so sessions do not survive a
// restart.
//
// `sessions_lock` guards the map and every session's expiry and busy count. A found session is
// not freed while it is busy.
#include <time.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "base/mutex.h"
#include "message/record/recordtypes.h"
#include "services/kwsession.h"

namespace {

using pair_key = std::pair<std::string, std::string>;
using pair_view = std::pair<std::string_view, std::string_view>;

// Orders stored pairs and looks them up by views, so that a lookup copies no address.
struct pair_less {
  using is_transparent = void;
  static pair_view view(const pair_key &k) { return {k.first, k.second}; }
  static pair_view view(const pair_view &v) { return v; }
  template <typename A, typename B>
  bool operator()(const A &a, const B &b) const {
    return view(a) < view(b);
  }
};

using session_map = std::map<pair_key, kwsession_t *, pair_less>;

mutex_t sessions_lock = MUTEX_INITIALIZER;
session_map *sessions = nullptr;  // guarded by sessions_lock

pair_view view_of(slice_t source, slice_t dest) {
  return {std::string_view(source.ptr, source.len), std::string_view(dest.ptr, dest.len)};
}

pair_key key_of(slice_t source, slice_t dest) {
  return {std::string(source.ptr, source.len), std::string(dest.ptr, dest.len)};
}

}  // namespace

int kwsessions_init(void) {
  MutexGuard guard(&sessions_lock);
  if (sessions == nullptr) sessions = new session_map;
  return 0;
}

kwsession_t *kwsession_find(slice_t sourceaddr, slice_t destaddr) {
  if (sourceaddr.len == 0 || destaddr.len == 0) return nullptr;
  MutexGuard guard(&sessions_lock);
  if (sessions == nullptr) {
    xlog(XLOG_DEBUG2, "%s: We have no sessions at all yet!\n", "kwsession_find");
    return nullptr;
  }
  auto it = sessions->find(view_of(sourceaddr, destaddr));
  if (it == sessions->end()) {
    xlog(XLOG_DEBUG2, "%s: no valid session\n", "kwsession_find");
    return nullptr;
  }
  kwsession_t *s = it->second;
  if (s->expires < time(nullptr)) {
    xlog(XLOG_INFO, "%s: expired source=%.*s\n", "kwsession_find", (int)sourceaddr.len,
         sourceaddr.ptr);
    if (s->busy <= 0) {
      sessions->erase(it);
      kwsession_free2(s, 1);
    }
    return nullptr;
  }
  s->busy++;
  xlog(XLOG_DEBUG2, "%s: found valid session\n", "kwsession_find");
  return s;
}

void kwsession_add(slice_t sourceaddr, slice_t destaddr, const routetarget_t *target,
                   int lifetime) {
  if (sourceaddr.len == 0 || destaddr.len == 0) return;
  MutexGuard guard(&sessions_lock);
  if (sessions == nullptr) sessions = new session_map;
  kwsession_t *&slot = (*sessions)[key_of(sourceaddr, destaddr)];
  if (slot == nullptr) {
    slot = kwsession_create0();
    vbuf_set_slice(&slot->sourceaddr, sourceaddr);
    vbuf_set_slice(&slot->destaddr, destaddr);
  }
  slot->lifetime = lifetime;
  slot->expires = time(nullptr) + lifetime;
  routetarget_free(slot->target);
  slot->target = routetarget_dup(target);
}

void kwsession_update(kwsession_t *session) {
  if (session == nullptr) return;
  MutexGuard guard(&sessions_lock);
  session->expires = time(nullptr) + session->lifetime;
  if (session->busy > 0) session->busy--;
}

void kwsession_release(kwsession_t *session) {
  if (session == nullptr) return;
  MutexGuard guard(&sessions_lock);
  if (session->busy > 0) session->busy--;
}

void kwsessions_expire(void) {
  MutexGuard guard(&sessions_lock);
  if (sessions == nullptr) return;
  time_t now = time(nullptr);
  int removed = 0;
  for (auto it = sessions->begin(); it != sessions->end();) {
    kwsession_t *s = it->second;
    if (s->busy <= 0 && s->expires < now) {
      it = sessions->erase(it);
      kwsession_free2(s, 1);
      removed++;
    } else {
      ++it;
    }
  }
  if (removed > 0) xlog(XLOG_INFO, "%s: %d expired\n", "kwsessions_expire", removed);
}

void kwsessions_shutdown(void) {
  MutexGuard guard(&sessions_lock);
  if (sessions == nullptr) return;
  xlog(XLOG_DEBUG, "%s: Clearing all sessions\n", "kwsessions_shutdown");
  for (auto &entry : *sessions) kwsession_free2(entry.second, 0);
  delete sessions;
  sessions = nullptr;
}
