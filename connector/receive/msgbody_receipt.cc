// Two decisions about an instance taken on the message road: whether incoming throttling takes a
// received message, and the pause of an instance (and hold of its connector) after failures.
//
// The pause writes the instance's maxfailedtime on the instance's own thread and the connector's
// holduntil under its reroutelock.
#include "base/thread/deadline.h"
#include "base/log.h"
#include "base/mutex.h"
#include "connector/connector.h"
#include "connector/receive/msgbody.h"
#include "connector/receive/seams.h"
#include "connector/session/session.h"
#include "message/option/qeops.h"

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

// The pause is whole seconds from now, not from the start of the current second: the instance
// waits until the second after the exact end (maxfailedtime is compared with whole monotonic
// seconds) and the connector's hold ends at the exact time, raised only.
void connector_pause(connectorchild_t *cc, int seconds) {
  if (cc == nullptr) return;
  struct timeval until;
  get_timing_tv(&until);
  until.tv_sec += seconds;
  cc->maxfailedtime = until.tv_sec + (until.tv_usec > 0 ? 1 : 0);
  if (cc->connector != nullptr) connector_raise_hold(cc->connector, &until);
}
