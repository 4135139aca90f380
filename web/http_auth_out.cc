// The Authorization line of a request the gateway sends: Bearer with the connector's OAuth token,
// else Basic with the first credentials found (the URL's user, XAUTHUSERNAME and XAUTHPASSWORD,
// the connector's USERNAME and PASSWORD options).
//
// The token cache is read under its lock: another instance thread may replace the token at any
// time.
#include "base/mutex.h"
#include "base/url.h"
#include "base/text/vbufcodec.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "message/ozm.h"
#include "policy/oauth.h"
#include "web/postdata.h"

namespace {

slice_t option_text(const connector_t *connector, int key) {
  const char *v = ozm_oh_get(&connector->oh_default, key);
  return v != nullptr ? slice_from_str(v) : slice_t{0, nullptr};
}

}  // namespace

int http_request_set_auth(http_request_t *req, connector_t *connector, const url_t *url) {
  if (req == nullptr || connector == nullptr || connector->xauth == 0) return 0;
  if (!http_genauth_oauth(req, connector)) http_genauth_basic(req, connector, url);
  return 1;
}

int http_genauth_oauth(http_request_t *req, connector_t *connector) {
  if (req == nullptr || connector == nullptr) return 0;
  oauth_token_info_t *info = &connector->oauth_token_info;
  MutexGuard guard(&info->lock);
  if (info->token == nullptr || vbuf_length(&info->token->access_token) == 0) return 0;
  vbuf_init(&req->auth);
  vbuf_append(&req->auth, "Authorization: Bearer ");
  vbuf_appendbuf(&req->auth, &info->token->access_token);
  vbuf_append(&req->auth, "\r\n");
  return 1;
}

int http_genauth_basic(http_request_t *req, connector_t *connector, const url_t *url) {
  if (req == nullptr || connector == nullptr) return 0;
  slice_t user, password;
  if (url != nullptr && vbuf_length(&url->username) > 0) {
    user = slice_from_vbuf(&url->username);
    password = slice_from_vbuf(&url->password);
  } else if (vbuf_length(&connector->authusername) > 0) {
    user = slice_from_vbuf(&connector->authusername);
    password = slice_from_vbuf(&connector->authpassword);
  } else {
    user = option_text(connector, OZM_KEY_USERNAME);
    password = option_text(connector, OZM_KEY_PASSWORD);
  }
  if (user.len == 0 || password.len == 0) return 0;
  http_addauth_basic(&req->auth, user, password);
  return 1;
}

void http_addauth_basic(vbuf_t *out, slice_t user, slice_t password) {
  if (out == nullptr || user.len == 0 || password.len == 0) return;
  vbuf_t plain;
  vbuf_init0(&plain);
  vbuf_append_slice(&plain, user);
  vbuf_appendbyte(&plain, ':');
  vbuf_append_slice(&plain, password);
  vbuf_init(out);
  vbuf_append(out, "Authorization: Basic ");
  vbuf_append_base64(out, slice_from_vbuf(&plain), 0);
  vbuf_append(out, "\r\n");
  vbuf_freeptr(&plain);
}
