// Logins of server sessions: finding the account, its password, the checks that follow it
// (certificate, session limit, peer address, re-read, lock-out), the failed-login counter, binding
// the account to the session, and the address-bound login at connection.
//
// Locks: the session's user lock only to copy or set the session's fields; the set's lock only
// for lookups, counting and entering accounts (never across SQL, crypt(3) or DNS); the account's
// lock for its counters. A login holds one counted session on a found account from the lookup on,
// so a reconfiguration cannot free it meanwhile; a refusal gives it back. New logins are served
// by current accounts only: a retired account keeps its old sessions, and its sessions count
// against the session limit of the name.
#include <string.h>

#include <string>

#include "base/thread/deadline.h"
#include "base/io.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/log/repeat.h"
#include "base/tree.h"
#include "base/vbuftype.h"
#include "base/net/xssl.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "connector/log/log.h"
#include "connector/log/logdata.h"
#include "connector/session/session.h"
#include "connector/session/sessions.h"
#include "policy/access.h"
#include "policy/accesstype.h"
#include "policy/accessuser_int.h"
#include "policy/ipaccess.h"

namespace {

const char *cc_name(const connectorchild_t *cc) {
  return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

accessuserholder_t *holder_of(const connectorchild_t *cc) {
  return cc != nullptr && cc->connector != nullptr ? cc->connector->auh : nullptr;
}

bool globally_allowed(const connectorchild_t *cc) {
  return (cc->flags & CC_FLAG_GLOBALLY_ALLOWED) != 0;
}

struct DeadCount {
  const vbuf_t *name;
  int sessions;
};

// Sessions on retired accounts of the name. REQUIRES: the set's lock.
int dead_sessions_locked(accessuserholder_t *auh, const vbuf_t *name) {
  DeadCount count{name, 0};
  tree_foreach(
      auh->deadusers,
      [](void *v, void *arg) {
        auto *au = static_cast<accessuser_t *>(v);
        auto *c = static_cast<DeadCount *>(arg);
        if (vbuf_compare(&au->username_buf, c->name) != 0) return;
        MutexGuard guard(&au->lock);
        c->sessions += au->sessions;
      },
      &count);
  return count.sessions;
}

// The SHA-1 fingerprint of the session's peer certificate; false without TLS or certificate.
bool peer_fingerprint(connectorchild_t *cc, vbuf_t *fp) {
  KIVSocket *sock = fd_fb_get(cc->FD);
  if (sock == nullptr) return false;
  const bool ok = sock->ssl != nullptr && ssl_get_peer_cert(sock->ssl, fp) == 1;
  fd_fb_release(sock);
  return ok;
}

// The certificate check (under the account's lock): 0 or 10.
int check_cert_locked(connectorchild_t *cc, accessuser_t *au, bool have_fp, const vbuf_t *fp) {
  if (vbuf_length(&au->cert_fp) == 0) return 0;
  if (have_fp && vbuf_compare(fp, &au->cert_fp) == 0) return 0;
  if (have_fp)
    xlog(XLOG_DEBUG2, "%s: %s SSL key for user %s is `%s', peer has `%s'\n", "access_validate2",
         cc_name(cc), au->user, vbuf_notnull(&au->cert_fp), vbuf_notnull(fp));
  xlog(XLOG_WARNING, "%s: %s Invalid SSL certificate for user `%s'\n", "access_validate2",
       cc_name(cc), au->user);
  return 10;
}

// The session limit (under the account's lock): held sessions of this login are not counted,
// others (sessions of retired objects of the name) are. 0 or 10.
int check_limit_locked(connectorchild_t *cc, accessuser_t *au, int held, int others) {
  const int sessions = au->sessions - held + others;
  if (au->maxsessions > 0 && sessions >= au->maxsessions) {
    vbuf_t text;
    vbuf_init0(&text);
    vbuf_append(&text, "Already have ");
    vbuf_append(&text, std::to_string(sessions).c_str());
    vbuf_append(&text, " sessions for user ");
    vbuf_append(&text, au->user);
    periodic_entry(cc, XLOG_INFO, &text);
    vbuf_freeptr(&text);
    return 10;
  }
  xlog(XLOG_DEBUG, "%s: Found %d sessions for `%s' at %p, max %d\n", "access_validate2", sessions,
       au->user, static_cast<void *>(au), au->maxsessions);
  return 0;
}

bool is_database(const connectorchild_t *cc) {
  accessuserholder_t *auh = holder_of(cc);
  if (auh == nullptr) return false;
  MutexGuard guard(&auh->lock);
  return vbuf_length(&auh->dbname) > 0;
}

}  // namespace

int access_validate3(connectorchild_t *cc, accessuser_t *au, int checkip, int reread_rc,
                     int held, int others, const char *remoteip) {
  const char *fn = "access_validate3";
  const time_t now = xgetsecs2(fn);
  const bool database = is_database(cc) && au->userid != 0;
  // Database work and the certificate first, without the account's lock.
  if (checkip && database) {
    time_t loaded;
    {
      MutexGuard guard(&au->lock);
      loaded = au->access_loaded_at;
    }
    if (loaded < get_timing_secs(nullptr)) accessuser_reload_access(cc, au);
  }
  vbuf_t fp;
  vbuf_init0(&fp);
  const bool have_fp = peer_fingerprint(cc, &fp);
  int rc;
  {
    MutexGuard guard(&au->lock);
    xlog(XLOG_DEBUG, "%s: %s enter user %s with flags 0x%02x\n", fn, cc_name(cc), au->user,
         au->flags);
    rc = check_cert_locked(cc, au, have_fp, &fp);
    if (rc == 0) rc = check_limit_locked(cc, au, held, others);
    if (rc == 0 && checkip && au->access != nullptr &&
        !ipaccess_isok(au->access, &cc->remoteaddr)) {
      xlog(XLOG_WARNING, "%s: %s Invalid connection from IP `%s' for user `%s'\n", fn,
           cc_name(cc), remoteip != nullptr ? remoteip : "", au->user);
      rc = 10;
    }
    if (rc == 0) rc = reread_rc;
    const bool counted = rc != 0;
    if (rc == 0) {
      if (now >= au->lockeduntil)
        au->failedlogins = 0;
      else
        rc = 10;  // locked: refused, not counted
    }
    if (counted) {
      au->failedlogins++;
      if (au->failedlogins >= ACCESS_LOCKOUT_FAILURES && au->lockeduntil < now) {
        au->lockeduntil = now + ACCESS_LOCKOUT_SECONDS;
        vbuf_t text;
        vbuf_init0(&text);
        vbuf_append(&text, "Third failed login for ");
        vbuf_append(&text, au->user);
        periodic_entry(cc, XLOG_INFO, &text);
        vbuf_freeptr(&text);
      }
    }
    if (rc != 0)
      xlog(XLOG_DEBUG, "%s: %s Locked until %ld, now is %ld, will return %d\n", fn, cc_name(cc),
           static_cast<long>(au->lockeduntil), static_cast<long>(now), rc);
  }
  vbuf_freeptr(&fp);
  accessuser_write_login(cc, au, rc == 0, now, remoteip);
  return rc;
}

namespace {

// The peer's address text, copied under the session's user lock.
void copy_remoteip(connectorchild_t *cc, vbuf_t *out) {
  MutexGuard guard(&cc->userlock);
  vbuf_appendbuf(out, &cc->remoteip_buf);
}

// Login from the user database: the account read, checked and entered; 0 with info->au set.
int permitted_db(validateinfo_t *info) {
  connectorchild_t *cc = info->cc;
  accessuserholder_t *auh = holder_of(cc);
  const int checkip = globally_allowed(cc) ? 0 : 1;
  accessuser_t *au = accessuser_getau_db(cc, &info->user, &info->password, checkip, 1);
  if (au == nullptr) return 10;
  int others;
  {
    MutexGuard guard(&auh->lock);
    others = dead_sessions_locked(auh, &info->user);
    auto *current = static_cast<accessuser_t *>(tree_getvalue(auh->accessusers, &info->user));
    if (current != nullptr) {
      MutexGuard account(&current->lock);
      others += current->sessions;
    }
  }
  const int rc = access_validate3(cc, au, checkip, 0, 0, others, vbuf_notnull(&info->remoteip));
  if (rc != 0) {
    accessuser_free(au);
    return rc;
  }
  info->au = au;
  accessuser_impersonate(cc, info);
  if (info->au == nullptr) return 10;
  au = info->au;
  au->flags |= ACCESSUSER_FLAG_TEMP;
  MutexGuard guard(&auh->lock);
  auto *current = static_cast<accessuser_t *>(tree_getvalue(auh->accessusers, &au->username_buf));
  if (current != nullptr && current != au) {
    // An older object of the name (a definition read before): it keeps its sessions as a
    // retired account, and new logins use this one.
    tree_setvalue(auh->accessusers, &au->username_buf, nullptr);
    bool in_use;
    {
      MutexGuard account(&current->lock);
      in_use = current->sessions > 0;
    }
    if (in_use) {
      vbuf_t key;
      vbuf_init0(&key);
      vbuf_appendbuf(&key, &current->username_buf);
      vbuf_appendbyte(&key, 0);
      vbuf_append2(&key, &current, sizeof current);
      tree_setvalue(auh->deadusers, &key, current);
      vbuf_freeptr(&key);
    } else {
      accessuser_free(current);
    }
  }
  tree_setvalue(auh->accessusers, &au->username_buf, au);
  accessuser_addsession(au);
  return 0;
}

// Find and check the account (info->au gets it, with one session counted, on 0).
int au_load(validateinfo_t *info) {
  connectorchild_t *cc = info->cc;
  accessuserholder_t *auh = holder_of(cc);
  if (auh == nullptr) return vbuf_length(&info->user) == 0 ? 0 : 10;
  if (vbuf_length(&info->user) == 0 || vbuf_length(&info->password) == 0) return 10;
  xlog(XLOG_DEBUG, "%s: %s Checking user '%s' to `%s' from `%s' auh %p\n", "au_load", cc_name(cc),
       vbuf_notnull(&info->user), cc->connector->name != nullptr ? cc->connector->name : "",
       vbuf_notnull(&info->remoteip), static_cast<void *>(auh));
  int ret = 3;
  accessuser_t *au;
  int others;
  bool database;
  {
    MutexGuard guard(&auh->lock);
    au = static_cast<accessuser_t *>(tree_getvalue(auh->accessusers, &info->user));
    if (au != nullptr) accessuser_addsession(au);  // held while it is checked
    others = dead_sessions_locked(auh, &info->user);
    database = vbuf_length(&auh->dbname) > 0 && auh->dbprofile != nullptr;
  }
  if (au != nullptr) {
    const char *fn = "accessuser_validate";
    xlog(XLOG_DEBUG2, "%s: %s Comparing with user %s, password `%s' / `%s'\n", fn, cc_name(cc),
         au->user, "*", "*");
    // A loaded database user is re-read first, so a changed password applies at once.
    const int reread_rc = database && au->userid != 0
                              ? accessuser_reload(cc, au, nullptr, xgetsecs2(fn))
                              : 0;
    const bool match = vbuf_compare(&au->username_buf, &info->user) == 0 &&
                       accessuser_check_password(cc_name(cc), au, slice_from_vbuf(&info->password));
    if (match) {
      ret = access_validate3(cc, au, globally_allowed(cc) ? 0 : 1, reread_rc, 1, others,
                             vbuf_notnull(&info->remoteip));
      if (ret == 0)
        info->au = au;
      else
        accessuser_release(cc, au);
    } else {
      accessuser_release(cc, au);
    }
  }
  if (info->au == nullptr && ret == 3 && vbuf_length(&info->remoteip) > 0 && database)
    ret = permitted_db(info);
  xlog(XLOG_DEBUG, "%s: %s done checking %s, status %d routesat %s\n", "au_load", cc_name(cc),
       vbuf_notnull(&info->user), ret,
       info->au != nullptr ? vbuf_notnull(&info->au->routesat) : "");
  return ret;
}

const char *result_text(int ret) {
  switch (ret) {
    case 3:
      return "Invalid login/password";
    case 16:
      return "Invalid credits";
    default:
      return "Access denied";
  }
}

}  // namespace

void validateinfo_init(validateinfo_t *info) {
  if (info == nullptr) return;
  vbuf_init0(&info->user);
  vbuf_init0(&info->password);
  vbuf_init0(&info->impersonated);
  vbuf_init0(&info->remoteip);
  info->cc = nullptr;
  info->ret = 10;
  info->au = nullptr;
}

void validateinfo_destroy(validateinfo_t *info) {
  if (info == nullptr) return;
  if (info->password.ptr != nullptr)
    explicit_bzero(info->password.ptr, vbuf_length(&info->password));
  for (vbuf_t *v : {&info->user, &info->password, &info->impersonated, &info->remoteip})
    vbuf_freeptr(v);
}

void accessuser_impersonate(connectorchild_t *cc, validateinfo_t *info) {
  if (info == nullptr || info->au == nullptr || vbuf_length(&info->impersonated) == 0) return;
  if ((info->au->perms & ACCESS_PERM_IMPERSONATE) != ACCESS_PERM_IMPERSONATE) return;
  xlog(XLOG_DEBUG2, "%s: %s impersonate `%s'\n", "accessuser_impersonate", cc_name(cc),
       vbuf_notnull(&info->impersonated));
  accessuser_free(info->au);
  info->au = au_get_from_kivuser(cc, &info->impersonated, nullptr, 0, 0);
}

int accessuser_login(connectorchild_t *cc, const vbuf_t *user, const vbuf_t *password) {
  return accessuser_login2(cc, user, password, nullptr, 0, nullptr);
}

int accessuser_login2(connectorchild_t *cc, const vbuf_t *user, const vbuf_t *password,
                      const vbuf_t *impersonated, int flags, const char *credit_column) {
  if (cc == nullptr) return 10;
  const char *fn = "accessuser_login2";
  validateinfo_t info;
  validateinfo_init(&info);
  info.cc = cc;
  if (user != nullptr) vbuf_appendbuf(&info.user, user);
  if (password != nullptr) vbuf_appendbuf(&info.password, password);
  if (impersonated != nullptr) vbuf_appendbuf(&info.impersonated, impersonated);
  copy_remoteip(cc, &info.remoteip);
  xlog(XLOG_DEBUG, "%s: %s username `%s' password `%s' remoteip `%s'\n", fn, cc_name(cc),
       vbuf_notnull(&info.user), "*", vbuf_notnull(&info.remoteip));
  connector_logout(cc);
  int ret = au_load(&info);
  // A refused account has the given name; an accepted one may be the impersonated user.
  vbuf_t event_name;
  vbuf_init0(&event_name);
  vbuf_appendbuf(&event_name, info.au != nullptr ? &info.au->username_buf : &info.user);
  if (ret == 0) {
    if (info.au != nullptr) {
      connector_set_au(cc, info.au);  // the session takes the counted session
    } else {
      MutexGuard guard(&cc->userlock);
      connector_set_username_locked(cc, vbuf_notnull(&info.user));
    }
    if (credit_column != nullptr && info.au != nullptr) {
      const int credit = access_checkcredit_for_pdus(cc, 1, credit_column);
      if (credit != 0) {
        connector_logout(cc);
        ret = credit;
      }
    }
  }
  if (ret != 0) {
    vbuf_t text;
    vbuf_init0(&text);
    vbuf_append(&text, fn);
    vbuf_append(&text, ": ");
    vbuf_append(&text, result_text(ret));
    vbuf_append(&text, " on connector ");
    vbuf_append(&text, cc->connector != nullptr && cc->connector->name != nullptr
                           ? cc->connector->name
                           : "");
    vbuf_append(&text, " from IP ");
    vbuf_appendbuf(&text, &info.remoteip);
    if (vbuf_length(&info.user) > 0) {
      vbuf_append(&text, " by username ");
      vbuf_appendbuf(&text, &info.user);
    }
    periodic_entry(cc, 0, &text);
    vbuf_freeptr(&text);
    // No user is logged in: the session may not go on as a bound one.
    if (cc_getstate(cc) == ZRTTHREADSTATE_BOUND) cc_setstate(cc, ZRTTHREADSTATE_CONNECTED);
  } else {
    cc_setstate(cc, ZRTTHREADSTATE_BOUND);
  }
  if ((flags & ACCESS_LOGIN_NO_EVENT) == 0) {
    vbuf_t text;
    vbuf_init0(&text);
    vbuf_appendbuf(&text, &event_name);
    if (ret == 0 && info.au != nullptr && vbuf_length(&info.au->client) > 0) {
      vbuf_append(&text, " client=");
      vbuf_appendbuf(&text, &info.au->client);
    }
    connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc,
                  logdata_create2(ret == 0 ? 1 : 0, ret, vbuf_notnull(&text)));
    vbuf_freeptr(&text);
  }
  vbuf_freeptr(&event_name);
  validateinfo_destroy(&info);
  return ret;
}

int access_validate(connectorchild_t *cc, accessuser_t *au) {
  if (cc == nullptr || au == nullptr) return 10;
  vbuf_t ip;
  vbuf_init0(&ip);
  copy_remoteip(cc, &ip);
  int others = 0;
  if (accessuserholder_t *auh = holder_of(cc)) {
    MutexGuard guard(&auh->lock);
    others = dead_sessions_locked(auh, &au->username_buf);
  }
  const int rc = access_validate3(cc, au, globally_allowed(cc) ? 0 : 1, 0, 0, others,
                                  vbuf_notnull(&ip));
  vbuf_freeptr(&ip);
  if (rc == 0) accessuser_addsession(au);
  return rc;
}

int access_validate_or_free(connectorchild_t *cc, accessuser_t *au) {
  if (au == nullptr) return 10;
  xlog(XLOG_DEBUG2, "%s: %s validate user `%s' at %p\n", "access_validate_or_free", cc_name(cc),
       au->user, static_cast<void *>(au));
  const int rc = access_validate(cc, au);
  if (rc != 0) accessuser_free(au);
  return rc;
}

void access_autologin(connectorchild_t *cc) {
  accessuserholder_t *auh = holder_of(cc);
  if (auh == nullptr) return;
  accessuser_t *au = nullptr;
  int others = 0;
  {
    MutexGuard guard(&auh->lock);
    if (tree_count(auh->authip) == 0) return;
  }
  // The lookup and the hold happen under one holding of the set's lock.
  vbuf_t ip;
  vbuf_init0(&ip);
  const int port = accessuser_session_peer(cc, &ip);
  {
    MutexGuard guard(&auh->lock);
    au = accessuser_authip_find_locked(auh, vbuf_notnull(&ip), port);
    if (au != nullptr) {
      accessuser_addsession(au);
      others = dead_sessions_locked(auh, &au->username_buf);
    }
  }
  vbuf_freeptr(&ip);
  if (au == nullptr) return;
  xlog(XLOG_DEBUG2, "%s: %s logging in %s automagically\n", "access_autologin", cc_name(cc),
       au->user);
  // Bound by address, the account's certificate and lock-out still apply.
  vbuf_t fp;
  vbuf_init0(&fp);
  const bool have_fp = peer_fingerprint(cc, &fp);
  const time_t now = xgetsecs2("access_autologin");
  int rc;
  {
    MutexGuard guard(&au->lock);
    rc = check_limit_locked(cc, au, 1, others);
    if (rc == 0) rc = check_cert_locked(cc, au, have_fp, &fp);
    if (rc == 0 && now < au->lockeduntil) rc = 10;
  }
  vbuf_freeptr(&fp);
  if (rc != 0) {
    accessuser_release(cc, au);
    return;
  }
  connector_set_au(cc, au);
  cc_setstate(cc, ZRTTHREADSTATE_BOUND);
  connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc, logdata_create2(1, 0, au->user));
}
