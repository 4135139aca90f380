// Validity periods: the VP a received message keeps (forced, from the PDU or the connector's
// default, within the access user's limits) and the VP a message is sent with (within MAX_VP).
//
// The user's limits are read under the instance's user lock, then the access user's lock.
#include <limits.h>

#include "base/log.h"
#include "base/mutex.h"
#include "connector/connector.h"
#include "connector/receive/convert_int.h"
#include "connector/core/options.h"
#include "connector/receive/convert.h"
#include "message/option/ozmkeys.h"
#include "message/queuetype.h"
#include "policy/accesstype.h"

namespace {

// FORCE_VP given empty: received messages lose their VP.
constexpr int kForceVpClear = -2;

const char *apply_user_limits(connectorchild_t *cc, const char *source, int *vp) {
  mutex_lock(&cc->userlock);
  accessuser_t *au = cc->au;
  if (au != nullptr) {
    mutex_lock(&au->lock);
    if (au->min_vp > 0 && *vp < au->min_vp) {
      *vp = au->min_vp;
      source = "user min";
    }
    if (au->max_vp > 0 && *vp > au->max_vp) {
      *vp = au->max_vp;
      source = "user max";
    }
    mutex_unlock(&au->lock);
  }
  mutex_unlock(&cc->userlock);
  return source;
}

}  // namespace

const char *cc_get_inbound_vp(connectorchild_t *cc, int qe_vp, int *vp) {
  if (vp == nullptr) return nullptr;
  *vp = qe_vp;
  connector_t *c = cc != nullptr ? cc->connector : nullptr;
  if (c != nullptr && c->force_vp >= 0) {
    *vp = c->force_vp;
    return "forced";
  }
  const char *source = nullptr;
  if (qe_vp != INT_MIN) {
    source = "message";
  } else {
    int def = connector_option_getint(c, OZM_KEY_VP, -1);
    if (def >= 0) {
      *vp = def;
      source = "default";
    }
  }
  if (cc != nullptr) source = apply_user_limits(cc, source, vp);
  return source;
}

void connector_checkvp(connectorchild_t *cc, QE *qe, int pdu_vp) {
  if (qe == nullptr) return;
  connector_t *c = cc != nullptr ? cc->connector : nullptr;
  const char *name = (cc != nullptr && cc->nameno != nullptr) ? cc->nameno : "";
  if (c != nullptr && c->force_vp == kForceVpClear) {
    conv_log(c, XLOG_DEBUG, "%s: %s Clearing the VP\n", "connector_checkvp", name);
    qe_option_delete(qe, OZM_KEY_VP);
    return;
  }
  int vp = INT_MIN;
  const char *source = cc_get_inbound_vp(cc, pdu_vp, &vp);
  if (vp >= 0 && source != nullptr) {
    qe_option_replaceint(qe, OZM_KEY_VP, vp);
    conv_log(c, XLOG_DEBUG2, "%s: %s Using %s vp = %d\n", "connector_checkvp", name, source, vp);
  }
}

int connector_get_vp(connector_t *connector, const QE *qe) {
  int vp = qe_option_getint(qe, OZM_KEY_VP, INT_MIN);
  if (connector != nullptr && connector->max_vp >= 0 && vp > connector->max_vp)
    vp = connector->max_vp;
  conv_log(connector, XLOG_DEBUG2, "%s: %s qe `%s' is sent with vp %d\n", "connector_get_vp",
           connector != nullptr ? connector->name : "", qe != nullptr ? qe_id_s(qe) : "", vp);
  return vp;
}
