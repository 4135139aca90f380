// One session of an instance of the two-thread model, both directions: the instance thread
// writes (connects, sends, replies, keep-alives, disconnects) while the reader thread reads. The
// protocols with loops of their own are dispatched from here.
//
// The loop never sleeps itself: sending and connecting wait on the instance's condition when
// there is nothing to do. The reader hands its failures over (flag CC_FLAG_FAILED); they are
// processed here, on the writer. A session that ends while bound as a client logs out first. The
// instance's states and flags are read through the context's snapshot (ct_update) and changed
// under the instance's threadlock.
#include "base/thread/deadline.h"
#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/receive/receive.h"
#include "connector/receive/seams.h"
#include "connector/send/send.h"
#include "connector/session/session.h"
#include "mms/mms.h"
#include "plugin/plugintype.h"
#include "protocol/drivers.h"
#include "protocol/modem.h"
#include "services/cmr.h"
#include "services/proxy.h"
#include "web/http.h"

namespace {

constexpr int kTypeIncoming = 1;
constexpr int kConnTypeModem = 2;

// The protocols that run a loop of their own; false for the SMS protocols.
bool serve_own_loop(connectorthread_t *ct) {
  switch (ct->cc->connector->protocol) {
    case PROTOCOL_HTTP: http_serve(ct); return true;
    case PROTOCOL_SMTP: smtp_serve(ct); return true;
    case PROTOCOL_GSM: gsm_serve(ct); return true;
    case PROTOCOL_EBE: ebe_serve(ct); return true;
    case PROTOCOL_MM1:
    case PROTOCOL_EAIF:
    case PROTOCOL_MM7:
    case PROTOCOL_PAP:
    case PROTOCOL_CMG: mms_serve(ct); return true;
    case PROTOCOL_DLL: dll_serve(ct); return true;
    case PROTOCOL_ROUTE: router_serve(ct->cc); return true;
    default: return false;
  }
}

// DELAYFIRSTMESSAGE: sending is held for the whole connector after the instance's last operation.
void delay_first_message(connectorchild_t *cc) {
  connector_t *c = cc->connector;
  if (c->delayfirstmessage <= 0) return;
  struct timeval until = {cc_lastop(cc) + c->delayfirstmessage, 0};
  connector_raise_hold(c, &until);
}

bool has_proxies(const connector_t *c) {
  return c->proxies != nullptr && pbuf_size(&c->proxies->entries) > 0;
}

time_t reader_alive_at(connectorchild_t *cc) {
  mutex_lock(&cc->threadlock);
  time_t at = cc->reader_alive_at;
  mutex_unlock(&cc->threadlock);
  return at;
}

// What one pass decided.
enum pass_t { PASS_NEXT, PASS_LEAVE };

pass_t serve_pass(connectorthread_t *ct, time_t *last_stats) {
  static const char fn[] = "connector_sms_serve";
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  ct_update(ct);
  if (ct->cc_flags & CC_FLAG_ABORT) return PASS_LEAVE;
  if (ct_is_terminating(ct)) {
    // A bound outgoing session says goodbye before its link closes: the logout is written now
    // (past the window); the reader reads on a little while for its answer.
    (void)connector_logout_outgoing(ct);
    return PASS_LEAVE;
  }
  const time_t now = ct->now.monotonic.tv_sec;
  if (time_t alive = reader_alive_at(cc); alive != 0)
    cc_log(cc, XLOG_DEBUG2, "%s: %s reader alive %ld seconds ago, abortrequested=%d\n", fn,
           cc->nameno, (long)(now - alive), (ct->cc_flags & CC_FLAG_ABORT) != 0);
  if (connector_reader_has_failed(ct)) return PASS_NEXT;
  if (now != *last_stats) {
    *last_stats = now;
    qstats_check(c->qstats, now);
    qstats_check(cc->qstats, now);
  }
  ct_checkrefresh(ct, 0);
  connector_start_reader(ct);
  const int idle = !connector_state_bound_or_connected(ct->state);
  if (ct_early_exit(ct, idle)) return PASS_LEAVE;
  if (idle && ct->reader_state != ZRTTHREADSTATE_DEAD) return PASS_LEAVE;
  int dobreak = 0;
  if (connector_disconnect_if_needed(ct, &dobreak)) return dobreak ? PASS_LEAVE : PASS_NEXT;
  if (connector_handle_expired(ct) || connector_maxfailsleep(ct) || connector_check_max_ops(ct))
    return PASS_NEXT;
  if (connector_connect_if_needed(ct, idle, &dobreak)) return dobreak ? PASS_LEAVE : PASS_NEXT;
  connector_send_replies(ct);
  int docontinue = 0;
  connector_queue_message(ct, &docontinue);
  if (docontinue) return PASS_NEXT;
  int close_after = 0;
  connector_send_all_messages(ct, &close_after);
  if (close_after) return PASS_LEAVE;
  if (cc_getstate(cc) == ZRTTHREADSTATE_DEAD) {
    cc_log(cc, XLOG_ERROR, "%s: %s thread died\n", fn, cc->nameno);
    return PASS_LEAVE;
  }
  check_pollreceive(ct, 0, nullptr);
  ct_keepalive(ct);
  cc_log(cc, XLOG_DEBUG2,
         "%s: %s after keepalive, readerstate=%d flags=0x%02x proxy state %d flags 0x%02x\n", fn,
         cc->nameno, cc_getreaderstate(cc), cc_getflags(cc), cc_getproxystate(cc),
         cc_getproxyflags(cc));
  return PASS_NEXT;
}

void end_session(connectorthread_t *ct) {
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  cc_log(cc, XLOG_DEBUG, "%s: %s terminating with states %d/%d flags 0x%02x proxy_state %d\n",
         "connector_sms_serve", cc->nameno, cc_getstate(cc), cc_getreaderstate(cc),
         cc_getflags(cc), cc_getproxystate(cc));
  cc_closereader(cc);
  if (c->type == kTypeIncoming && c->conntype == kConnTypeModem)
    modem_disconnect(cc, 1);
  else
    connector_disconnect(cc);
  proxy_disconnect_me(cc);
  cc_clearproxyflag(cc, PROXY_FLAG_PARTNER_GONE | PROXY_FLAG_DISCONNECTING);
  cc_clearflags(cc, CC_FLAG_ABORT);
  cc_setproxystate(cc, PROXY_STATE_FREE);
  connector_clearcurrent(cc, nullptr);
}

}  // namespace

void connector_sms_serve(connectorthread_t *ct) {
  if (ct == nullptr || ct->cc == nullptr || ct->cc->connector == nullptr) return;
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  delay_first_message(cc);
  if (serve_own_loop(ct)) return;
  connector_busy_enter(cc);
  bool partner = true;
  if (c->type == kTypeIncoming && has_proxies(c)) {
    partner = connector_getproxyinstance(cc) != 0;
    if (partner)
      proxy_printslave(cc, "connector_sms_serve", "successfully connected to proxy instance");
  }
  if (partner) {
    time_t last_stats = 0;
    while (serve_pass(ct, &last_stats) == PASS_NEXT) {
    }
  }
  // The answerer stops before the close: a caller that sees the close and comes again finds this
  // instance at the accept, not an answerer about to go.
  connector_busy_leave(cc);
  end_session(ct);
}
