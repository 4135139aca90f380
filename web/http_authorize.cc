// Authorization of an API caller: a bearer token (XAUTH BEARER), else the Basic credentials of the
// Authorization field (XAUTH BASIC) or the USERNAME and PASSWORD parameters, then the credit check.
//
// The session user belongs to the TCP connection: the framework logs the instance out when the
// connection ends (connector_disconnect), so "already logged in" holds only for later requests on
// the connection that logged in. Even there it spares only the login of a request that carries no
// credentials: a user name or password given is always checked, so a wrong password is refused
// whoever logged in before. A connector with LOCALIPS has no such road at all: a proxy there
// carries many clients' requests on one connection, and one client's login must not serve the
// next. Passwords and tokens are never logged.
#include <string.h>

#include "base/log.h"
#include "base/mutex.h"
#include "base/pbuf.h"
#include "base/vbuftype.h"
#include "connector/core/ccname.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/receive/receive.h"
#include "policy/access.h"
#include "policy/accesstype.h"
#include "web/postdata.h"

namespace {

// XAUTH mechanism bits of the web protocols.
constexpr int kXauthBasic = 0x100;
constexpr int kXauthBearer = 0x200;

int xauth_of(const connectorchild_t *cc) {
  return cc != nullptr && cc->connector != nullptr ? cc->connector->xauth : 0;
}

// Byte for byte: a name given with a NUL (%00) in it is no other name cut short.
bool same_name(const vbuf_t *a, const vbuf_t *b) {
  const uint32_t n = vbuf_length(a);
  return n == vbuf_length(b) && memcmp(vbuf_notnull(a), vbuf_notnull(b), n) == 0;
}

// A connector behind proxies of the operator's own (LOCALIPS): its connections are no one
// client's.
bool behind_proxies(const connectorchild_t *cc) {
  return cc != nullptr && cc->connector != nullptr && cc->connector->localips != nullptr &&
         pbuf_size(cc->connector->localips) > 0;
}

void set_out(vbuf_t *out, const vbuf_t *value) {
  if (out == nullptr) return;
  vbuf_init(out);
  vbuf_appendbuf(out, value);
}

// The reply of a refused login: 402 for missing credits, else 401, with a Basic challenge on a
// connector that authenticates by XAUTH.
void refuse(connectorchild_t *cc, http_request_t *req, int rc) {
  if (req == nullptr) return;
  if (xauth_of(cc) != 0) req->wwwprompt = 1;
  req->status = rc == ACCESS_LOGIN_CREDITS ? HTTP_STATUS_402_PAYMENTREQUIRED
                                           : HTTP_STATUS_401_UNAUTHORIZED;
}

}  // namespace

int http_authorize_bearer(connectorchild_t *cc, http_request_t *req, vbuf_t *outuser, int *rc) {
  if (req == nullptr || (xauth_of(cc) & kXauthBearer) == 0 || vbuf_length(&req->bearer) == 0)
    return 0;
  int code = ACCESS_LOGIN_DENIED;
  accessuser_t *au = au_get_oauth_validated(cc, nullptr, &req->bearer, &code);
  if (au == nullptr) {
    if (code == 0) code = ACCESS_LOGIN_DENIED;
    cc_log(cc, XLOG_DEBUG, "%s: %s bearer token refused with %d\n", "http_authorize_bearer",
           connector_ccname(cc), code);
    if (rc != nullptr) *rc = code;
    return 1;
  }
  vbuf_t user;
  vbuf_init0(&user);
  mutex_lock(&au->lock);
  vbuf_appendbuf(&user, &au->username_buf);
  vbuf_init(&req->client);
  vbuf_appendbuf(&req->client, &au->client);
  mutex_unlock(&au->lock);
  connector_set_au(cc, au);  // the session takes the counted session
  set_out(outuser, &user);
  cc_log(cc, XLOG_DEBUG, "%s: %s bearer token of user `%s' client `%s'\n", "http_authorize_bearer",
         connector_ccname(cc), vbuf_notnull(&user), vbuf_notnull(&req->client));
  vbuf_freeptr(&user);
  if (rc != nullptr) *rc = 0;
  return 1;
}

int http_already_logged_in(connectorchild_t *cc, const vbuf_t *username,
                           const vbuf_t *impersonated, vbuf_t *current) {
  vbuf_t now;
  connector_get_username(cc, &now);
  bool same = false;
  if (vbuf_length(&now) > 0) {
    if (vbuf_length(impersonated) > 0)
      same = same_name(impersonated, &now);
    else if (vbuf_length(username) > 0)
      same = same_name(username, &now);
    else
      same = true;
  }
  if (same) set_out(current, &now);
  vbuf_freeptr(&now);
  return same ? 1 : 0;
}

int http_authorize(connectorchild_t *cc, http_request_t *req, const vbuf_t *username,
                   const vbuf_t *password, const vbuf_t *impersonated, vbuf_t *outuser,
                   const char *creditcolumn) {
  static const char kFunc[] = "http_authorize";
  int rc = 0;
  if (http_authorize_bearer(cc, req, outuser, &rc)) {
    // A refused token is a refused login like the others: it gets 401, not a success status.
    if (rc != 0) refuse(cc, req, rc);
    return rc;
  }
  if (req != nullptr && (xauth_of(cc) & kXauthBasic) != 0) {
    // The header's credentials (empty without one) take the parameters' place.
    username = &req->authusername;
    password = &req->authpassword;
    cc_log(cc, XLOG_DEBUG, "%s: %s Basic credentials of user `%s'\n", kFunc, connector_ccname(cc),
           vbuf_notnull(username));
  }
  vbuf_t current;
  vbuf_init0(&current);
  const bool credentials = vbuf_length(username) > 0 || vbuf_length(password) > 0;
  const bool logged_in = !credentials && !behind_proxies(cc) &&
                         http_already_logged_in(cc, username, impersonated, &current) != 0;
  // No column: the default credit expression of the account's charging mode.
  if (logged_in)
    rc = access_checkcredit_for_pdus(cc, 1, creditcolumn);
  else
    rc = accessuser_login2(cc, username, password, impersonated, ACCESS_LOGIN_NO_EVENT,
                           creditcolumn);
  if (rc != 0) {
    refuse(cc, req, rc);
  } else if (outuser != nullptr) {
    if (logged_in) {
      set_out(outuser, &current);
    } else if (vbuf_length(impersonated) > 0) {
      set_out(outuser, impersonated);
    } else {
      vbuf_t name;
      connector_get_username(cc, &name);
      set_out(outuser, &name);
      vbuf_freeptr(&name);
    }
  }
  vbuf_freeptr(&current);
  return rc;
}
