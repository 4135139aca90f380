// Lookups by id: taking one waiting entry out of a connector's queues, of any connector's, or of
// the orphan queue, for a query, a deletion or a reschedule. The taker owns the entry and must
// end it or put it back.
//
// Only a daemon that keeps the queues itself finds anything (with the external queue service the
// lists hold local entries only). A non-administrator finds only entries whose USERNAME or
// XUSERNAME is its own non-empty name; another user's entry reads as not found. The lists are
// searched under queuelock, each with its own lock.
#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/queue/queue.h"
#include "connector/queue/queueops_int.h"
#include "connector/receive/receive.h"
#include "message/store/qe-db.h"
#include "services/orphans.h"

namespace {

// The status of a lookup: entry matched; entry refused for the user.
constexpr int kIsnodeMatched = 0;
constexpr int kIsnodeRefused = 10;

typedef struct isnode_s {
  const vbuf_t *id;  // null: any
  const vbuf_t *username;
  int isadmin;
  int ozmstatus;  // out
  QE *qe;         // found
  connector_t *target;
} isnode_t;

int connector_isnodeid(void *item, const void *arg) {
  auto *node = static_cast<isnode_t *>(const_cast<void *>(arg));
  const QE *qe = static_cast<const QE *>(item);
  cc_log(node->target != nullptr ? node->target->dummychild : nullptr, XLOG_DEBUG,
         "%s: id=%s isadmin=%d qe->id=%s\n", "connector_isnodeid",
         node->id != nullptr ? vbuf_tostring(node->id) : "", node->isadmin, qe_id_s(qe));
  if (node->id != nullptr && !slice_equal(slice_from_vbuf(node->id), qe_id_slice(qe))) return 0;
  if (!node->isadmin && !qe_owned_by(qe, slice_from_vbuf(node->username))) {
    node->ozmstatus = kIsnodeRefused;
    return 0;
  }
  node->ozmstatus = kIsnodeMatched;
  return 1;
}

int isnode_orphan(QE *qe, void *arg) { return connector_isnodeid(qe, arg); }

}  // namespace

QE *connector_queue_extractid(connector_t *connector, const vbuf_t *id, const vbuf_t *username,
                              int isadmin, int *status) {
  if (!qe_db_queue_internally()) return nullptr;
  isnode_t node = {id, username, isadmin, status != nullptr ? *status : 0, nullptr, connector};
  QE *found = nullptr;
  if (connector != nullptr) {
    mutex_lock(connector->queuelock);
    for (list_t *list : connector_queue_lists_locked(connector)) {
      found = static_cast<QE *>(list_extractbyfunc(list, connector_isnodeid, &node));
      if (found != nullptr) break;
    }
    mutex_unlock(connector->queuelock);
  } else {
    found = orphans_extract(isnode_orphan, &node);
  }
  if (status != nullptr) *status = node.ozmstatus;
  return found;
}

QE *connector_queue_extractid_anywhere(const vbuf_t *id, const vbuf_t *username, int isadmin,
                                       int *status, connector_t **targetp,
                                       const vbuf_t *connector_name) {
  int scratch = 0;
  if (status == nullptr) status = &scratch;
  if (targetp != nullptr) *targetp = nullptr;
  const int given = *status;
  QE *qe = nullptr;
  connector_t *where = nullptr;
  if (connector_name != nullptr && vbuf_length(connector_name) > 0) {
    where = connector_getbyname_vbuf(connector_name, 0);
    if (where == nullptr) {
      *status = 5;
      return nullptr;
    }
    qe = connector_queue_extractid(where, id, username, isadmin, status);
  } else {
    for (int i = 0; qe == nullptr && connectors != nullptr && i < pbuf_size(connectors); i++) {
      where = static_cast<connector_t *>(pbuf_getat(connectors, i));
      if (where == nullptr || connector_is_removed(where)) continue;
      qe = connector_queue_extractid(where, id, username, isadmin, status);
    }
  }
  // A user mismatch is not reported: the caller sees "not found".
  *status = given;
  if (qe != nullptr && targetp != nullptr) *targetp = where;
  return qe;
}

QE *connector_extract(connector_t *connector, const vbuf_t *id, const vbuf_t *username, int isadmin,
                      int *err, int *status, connector_t **connp, const vbuf_t *connector_name) {
  static const char *const fn = "connector_extract";
  connectorchild_t *log_cc = connector != nullptr ? connector->dummychild : nullptr;
  cc_log(log_cc, XLOG_DEBUG2, "%s: %s id %s username %s isadmin %d, connectorhint `%s'\n", fn,
         connector != nullptr ? connector->name : "", id != nullptr ? vbuf_tostring(id) : "",
         username != nullptr ? vbuf_tostring(username) : "", isadmin,
         connector_name != nullptr ? vbuf_tostring(connector_name) : "");
  int scratch = 0;
  if (err == nullptr) err = &scratch;
  *err = 0;
  connector_t *where = nullptr;
  QE *qe = connector_queue_extractid_anywhere(id, username, isadmin, err, &where, connector_name);
  if (connp != nullptr) *connp = where;
  if (*err != 0) return nullptr;
  if (qe == nullptr) {
    int ignored = 0;
    qe = connector_queue_extractid(nullptr, id, username, isadmin, &ignored);
    if (qe == nullptr) return nullptr;
    cc_log(log_cc, XLOG_DEBUG2, "%s: id %s found as orphan with status %d\n", fn, qe_id_s(qe),
           qe_option_getint(qe, OZM_KEY_STATUS, OZM_STATUS_UNKNOWN));
    if (status != nullptr) *status = OZM_STATUS_ORPHANED;
    return qe;
  }
  const int qstatus = qe_option_getint(qe, OZM_KEY_STATUS, OZM_STATUS_UNKNOWN);
  if (status != nullptr) *status = qstatus;
  cc_log(log_cc, XLOG_DEBUG2, "%s: %s id %s found with status %d on connector `%s'\n", fn,
         connector != nullptr ? connector->name : "", qe_id_s(qe), qstatus,
         connp != nullptr && where != nullptr ? where->name : "unknown");
  return qe;
}

QE *connector_getqefromid(connectorchild_t *cc, const vbuf_t *id) {
  if (cc == nullptr || cc->connector == nullptr) return nullptr;
  vbuf_t user;
  connector_get_username(cc, &user);
  int status = 0;
  QE *qe = connector_queue_extractid(cc->connector, id, &user, 0, &status);
  vbuf_freeptr(&user);
  return qe;
}
