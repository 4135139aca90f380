// Query, delete and reschedule of one waiting entry by id, for the protocol handlers: 0 done,
// 5 unknown connector name, 7 not found (also when the entry belongs to another user).
//
// A queried entry goes back where it was, unchanged and not saved again; a rescheduled one is
// saved again under its connector (PERSISTFILES); a deleted one ends with status DELETED. A
// request without id finds nothing (a null id would match any entry of the user).
#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/queue/queue.h"
#include "connector/queue/queueops_int.h"
#include "connector/receive/seams.h"
#include "message/option/qeops.h"
#include "services/orphans.h"

namespace {

constexpr int kNotFound = 7;

// Back to the connector it came from, or to the orphans.
void put_back(connector_t *connector, QE *qe, int saveit) {
  if (connector != nullptr)
    connector_add_to_user(connector, qe, saveit, 0);
  else
    orphan_add(qe, saveit);
}

void end_deleted(connectorchild_t *cc, QE *qe) {
  connector_terminateqe2(cc, qe, CONNECTOR_EVENT_DELETE, 0, OZM_STATUS_DELETED, 0, nullptr);
}

}  // namespace

int connector_query(connectorchild_t *cc, const vbuf_t *id, ozm_oh_t *oh, const vbuf_t *username,
                    int isadmin) {
  static const char *const fn = "connector_query";
  if (id == nullptr) return kNotFound;
  int err = 0;
  int status = OZM_STATUS_QUEUED;
  connector_t *where = nullptr;
  QE *qe = connector_extract(cc != nullptr ? cc->connector : nullptr, id, username, isadmin, &err,
                             &status, &where, nullptr);
  if (qe == nullptr) {
    cc_log(cc, XLOG_DEBUG2, "%s: %s qe not found\n", fn, qops_ccname(cc));
    return kNotFound;
  }
  cc_log(cc, XLOG_DEBUG, "%s: %s qe %s with status %d found\n", fn, qops_ccname(cc), qe_id_s(qe),
         status);
  ozm_option_addint(oh, OZM_KEY_STATUS, status);
  qe_copy_to_oh(qe, oh);
  put_back(where, qe, 0);
  return 0;
}

int connector_delete_message(connectorchild_t *cc, const vbuf_t *id, const vbuf_t *username,
                             int isadmin) {
  if (id == nullptr) return kNotFound;
  int err = 0;
  int status = 0;
  QE *qe = connector_extract(cc != nullptr ? cc->connector : nullptr, id, username, isadmin, &err,
                             &status, nullptr, nullptr);
  if (qe == nullptr) return err != 0 ? err : kNotFound;
  end_deleted(cc, qe);
  return err;
}

int connector_deletemessages(connector_t *connector, const vbuf_t *username, int isadmin) {
  if (connector == nullptr) return -1;
  connectorchild_t *dummy = connector_getdummychild(connector);
  int status = 0;
  while (QE *qe = connector_queue_extractid(connector, nullptr, username, isadmin, &status))
    end_deleted(dummy, qe);
  return 0;
}

int ct_reschedule_message(connectorthread_t *ct, int isadmin, const vbuf_t *id, int delay,
                          const vbuf_t *connector_name) {
  if (ct == nullptr || id == nullptr) return kNotFound;
  static const char *const fn = "ct_reschedule_message";
  connectorchild_t *cc = ct->cc;
  cc_log(cc, XLOG_DEBUG, "%s: %s enter id `%s' delay %d connector `%s'\n", fn, qops_ccname(cc),
         id != nullptr ? vbuf_tostring(id) : "", delay,
         connector_name != nullptr ? vbuf_tostring(connector_name) : "");
  int err = 0;
  int status = 0;
  connector_t *where = nullptr;
  QE *qe = connector_extract(cc != nullptr ? cc->connector : nullptr, id, &ct->username, isadmin,
                             &err, &status, &where, connector_name);
  if (qe == nullptr) return err != 0 ? err : kNotFound;
  qe->holduntil.tv_sec = ct->now.wall.tv_sec + delay;
  qe->holduntil.tv_usec = ct->now.wall.tv_usec;
  if (qe_option_gettime(qe, OZM_KEY_DELTIME, 0) > 0) {
    if (delay <= 0)
      qe_option_delete(qe, OZM_KEY_DELTIME);
    else
      qe_option_replacetime(qe, OZM_KEY_DELTIME, qe->holduntil.tv_sec);
  }
  put_back(where, qe, where != nullptr ? connector_persistfiles() : 1);
  return err;
}
