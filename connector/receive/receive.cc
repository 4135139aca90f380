// Receive processing: the one step every driver ends a received message with. In this order:
// proxy check, the options a peer may not set (unless the before-receive plug-in call took them
// off already), message type (throttling, DLR decision and DLR store capacity), empty user data
// header, PARSEMESSAGE and AUTOWAPPUSH_IN, flood control, receive statistics, forced ports,
// expiry on arrival, routing with the queue hand-off, charging.
//
// So a throttled message never reserves a DLR, the DLR capacity check comes before any parsing, a
// flooded message is not counted, one expired on arrival is, and only a queued message is charged
// (one refused gives back what its credit check reserved).
// The QE is consumed on every path; every refusal frees it with its stored copy. The steps before
// routing are shared with the completion form (receive/receive_async.cc).
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "base/thread/deadline.h"
#include "base/log.h"
#include "config/confname.h"
#include "config/dynconf3.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/receive/receive_int.h"
#include "connector/receive/msgbody.h"
#include "connector/receive/receive.h"
#include "connector/receive/route.h"
#include "message/option/qeops.h"
#include "policy/access.h"
#include "policy/throttling.h"
#include "services/cmr.h"
#include "services/dlr.h"
#include "services/proxy.h"

namespace {

constexpr int kCodePartnerGone = 10;
constexpr int kCodeRefused = 17;
constexpr int kCodeExpired = 19;

constexpr int kEventOk = 0x1;
constexpr int kEventDlr = 0x4;

const char *name_of(const connectorchild_t *cc) {
  return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "unknown";
}

int refuse(QE *qe, int code) {
  qe_free(qe);
  return code;
}

// The message-type step: false when the message is gone (*ret holds the code).
bool message_type_step(connectorchild_t *cc, QE *qe, int msgtype, vbuf_t *status_info_text,
                       int *ret) {
  switch (msgtype) {
    case OZM_MSGTYPE_DLR:
    case OZM_MSGTYPE_QUERY:
    case OZM_MSGTYPE_DELETE:
    case OZM_MSGTYPE_DELETE_RESP:
    case OZM_MSGTYPE_LOGIN:
      qe_option_delete(qe, OZM_KEY_DLR);
      qe_option_delete(qe, OZM_KEY_THROTTLING_ROUTE);
      qe->wants_dlr = 0;
      return true;
    case OZM_MSGTYPE_MODIFY:
      qe_option_delete(qe, OZM_KEY_THROTTLING_ROUTE);
      qe->wants_dlr = 0;
      return true;
    default: break;
  }
  throttling_result_t result;
  throttling_result_init(&result);
  *ret = 0;
  if (cc_handled_by_throttling(cc, qe, &result, ret)) {
    // Throttling has freed the message: refused (17) or swallowed (0).
    if (status_info_text != nullptr) {
      vbuf_init(status_info_text);
      vbuf_appendbuf(status_info_text, &result.status_info_text);
    }
    throttling_result_cleanup(&result);
    return false;
  }
  // Only a real reroute target routes the message: an empty or sender-set value never does.
  if (vbuf_length(&result.reroute_to) > 0)
    qe_option_replace_vbuf(qe, OZM_KEY_THROTTLING_ROUTE, &result.reroute_to);
  else
    qe_option_delete(qe, OZM_KEY_THROTTLING_ROUTE);
  throttling_result_cleanup(&result);
  qe->wants_dlr = connector_should_create_dlr(cc, qe);
  if (qe->wants_dlr != 0 && !dlr_allow_new()) {
    cc_log(cc, XLOG_INFO, "%s: %s delivery-report store full, message %s refused\n",
           "connector_handle_received", name_of(cc), qe_id_s(qe));
    *ret = refuse(qe, kCodeRefused);
    return false;
  }
  return true;
}

}  // namespace

int connector_receive_front(connectorchild_t *cc, QE *qe, qeid_t *id, vbuf_t *status_info_text,
                            int *msgtypep) {
  static const char *const fn = "connector_handle_received";
  cc_log(cc, XLOG_DEBUG, "%s: %s enter, message %s\n", fn, name_of(cc), qe_id_s(qe));
  if (id != nullptr) {
    id->i = 0;
    snprintf(id->s, sizeof id->s, "%s", qe_id_s(qe));
  }
  if (cc != nullptr &&
      (cc_getproxyflags(cc) & (PROXY_FLAG_PARTNER_GONE | PROXY_FLAG_DISCONNECTING)) != 0)
    return refuse(qe, kCodePartnerGone);
  // A driver that runs no before-receive plug-ins hands the peer's options on to here.
  connector_drop_peer_options(cc, qe);

  const int msgtype = qe_option_getint(qe, OZM_KEY_MSGTYPE, OZM_MSGTYPE_NORMAL);
  *msgtypep = msgtype;
  int ret = 0;
  if (!message_type_step(cc, qe, msgtype, status_info_text, &ret)) return ret;

  if (qe->udh == nullptr) qe->udh = udh_create(1);

  connector_parse_message(cc, qe);
  connector_autowap(cc, qe);

  connector_t *connector = cc != nullptr ? cc->connector : nullptr;
  if (connector != nullptr) {
    time_t now = get_timing_secs(nullptr);
    ret = flood_isok(cc, qe, now);
    if (ret != 0) return refuse(qe, ret);  // 8: a flood repeat, not counted
    qstats_inc(cc->qstats, now);
    qstats_inc(connector->qstats, now);
    if (connector->destport_in > 0) qe_option_replaceint(qe, OZM_KEY_DESTPORT, connector->destport_in);
    if (connector->sourceport_in > 0)
      qe_option_replaceint(qe, OZM_KEY_SOURCEPORT, connector->sourceport_in);
  }

  if (dynconf3_get_long_value(nullptr, CONF_NOEXPIRE, 0) == 0 &&
      (cc == nullptr || cc_getproxystate(cc) == PROXY_STATE_FREE)) {
    int vp = qe_option_getint(qe, OZM_KEY_VP, INT_MIN);
    if (vp != INT_MIN && vp <= 0) {
      cc_log(cc, XLOG_INFO, "%s: %s message %s expired on arrival (vp %d)\n", fn, name_of(cc),
             qe_id_s(qe), vp);
      return refuse(qe, kCodeExpired);
    }
  }
  return CONNECTOR_RECEIVE_GO_ON;
}

int connector_receive_events(int msgtype) {
  return kEventOk | (msgtype == OZM_MSGTYPE_DLR ? kEventDlr : 0);
}

void connector_receive_charge(connectorchild_t *cc, int msgtype) {
  if (msgtype != OZM_MSGTYPE_HLR_LOOKUP)
    access_charge(cc);
  else
    access_charge_giveback(cc);  // a lookup pays in creditslookup when it ends
}

int connector_handle_received(connectorchild_t *cc, QE *qe, qeid_t *id, vbuf_t *status_info_text) {
  if (qe == nullptr) return 0;
  int msgtype = OZM_MSGTYPE_NORMAL;
  int ret = connector_receive_front(cc, qe, id, status_info_text, &msgtype);
  if (ret != CONNECTOR_RECEIVE_GO_ON) {
    access_charge_giveback(cc);  // not charged: what its credit check reserved goes back
    return ret;
  }

  // The id is the QE's own until the hand-off says where it was stored; a message left for the
  // route workers keeps it, so the sender can still match its receipts.
  qeid_t routed;
  routed.i = qe_id_i(qe);
  snprintf(routed.s, sizeof routed.s, "%s", qe_id_s(qe));
  const qeid_t own = routed;
  routed.i = 0;
  routed.s[0] = 0;
  ret = connector_doroute(cc, qe, connector_receive_events(msgtype), &routed);
  if (ret != 0) {
    access_charge_giveback(cc);
    return ret;
  }
  if (id != nullptr) *id = (routed.i != 0 || routed.s[0] != 0) ? routed : own;

  connector_receive_charge(cc, msgtype);
  return 0;
}
