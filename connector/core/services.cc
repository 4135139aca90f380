// Small services the protocol drivers call on the framework: attaching a logged-in access user to
// an instance, the error code for a client whose messages a proxied session forwards to a partner
// of another protocol, and the name order of connector listings.
//
// Locks: the user's own lock while its name and session count are copied; then the instance's
// user lock while the user is swapped, with the user's lock inside it when the previous user is
// given back (the order of policy/access.h). The proxy partner is found under the pairing's lock.
#include <string.h>

#include "base/log.h"
#include "base/mutex.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "message/store/tcdriver.h"
#include "policy/access.h"
#include "policy/accesstype.h"

void connector_set_au(connectorchild_t *cc, accessuser_t *au) {
  if (cc == nullptr) return;
  static const char kFunc[] = "connector_set_au";
  const char *name = cc->nameno != nullptr ? cc->nameno : "";
  vbuf_t user;
  vbuf_init0(&user);
  int sessions = 0;
  if (au != nullptr) {
    mutex_lock(&au->lock);
    vbuf_append(&user, au->user != nullptr ? au->user : "");
    sessions = au->sessions;
    mutex_unlock(&au->lock);
  }
  cc_log(cc, XLOG_DEBUG, "%s: %s enter for `%s' at %p which now has %d sessions\n", kFunc, name,
         vbuf_notnull(&user), static_cast<void *>(au), sessions);
  mutex_lock(&cc->userlock);
  // A second login on the session: the reference of the first goes back as at logout, so the
  // user's session count stays right.
  accessuser_t *previous = cc->au;
  cc->au = nullptr;
  accessuser_release(cc, previous);
  cc->au = au;
  connector_set_username_locked(cc, au != nullptr ? vbuf_notnull(&user) : nullptr);
  mutex_unlock(&cc->userlock);
  vbuf_freeptr(&user);
  cc_log(cc, XLOG_DEBUG2, "%s: %s done\n", kFunc, name);
}

int connector_proxied_error(connectorchild_t *cc, int code, int defcode, vbuf_t *errortext) {
  if (errortext != nullptr) vbuf_init(errortext);
  connectorchild_t *partner = connector_getmyproxycc(cc);
  if (partner == nullptr || cc->connector == nullptr || partner->connector == nullptr)
    return defcode;
  const connector_t *mine = cc->connector;
  const protocol_t ours = mine->protocol;
  const protocol_t theirs = partner->connector->protocol;
  if (ours == theirs) return code;
  // The partner's refusal is in the partner's codes: a UCP error code, or an SMPP command status.
  if (ours == PROTOCOL_SMPP && theirs == PROTOCOL_UCP)
    return map_get(static_cast<const map_t *>(mine->ucp_to_smpp_map), code, defcode);
  if (ours == PROTOCOL_UCP && theirs == PROTOCOL_SMPP)
    return map_get_int_string(static_cast<const map_t *>(mine->smpp_to_ucp_ec_map), code, defcode,
                              errortext);
  return defcode;
}

int connector_order_by_name(const void *a, const void *b) {
  const connector_t *ca = a != nullptr ? *static_cast<connector_t *const *>(a) : nullptr;
  const connector_t *cb = b != nullptr ? *static_cast<connector_t *const *>(b) : nullptr;
  const char *na = ca != nullptr && ca->name != nullptr ? ca->name : "";
  const char *nb = cb != nullptr && cb->name != nullptr ? cb->name : "";
  return strcmp(na, nb);
}
