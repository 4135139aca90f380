// The outbound throttle of a selected entry: the general THROTTLE_OUT rules, then the
// connector's own. A reroute to another connector hands the entry over, one to the connector
// itself passes, one to a connector that does not exist rejects; a reject or drop ends the entry
// (REJECTED, with the rule's text or "throttled") and tells the throttle notifiers; a pass with a
// delay puts the entry back into its list, held for the delay, without saving it again. A joined
// message goes back (or over) as its parts, which are what the queues and the store hold.
#include "base/log.h"
#include "config/ozmstatus.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/queue/queue.h"
#include "connector/queue/select.h"
#include "connector/receive/seams.h"
#include "message/queuetype.h"
#include "policy/throttling.h"

int cc_throttle_out_how(connectorchild_t *cc, QE *qe, const multitime_t *now) {
  static const char kFunc[] = "cc_throttle_out";
  if (cc == nullptr || cc->connector == nullptr || qe == nullptr || now == nullptr)
    return CC_THROTTLE_SEND;
  connector_t *c = cc->connector;
  const time_t secs = now->wall.tv_sec;
  throttling_result_t result;
  throttling_result_init(&result);
  throttling_verdict_t verdict = throttling_check(slice_t{0, nullptr}, qe, 0, secs, &result);
  if (verdict == THROTTLING_PASS)
    verdict = throttling_check_list(c->throttle_out, qe, 0, secs, &result);
  int how = CC_THROTTLE_SEND;
  if (verdict == THROTTLING_REROUTE) {
    connector_t *target = connector_getbyname_vbuf(&result.reroute_to, 0);
    if (target != nullptr && target != c) {
      cc_log(cc, XLOG_DEBUG, "%s: %s qe %s rerouted to %s\n", kFunc, cc->nameno, qe_id_s(qe),
             connector_name(target));
      connector_addqe_parts(target, qe);
      how = CC_THROTTLE_GONE;
    } else if (target == c) {
      verdict = THROTTLING_PASS;
      result.delay = 0;
    } else {
      cc_log(cc, XLOG_DEBUG, "%s: %s qe %s: no connector `%s' to reroute to\n", kFunc, cc->nameno,
             qe_id_s(qe), vbuf_notnull(&result.reroute_to));
      verdict = THROTTLING_REJECT;
    }
  }
  if (verdict == THROTTLING_REJECT || verdict == THROTTLING_DROP) {
    const bool own = vbuf_length(&result.status_info_text) > 0;
    const char *text = own ? vbuf_tostring(&result.status_info_text) : "throttled";
    const int len = own ? static_cast<int>(vbuf_length(&result.status_info_text)) : 9;
    connector_terminateqe2(cc, qe, CONNECTOR_EVENT_SEND, 0, OZM_STATUS_REJECTED, 0, text);
    notify_throttle(cc, len, text);
    how = CC_THROTTLE_GONE;
  } else if (verdict == THROTTLING_PASS && result.delay > 0) {
    cc_log(cc, XLOG_DEBUG, "%s: %s qe %s held for %d seconds\n", kFunc, cc->nameno, qe_id_s(qe),
           result.delay);
    pbuf_t parts;
    pbuf_init(&parts, 4, 4, PBUF_NOFREE);
    if (connector_split_joined(qe, &parts) == 0) pbuf_append(&parts, qe);
    for (int i = 0; i < pbuf_size(&parts); i++) {
      QE *one = static_cast<QE *>(pbuf_getat(&parts, i));
      one->holduntil.tv_sec = now->wall.tv_sec + result.delay;
      one->holduntil.tv_usec = now->wall.tv_usec;
      connector_add_to_list(cc, one, nullptr, 0, 0);
    }
    pbuf_destroy(&parts);
    how = CC_THROTTLE_HELD;
  }
  throttling_result_cleanup(&result);
  return how;
}

int cc_throttle_out(connectorchild_t *cc, QE *qe, const multitime_t *now) {
  return cc_throttle_out_how(cc, qe, now) != CC_THROTTLE_SEND;
}
