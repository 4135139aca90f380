// The bodies of instance threads and their outer loops: an incoming instance takes turns with
// the other instances of its connector at the listening sockets and serves what it accepted; an
// outgoing one connects, serves and disconnects; an instance with the connection state machine
// runs the machine's passes instead. The thread retires its own instance when it ends.
//
// The thread context belongs to the thread. The instance is left only through
// connector_childretire, the last touch of the instance by its thread. Before it the instance is
// flagged to terminate and its route workers are waited for, so that none outlives it.
#include "base/thread/deadline.h"
#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/csm.h"
#include "connector/log/notifiertype.h"
#include "connector/receive/receive.h"
#include "connector/session/session.h"
#include "protocol/modem.h"
#include "services/cmr.h"

namespace {

constexpr int kConnTypeModem = 2;
constexpr unsigned kOutgoingStartPauseMs = 1000;

time_t monotonic_now() { return get_timing_secs(nullptr); }

void run_machine(csm_t *csm, connectorthread_t *ct) {
  while (csm_run(csm, ct) != 0) {
  }
}

void log_exit(connectorchild_t *cc) {
  int proxyflags = 0;
  if (cc->proxyinfo != nullptr) {
    mutex_lock(&cc->proxyinfo->lock);
    proxyflags = cc->proxyinfo->flags;
    mutex_unlock(&cc->proxyinfo->lock);
  }
  mutex_lock(&cc->threadlock);
  int state = cc->threadstate, reader = cc->readerthreadstate, flags = cc->flags;
  int proxystate = cc->proxy_state;
  mutex_unlock(&cc->threadlock);
  xlog(XLOG_DEBUG,
       "%s: exit thread for %s, states %d/%d flags 0x%02x proxy state %d proxy flags 0x%02x\n",
       "connector_work_incoming", cc->nameno, state, reader, flags, proxystate, proxyflags);
}

// The end of an instance thread: the route worker is told to end and waited for, the state
// change shown, the instance retired.
void retire(connectorchild_t *cc) {
  cc_setflags(cc, CC_FLAG_TERMINATE);
  connector_wait_routeworkers(cc);
  if (cc_getstate(cc) != ZRTTHREADSTATE_DEAD && cc->connector != nullptr)
    notify_state_change(cc, ZRTTHREADSTATE_DEAD);
  connector_childretire(cc);
}

}  // namespace

void ct_incoming_loop(connectorthread_t *ct) {
  if (ct == nullptr || ct->cc == nullptr) return;
  connectorchild_t *cc = ct->cc;
  if (cc->csm != nullptr) {
    run_machine(cc->csm, ct);
    return;
  }
  connector_t *c = cc->connector;
  while (!connector_early_exit(cc, cc_isidle(cc))) {
    if (!cc_lock_connector(cc)) {
      mutex_unlock(c->lock);
      break;
    }
    if (connector_check(cc) == 0) mutex_unlock(c->lock);
    time_t now = monotonic_now();
    qstats_check(c->qstats, now);
    qstats_check(cc->qstats, now);
  }
}

void ct_outgoing_loop(connectorthread_t *ct) {
  if (ct == nullptr || ct->cc == nullptr) return;
  connectorchild_t *cc = ct->cc;
  if (cc->csm != nullptr) {
    run_machine(cc->csm, ct);
    return;
  }
  for (;;) {
    ct_update(ct);
    cc_log(cc, XLOG_DEBUG2, "%s: %s state %d readerstate %d\n", "ct_outgoing_loop", cc->nameno,
           ct->state, ct->reader_state);
    cc_set_lastop(cc, ct->now.monotonic.tv_sec);
    if (ct_early_exit(ct, 1)) break;
    connector_sms_serve(ct);
    connector_disconnect(cc);
  }
}

int connector_work_incoming(void *arg, void * /*thread*/) {
  static const char fn[] = "connector_work_incoming";
  connectorchild_t *cc = static_cast<connectorchild_t *>(arg);
  if (cc == nullptr) return 1;
  connector_t *c = cc->connector;
  connectorthread_t *ct = connectorthread_create(cc, 0);
  thread_loglevel = connector_get_loglevels(c, nullptr);
  connector_wait_startlock();
  const bool modem = c != nullptr && c->conntype == kConnTypeModem;
  if (modem) {
    ct->flags = CT_FLAG_READER | CT_FLAG_WRITER;
    cc_set_line(cc);
    if (modem_open(cc) != 0) {
      cc_setflags(cc, CC_FLAG_TERMINATE);
      xlog(XLOG_DEBUG, "%s: %s could not open modem, terminating\n", fn, cc->nameno);
    }
  }
  ct_incoming_loop(ct);
  connector_busy_leave(cc);  // an instance ending in a session stops a running answerer
  if (modem) modem_disconnect(cc, 0);
  connectorthread_free(ct);
  log_exit(cc);
  retire(cc);
  return 1;
}

int connector_work_outgoing(void *arg, void * /*thread*/) {
  static const char fn[] = "connector_work_outgoing";
  connectorchild_t *cc = static_cast<connectorchild_t *>(arg);
  if (cc == nullptr) return 1;
  connectorthread_t ct;
  ct_init(&ct, cc, CT_FLAG_WRITER);
  thread_loglevel = connector_get_loglevels(cc->connector, nullptr);
  connector_wait_startlock();
  xpause(kOutgoingStartPauseMs);
  xlog(XLOG_DEBUG, "%s: %s enter\n", fn, cc->nameno);
  cc->bind_op_sent = -1;
  ct_outgoing_loop(&ct);
  ct_destroy(&ct);
  cc_log(cc, XLOG_DEBUG2, "%s: %s removed\n", fn, cc->nameno);
  retire(cc);
  return 1;
}
