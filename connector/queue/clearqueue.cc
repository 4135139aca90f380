// Dropping every entry an instance could take (a proxied session that leaves its queue behind).
// An entry with a stored copy has been acknowledged to its sender: it ends as DELETED with its
// event line and the usual report, and the copy goes with it, so it is neither lost without a
// status nor sent again after the next start. An entry that was never stored is freed.
//
// Runs on the instance's own thread. Entries are taken one by one through the selection (hold
// times and the connector's hold ignored, no wait), so each is out of its list before it ends.
#include "base/log.h"
#include "connector/core/ccname.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/queue/queue.h"
#include "connector/queue/select.h"
#include "connector/receive/seams.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"

namespace {

constexpr const char *kFunc = "connector_clear_queue";
constexpr int kStoredFlags = QE_FLAG_STORED_TC | QE_FLAG_STORED_LEVELDB | QE_FLAG_FROM_SERVICE;

void kill_one(connectorchild_t *cc, QE *qe) {
  cc_log(cc, XLOG_DEBUG2, "%s: %s kill qe %s at %p\n", kFunc, connector_ccname(cc), qe_id_s(qe),
         static_cast<void *>(qe));
  qe_more_t *more = qe->more;
  if (more != nullptr && pbuf_size(more->parts) > 0) {
    // A joined message owns nothing of its parts: each part ends on its own.
    pbuf_t *parts = more->parts;
    more->parts = nullptr;
    for (int i = 0; i < pbuf_size(parts); i++) {
      QE *part = static_cast<QE *>(pbuf_getat(parts, i));
      if (part != nullptr) kill_one(cc, part);
    }
    pbuf_free(parts);
    qe_free(qe);
    return;
  }
  connector_queue_delete(cc, qe);
  if (qe->flags & kStoredFlags)
    connector_terminateqe2(cc, qe, CONNECTOR_EVENT_DELETE, 0, OZM_STATUS_DELETED, 0, nullptr);
  else
    qe_free(qe);
}

}  // namespace

void connector_clear_queue(connectorchild_t *cc) {
  if (cc == nullptr) return;
  cc_log(cc, XLOG_DEBUG2, "%s: %s enter queue size %d\n", kFunc, connector_ccname(cc),
         connectorchild_queuesize(cc));
  for (;;) {
    multitime_t now;
    connector_selection_now(&now);
    QE *qe = connector_getqeorwait(cc, QE_MATCH_IGNORE_HOLD, nullptr, &now, nullptr, nullptr);
    if (qe == nullptr) break;
    kill_one(cc, qe);
  }
  cc_log(cc, XLOG_DEBUG2, "%s: %s done\n", kFunc, connector_ccname(cc));
}
