// The fresh QE of a received message, the logged-in user's name on it, and the credit check a
// driver makes before it accepts a submit.
//
// The user name and the access user are read under the instance's userlock; the access user's
// client tag is read inside it (the access user's own lock is never taken before the userlock).
#include <sys/time.h>

#include "base/thread/deadline.h"
#include "base/log.h"
#include "base/mutex.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "connector/log/log.h"
#include "connector/log/logdata.h"
#include "connector/receive/receive.h"
#include "message/store/qe-db.h"
#include "message/option/udh.h"
#include "policy/access.h"

namespace {

constexpr int kIncoming = 1;

bool is_incoming(const connectorchild_t *cc) {
  return cc != nullptr && cc->connector != nullptr && cc->connector->type == kIncoming;
}

}  // namespace

void connector_get_username(connectorchild_t *cc, vbuf_t *username) {
  if (username == nullptr) return;
  vbuf_init0(username);
  if (!is_incoming(cc)) return;
  mutex_lock(&cc->userlock);
  if (cc->username != nullptr) vbuf_append(username, cc->username);
  mutex_unlock(&cc->userlock);
}

void connector_get_qe_username(connectorchild_t *cc, QE *qe) {
  if (qe == nullptr) return;
  qe_option_delete(qe, OZM_KEY_USERNAME);
  if (!is_incoming(cc)) return;
  mutex_lock(&cc->userlock);
  if (cc->username != nullptr && cc->username[0] != 0) {
    qe_option_add(qe, OZM_KEY_USERNAME, cc->username);
    if (cc->au != nullptr && vbuf_length(&cc->au->client) > 0)
      qe_option_replace_vbuf(qe, OZM_KEY_CLIENT, &cc->au->client);
  }
  mutex_unlock(&cc->userlock);
}

QE *connector_createqe(connectorchild_t *cc) {
  time_t secs = 0;
  int usecs = 0;
  xgettime2(&secs, &usecs);
  QE *qe = qe_create_at2(secs, usecs);
  if (qe == nullptr) return nullptr;
  if (cc == nullptr) {
    qe_option_replaceint(qe, OZM_KEY_STARTSECS, (int)secs);
    qe_option_replaceint(qe, OZM_KEY_STARTMSECS, usecs / 1000);
    xlog(XLOG_DEBUG2, "%s: %s created qe\n", "connector_createqe", "unknown");
    return qe;
  }
  connector_t *connector = cc->connector;
  // Built from what a peer sent: the options it may not set come off before plug-ins run.
  qe->flags |= QE_FLAG_FROM_PEER;
  if (cc->remoteip != nullptr && cc->remoteip[0] != 0)
    qe_option_replace(qe, OZM_KEY_REMOTEIP, cc->remoteip);
  if (vbuf_length(&cc->remoteport) > 0)
    qe_option_replace_vbuf(qe, OZM_KEY_REMOTEPORT, &cc->remoteport);
  connector_get_qe_username(cc, qe);
  if (connector != nullptr) {
    // Unset, DEFAULT_VP adds nothing (a message without VP never expires on arrival).
    int vp = connector_option_getint(connector, OZM_KEY_VP, -1);
    if (vp != -1) qe_option_replaceint(qe, OZM_KEY_VP, vp);
    qe_option_replace(qe, OZM_KEY_CONNECTOR, connector->name != nullptr ? connector->name : "");
    qe_option_replaceint(qe, OZM_KEY_QPRIORITY, connector->qpriority);
  }
  udh_free(qe->udh);
  qe->udh = udh_create(1);
  qe->udh_state = OZM_STATE_NEW;
  qe->udh_flags |= 1;
  if (connector != nullptr) {
    slice_t origin = connector_option_get_slice(connector, OZM_KEY_ORIGIN);
    qe_option_replace_slice(qe, OZM_KEY_ORIGIN, origin);
  }
  if (qe_db_getid(qe) != 0)
    cc_log(cc, XLOG_WARNING, "%s: %s no message id could be given\n", "connector_createqe",
           cc->nameno);
  qe_option_replaceint(qe, OZM_KEY_STARTSECS, (int)secs);
  qe_option_replaceint(qe, OZM_KEY_STARTMSECS, usecs / 1000);
  cc_log(cc, XLOG_DEBUG2, "%s: %s created qe %s\n", "connector_createqe", cc->nameno,
         qe_id_s(qe));
  return qe;
}

int cc_check_credits(connectorchild_t *cc) {
  int ret = access_checkcredit_for_pdus(cc, 1, nullptr);
  if (ret == 0 || cc == nullptr) return ret;
  vbuf_t user;
  connector_get_username(cc, &user);
  connector_log(XLOG_INFO, CONNECTOR_EVENT_RECEIVE, cc,
                logdata_create2(0, ret, vbuf_length(&user) > 0 ? vbuf_tostring(&user) : nullptr));
  vbuf_freeptr(&user);
  return ret;
}
