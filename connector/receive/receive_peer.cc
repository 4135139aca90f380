// What a peer may not put on a message it submits, whatever protocol carried it: HTTP_HEADERS,
// the extra header lines of the gateway's outgoing HTTP requests, comes only from the gateway's
// own configuration and its plug-ins; a client that set it would write headers of its choice into
// requests the gateway sends under its own name.
//
// connector_createqe marks every message it builds for an instance (QE_FLAG_FROM_PEER). The first
// of the before-receive plug-in call and receive processing takes the options off and the mark
// with them, so they are gone before any plug-in runs, and an option a plug-in sets later stays:
// a message routed again (a ROUTE connector's queue) carries no mark any more. Runs on the
// receiving thread; the QE belongs to it.
#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/receive/receive.h"
#include "message/option/qeops.h"
#include "message/ozm.h"

namespace {

constexpr int kPeerForbidden[] = {OZM_KEY_HTTP_HEADERS};

}  // namespace

void connector_drop_peer_options(connectorchild_t *cc, QE *qe) {
  if (qe == nullptr || (qe->flags & QE_FLAG_FROM_PEER) == 0) return;
  qe->flags &= ~QE_FLAG_FROM_PEER;
  for (int key : kPeerForbidden) {
    if (qe_option_get(qe, key) == nullptr) continue;
    qe_option_delete(qe, key);
    cc_log(cc, XLOG_DEBUG, "%s: %s option %d of message %s set by the peer dropped\n",
           "connector_drop_peer_options", cc != nullptr && cc->nameno != nullptr ? cc->nameno : "",
           key, qe_id_s(qe));
  }
}
