// The incoming side of the two-thread model: the accept lock through which the instances of one
// connector take turns at the listening sockets, one pass of waiting for a connection, the
// hand-over of an accepted connection to its protocol's server, and the per-pass checks that the
// protocol loops of other modules call.
//
// The connector's `lock` is held by the instance waiting at the listening sockets; the accept
// (cc_poll) releases it as soon as a connection is admitted, so the session is served without it.
// Instance flags are changed under the instance's threadlock (cc_setflags, cc_clearflags).
#include "base/thread/deadline.h"
#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/group/group.h"
#include "connector/session/session.h"
#include "mms/mms.h"
#include "protocol/drivers.h"
#include "web/http.h"

namespace {

constexpr unsigned kForcedClosedPauseMs = 1000;
constexpr int kPollBaseMs = 1000;
constexpr int kPollStepMs = 10;

bool removed(const connector_t *c) {
  return (connector_getflags(c, CONNECTOR_FLAGS_WORD1) & CONNECTOR_FLAG2_REMOVED) != 0;
}

bool terminating(connectorchild_t *cc) {
  return (cc_getflags(cc) & CC_FLAG_TERMINATE) != 0 || removed(cc->connector);
}

}  // namespace

int cc_lock_connector(connectorchild_t *cc) {
  if (cc == nullptr || cc->connector == nullptr) return 0;
  connector_t *c = cc->connector;
  cc_setflags(cc, CC_FLAG_WAIT_ACCEPT);
  mutex_lock(c->lock);
  int old = cc_clearflags(cc, CC_FLAG_WAIT_ACCEPT);
  thread_loglevel = connector_get_loglevels(c, nullptr);
  if (old & CC_FLAG_REFRESH_WRITER) connector_checkrefresh(cc, 0);
  return terminating(cc) ? 0 : 1;
}

int connector_check(connectorchild_t *cc) {
  static const char fn[] = "connector_check";
  if (cc == nullptr || cc->connector == nullptr) return 0;
  connector_t *c = cc->connector;
  thread_loglevel = connector_get_loglevels(c, nullptr);
  vbuf_t fds;
  vbuf_init0(&fds);
  fdinfo_print(&c->fd, &fds);
  cc_log(cc, XLOG_DEBUG, "%s: %s enter fd %s, state %d reader state %d flags 0x%02x\n", fn,
         cc->nameno, vbuf_notnull(&fds), cc_getstate(cc), cc_getreaderstate(cc), cc_getflags(cc));
  vbuf_freeptr(&fds);
  if (terminating(cc)) return 0;
  connector_checkrefresh(cc, 0);
  if (connector_getflags(c, CONNECTOR_FLAGS_WORD1) & CONNECTOR_FLAG2_FORCED_CLOSED) {
    cc_log(cc, XLOG_DEBUG2, "%s: %s forced being closed, not listening\n", fn, cc->nameno);
    xpause(kForcedClosedPauseMs);
    return 0;
  }
  int unlocked = 0;
  if (cc_poll(cc, kPollBaseMs + kPollStepMs * cc->instance, &unlocked) == 0) protocol_server(cc);
  return unlocked;
}

void protocol_server(connectorchild_t *cc) {
  if (cc == nullptr || cc->connector == nullptr) return;
  cc_log(cc, XLOG_DEBUG2, "%s: %s enter\n", "protocol_server", cc->nameno);
  connectorthread_t ct;
  ct_init(&ct, cc, 0);
  cc_set_lastop(cc, ct.now.monotonic.tv_sec);
  switch (cc->connector->protocol) {
    case PROTOCOL_OZM:
      ozm_server(&ct);
      connector_disconnect(cc);
      break;
    case PROTOCOL_HTTP:
    case PROTOCOL_MM1:
    case PROTOCOL_EAIF:
    case PROTOCOL_MM7:
    case PROTOCOL_PAP:
    case PROTOCOL_CMG:
      http_server(&ct);
      connector_disconnect(cc);
      break;
    case PROTOCOL_SMTP:
      smtp_server(&ct);
      connector_disconnect(cc);
      break;
    case PROTOCOL_UCP:
    case PROTOCOL_CIMD2:
    case PROTOCOL_SMPP:
    case PROTOCOL_OIS:
      ct.flags |= CT_FLAG_WRITER;
      connector_sms_serve(&ct);  // closes the connection itself
      break;
    default:
      connector_disconnect(cc);
      break;
  }
  ct_update(&ct);
  connector_reader_has_failed(&ct);
  ct_destroy(&ct);
}

int ct_update_for_outgoing(connectorthread_t *ct, int *dobreak, int *docontinue) {
  if (ct == nullptr || ct->cc == nullptr) return 0;
  ct_update(ct);
  if (ct_early_exit(ct, 1)) {
    if (dobreak != nullptr) *dobreak = 1;
    return 1;
  }
  if (connector_checktimeout(ct)) ct_update(ct);
  if (connector_blocked(ct->cc, &ct->now.monotonic)) {
    if (docontinue != nullptr) *docontinue = 1;
    return 1;
  }
  return 0;
}

int ct_update_for_incoming(connectorthread_t *ct, int *dobreak, int *docontinue) {
  if (ct == nullptr || ct->cc == nullptr) return 0;
  ct_update(ct);
  if (ct_is_terminating(ct) || connector_timedout(ct) || (ct->cc_flags & CC_FLAG_LOGOUT)) {
    if (dobreak != nullptr) *dobreak = 1;
    return 1;
  }
  if (connector_blocked(ct->cc, &ct->now.monotonic)) {
    if (docontinue != nullptr) *docontinue = 1;
    return 1;
  }
  return 0;
}
