// Login credentials of an outgoing instance and the user name of an instance.
//
// An OAuth token of the kind that carries credentials ("user-password") wins over the USERNAME and
// PASSWORD options; it is read under the token record's own lock because the token file may be
// reloaded by another instance at any time. The user name changes under the instance's userlock.
// No password is ever logged here.
#include <string.h>

#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "message/queuetype.h"

namespace {

// Split the connector's credential token into user and password; false without a usable token.
bool token_credentials(connector_t *connector, vbuf_t *user, vbuf_t *password) {
  oauth_token_info_t *info = &connector->oauth_token_info;
  bool used = false;
  mutex_lock(&info->lock);
  const oauth_token_t *token = info->token;
  if (token != nullptr && token->kind == OAUTH_TOKEN_SMPP) {
    slice_t text = slice_from_vbuf(&token->access_token);
    const char *dash =
        text.len > 0 ? static_cast<const char *>(memchr(text.ptr, '-', text.len)) : nullptr;
    if (dash != nullptr) {
      int userlen = static_cast<int>(dash - text.ptr);
      vbuf_append2(user, text.ptr, userlen);
      vbuf_append2(password, dash + 1, static_cast<int>(text.len) - userlen - 1);
      used = true;
    }
  }
  mutex_unlock(&info->lock);
  return used;
}

// The default set's value, else the message's.
void append_option(const connector_t *connector, const QE *qe, int key, vbuf_t *out) {
  slice_t s = connector_option_get_slice(connector, key);
  if (s.ptr == nullptr) s = qe_option_get_slice(qe, key);
  if (s.ptr != nullptr) vbuf_append_slice(out, s);
}

}  // namespace

void connector_get_username_and_password(connectorchild_t *cc, const QE *qe, vbuf_t *user,
                                         vbuf_t *password) {
  if (cc == nullptr || cc->connector == nullptr || user == nullptr || password == nullptr) return;
  if (token_credentials(cc->connector, user, password)) return;
  append_option(cc->connector, qe, OZM_KEY_USERNAME, user);
  append_option(cc->connector, qe, OZM_KEY_PASSWORD, password);
}

void connector_set_username_locked(connectorchild_t *cc, const char *user) {
  if (cc == nullptr) return;
  vbuf_init(&cc->username_buf);
  vbuf_append2(&cc->username_buf, "", 0);  // an empty name is still a set name
  vbuf_append(&cc->username_buf, user);
  cc->username = const_cast<char *>(vbuf_tostring(&cc->username_buf));
}

void connector_set_username(connectorchild_t *cc, const char *user) {
  if (cc == nullptr) return;
  static const char *const fn = "connector_set_username";
  cc_log(cc, XLOG_DEBUG, "%s: %s enter for `%s'\n", fn, cc->nameno, user != nullptr ? user : "");
  mutex_lock(&cc->userlock);
  connector_set_username_locked(cc, user);
  mutex_unlock(&cc->userlock);
  cc_log(cc, XLOG_DEBUG2, "%s: %s done\n", fn, cc->nameno);
}
