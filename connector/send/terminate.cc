// The end of a message or of one of its parts on an instance: end time, event line, route log,
// the gateway's own delivery report, the reassembly slot, the operations of the message,
// its post-response hook, charging, the instance's current message, and the free (with the
// stored copy).
//
// Runs on the thread that owns the message. The message's operations leave the pending lists and
// the sent list each under its own lock (cc_clear_qe_ops); no lock is held while the reports,
// charging and hooks run.
#include "base/thread/deadline.h"
#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/log/log.h"
#include "connector/log/logdata.h"
#include "connector/receive/msgbody.h"
#include "connector/send/qepdu.h"
#include "connector/receive/seams.h"
#include "connector/send/send.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "policy/access.h"
#include "policy/routelist.h"
#include "services/dlr.h"

namespace {

constexpr const char *kFunc = "connector_terminateqepart";

// Message types that end without a delivery report: the operations on earlier messages and
// logins.
bool reports_for_msgtype(int msgtype) {
  switch (msgtype) {
    case OZM_MSGTYPE_DELETE:
    case OZM_MSGTYPE_DELETE_RESP:
    case OZM_MSGTYPE_MODIFY:
    case OZM_MSGTYPE_LOGIN: return false;
    default: return true;
  }
}

// The event line of the end (step skipped by quiet callers). Returns whether the status asks for
// a report whatever the connector decides.
bool log_end(connectorchild_t *cc, QE *qe, connector_event_t event, ozm_status_t status,
             int errorcode, const char *errbuf) {
  switch (status) {
    case OZM_STATUS_DELIVERED:
    case OZM_STATUS_RELAYED:
      connector_log_qe(cc, event, qe, logdata_create2(0x1, 0, errbuf));
      return false;
    case OZM_STATUS_DELETED:
      connector_log_qe(cc, CONNECTOR_EVENT_DELETE, qe, logdata_create2(0x1, 0, errbuf));
      return true;
    case OZM_STATUS_EXPIRED:
      connector_log_qe(cc, CONNECTOR_EVENT_EXPIRE, qe, logdata_create2(0x1, 0, errbuf));
      return false;
    default:
      connector_log_qe(cc, event, qe, logdata_create2(0, errorcode, errbuf));
      return false;
  }
}

}  // namespace

void connector_terminateqepart(connectorchild_t *cc, QE *qe, connector_event_t event,
                               int event_flags, ozm_status_t status, int errorcode,
                               const char *errbuf) {
  if (qe == nullptr) return;
  connector_t *connector = cc != nullptr ? cc->connector : nullptr;
  const bool quiet = (event_flags & CONNECTOR_TERMINATE_QUIET) != 0;
  int flags[CONNECTOR_FLAGS_NWORDS] = {0, 0, 0};
  connector_get_all_flags(connector, flags);

  qe_addendtime(qe);
  // A message without a start time shows 0 seconds, not the age of the clock.
  const int startsecs = qe_int_get(&qe->startsecs, 0);
  long seconds = startsecs > 0 ? (long)(xgetsecs2(kFunc) - startsecs) : 0;
  cc_log(cc, XLOG_DEBUG, "%s: %s qe %s status %d event 0x%04x rc %d after %ld seconds\n", kFunc,
         cc != nullptr ? cc->nameno : "", qe_id_s(qe), (int)status, (int)event, errorcode,
         seconds);

  routelog_update(qe, status, connector_name(connector),
                  (flags[2] & CONNECTOR_FLAG3_ENABLE_MESSAGEBODY) != 0,
                  (flags[2] & CONNECTOR_FLAG3_ENABLE_MESSAGEOPTION) != 0);

  bool send = !quiet && connector_generate_dlr(connector, qe, status);
  if (!quiet && log_end(cc, qe, event, status, errorcode, errbuf)) send = true;

  if (send && reports_for_msgtype(qe_int_get(&qe->msgtype, OZM_MSGTYPE_NORMAL)))
    dlr_send(cc, qe, status, errorcode, errbuf);

  if (cc != nullptr) {
    connector_queue_delete(cc, qe);
    // Its operations still queued or written go, with the driver's trn records: a late response
    // then finds nothing instead of a freed message.
    cc_clear_qe_ops(cc, qe);
  }

  dlr_post_response_t hook = qe_more_ro(qe)->dlr_post_response;
  if (hook != nullptr) hook(cc, qe, status);

  if (connector != nullptr) {
    if (!quiet) access_chargemore(cc, qe);
    connector_clearcurrent(cc, qe);
  }

  qe_free(qe);
}
