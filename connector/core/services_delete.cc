// Deleting a queued message by its id for a driver or the delivery-report code, and the DELETE
// message that forwards a client's cancel of a stored message to the connector it went out on.
//
// A deletion asked on a session with a logged-in user finds only that user's messages (USERNAME
// or XUSERNAME), unless the user has administrator permission; a caller without a user (the
// delivery-report code, the dummy instance) finds any. The user is read under the instance's
// user lock; the queues are searched under their own locks (connector_queue_extractid_anywhere).
#include "base/log.h"
#include "base/mutex.h"
#include "config/ozmstatus.h"
#include "connector/core/core.h"
#include "connector/receive/address.h"
#include "connector/core/ccname.h"
#include "connector/connector.h"
#include "connector/receive/convert.h"
#include "connector/queue/queue.h"
#include "connector/receive/receive.h"
#include "connector/receive/route.h"
#include "connector/receive/seams.h"
#include "message/queuetype.h"
#include "policy/accesstype.h"
#include "services/dlr_messageinfo.h"

namespace {

// The logged-in user's name into username; false without a logged-in user.
bool logged_in_user(connectorchild_t *cc, vbuf_t *username) {
  if (cc == nullptr) return false;
  mutex_lock(&cc->userlock);
  const bool has_user = cc->au != nullptr;
  if (has_user && cc->username != nullptr) vbuf_append(username, cc->username);
  mutex_unlock(&cc->userlock);
  return has_user;
}

}  // namespace

void connector_delete_qe(connectorchild_t *cc, const char *id) {
  static const char kFunc[] = "connector_delete_qe";
  if (id == nullptr || id[0] == '\0') return;
  cc_log(cc, XLOG_DEBUG2, "%s: %s looking for qe %s\n", kFunc, connector_ccname(cc), id);
  vbuf_t wanted, username;
  vbuf_init_slice(&wanted, slice_from_str(id));
  vbuf_init0(&username);
  const bool has_user = logged_in_user(cc, &username);
  const int isadmin = !has_user || connector_havepermission(cc, ACCESS_PERM_ADMIN) ? 1 : 0;
  connector_t *where = nullptr;
  int status = 0;
  QE *qe = connector_queue_extractid_anywhere(&wanted, &username, isadmin, &status, &where,
                                              nullptr);
  if (qe != nullptr) {
    cc_log(cc, XLOG_DEBUG2, "%s: %s got qe %p for id %s on connector %s\n", kFunc,
           connector_ccname(cc), static_cast<void *>(qe), id, connector_name(where));
    connector_terminateqe(connector_getdummychild(where), qe, CONNECTOR_EVENT_DELETE, 0,
                          OZM_STATUS_DELETED, 0);
  }
  vbuf_freeptr(&wanted);
  vbuf_freeptr(&username);
}

QE *connector_build_forward_delete_qe(connectorchild_t *cc, const dlr_messageinfo_t *info,
                                      int ton, int npi) {
  static const char kFunc[] = "connector_build_forward_delete_qe";
  if (info == nullptr) return nullptr;
  QE *qe = connector_createqe(cc);
  if (qe == nullptr) return nullptr;
  qe_option_replaceint(qe, OZM_KEY_MSGTYPE, OZM_MSGTYPE_DELETE);
  qe_option_replace_vbuf(qe, OZM_KEY_MESSAGEID, &info->keyword);
  vbuf_t source, dest;
  vbuf_init0(&source);
  vbuf_init0(&dest);
  vbuf_appendbuf(&dest, &info->destaddr);
  if (ton < 0 && npi < 0) {
    cc_log(cc, XLOG_DEBUG, "%s: %s forwarding delete request for `%s', id `%s', keyword `%s'\n",
           kFunc, connector_ccname(cc), vbuf_notnull(&info->destaddr), vbuf_notnull(&info->id),
           vbuf_notnull(&info->keyword));
  } else {
    vbuf_appendbuf(&source, &info->sourceaddr);
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    connector_setaddrton(c, qe, 0, 0, ton);
    connector_setaddrnpi(c, qe, 0, 0, npi);
    cc_log(cc, XLOG_DEBUG, "%s: %s forwarding delete request for `%s' -> `%s', keyword `%s'\n",
           kFunc, connector_ccname(cc), vbuf_notnull(&info->sourceaddr),
           vbuf_notnull(&info->destaddr), vbuf_notnull(&info->keyword));
  }
  connector_setformattedaddresses(cc, qe, &source, &dest);
  vbuf_freeptr(&source);
  vbuf_freeptr(&dest);
  return qe;
}
