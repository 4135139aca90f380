// Two decisions about an instance taken on the message road: whether incoming throttling takes a
// received message, and the pause of an instance (and hold of its connector) after failures.
//
// The pause writes the instance's maxfailedtime on the instance's own thread and the connector's
// holduntil under its reroutelock.
#include "base/deadline.h"
#include "base/log.h"
#include "base/mutex.h"
#include "connector/connector.h"
#include "connector/msgbody.h"
#include "connector/seams.h"
#include "message/qeops.h"

bool cc_handled_by_throttling(connectorchild_t *cc, QE *qe, throttling_result_t *result,
                              int *ret) {
  throttling_verdict_t verdict = cc_throttle_in(cc, qe, result);
  if (verdict != THROTTLING_REJECT && verdict != THROTTLING_DROP) return false;
  const vbuf_t *text = result != nullptr ? &result->status_info_text : nullptr;
  notify_throttle(cc, (int)vbuf_length(text), vbuf_notnull(text));
  if (verdict == THROTTLING_REJECT && ret != nullptr) *ret = 17;
  qe_free(qe);
  return true;
}

void connector_pause(connectorchild_t *cc, int seconds) {
  if (cc == nullptr) return;
  time_t until = get_timing_secs(nullptr) + seconds;
  cc->maxfailedtime = until;
  connector_t *connector = cc->connector;
  if (connector == nullptr) return;
  mutex_lock(connector->reroutelock);
  if (connector->holduntil.tv_sec < until) {
    connector->holduntil.tv_sec = until;
    connector->holduntil.tv_usec = 0;
  }
  mutex_unlock(connector->reroutelock);
}
