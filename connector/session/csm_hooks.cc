// The default actions of a machine: the framework's own calls (connecting, accepting, logging in
// and out through the driver, reading, sending, keep-alives, the session time-out); proxy
// pairings do nothing until an owner fills them.
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/csm.h"
#include "connector/send/send.h"
#include "connector/session/csm_int.h"
#include "connector/log/notifiertype.h"
#include "connector/queue/queue.h"
#include "connector/receive/seams.h"
#include "connector/session/session.h"
#include "connector/session/sessions.h"

namespace {

// Returns 1 when the connector has no login function. Otherwise a driver result of 0 stays 0 and
// anything else becomes -1, so a driver returning 5 is seen as -1 and can't be mistaken for the
// "no login" case.
int driver_login(connectorthread_t *ct) {
  connector_t *c = ct->cc->connector;
  if (c == nullptr || c->func_login == nullptr) return 1;
  return c->func_login(ct, nullptr) == 0 ? 0 : -1;
}

// The driver's own result is dropped: 0 says only that a logout function was called, -1 that there
// was none to call.
int driver_logout(connectorthread_t *ct) {
  connector_t *c = ct->cc->connector;
  if (c == nullptr || c->func_logout == nullptr) return -1;
  c->func_logout(ct);
  return 0;
}

// func_ct_read_some takes precedence and is called without the deadline, which only
// func_readoperation receives. With neither set the result is -1; -2 is kept for an instance
// without a connector.
int driver_read(connectorthread_t *ct, deadline_t *deadline) {
  connector_t *c = ct->cc->connector;
  if (c == nullptr) return -2;
  if (c->func_ct_read_some != nullptr) return c->func_ct_read_some(ct);
  if (c->func_readoperation != nullptr) return c->func_readoperation(ct, deadline);
  return -1;
}

void disconnect(connectorthread_t *ct) { connector_disconnect(ct->cc); }
void send_replies(connectorthread_t *ct) { connector_send_replies(ct); }
void send_qe(connectorthread_t *ct, QE *qe) { ct_send_qe(ct, qe); }
// The break flag is required by the call but dropped here; the machine gets only the return value.
int send_all(connectorthread_t *ct) {
  int do_break = 0;
  return connector_send_all_messages(ct, &do_break);
}
int ops_expired(connectorthread_t *ct) { return connector_ccops_expired(ct); }
// The machine fetches with its lock released: the selection takes the instance's condition.
QE *fetch(connectorthread_t *ct) { return ct_getqeorwait(ct, 0, nullptr); }
void connect_failed(connectorthread_t *ct, QE *qe) {
  connector_retry_or_terminate(ct->cc, qe, OZM_SMSCOP_SEND, CONNECTOR_EVENT_CONNECT, 0, 1,
                               nullptr);
}
void fail(connectorthread_t *ct, QE *qe) {
  connector_update_and_fail(ct->cc, qe, 0, CONNECTOR_EVENT_SEND, 0, -2);
}
// Unlike the other actions this one gets the owner pointer given to csm_set_hooks, not the thread,
// because csm_free calls it with no thread at hand. That owner must therefore be the
// connectorchild_t.
void putback(void *owner, QE *qe) { retryornotbusy(qe, static_cast<connectorchild_t *>(owner)); }
void add_session(connectorthread_t *ct) { cc_add_session(ct->cc); }
void remove_session(connectorthread_t *ct) { cc_remove_session(ct->cc); }
void no_proxy_event(connectorthread_t *, int) {}
void no_proxy_logout(connectorthread_t *) {}
int no_proxy(connectorthread_t *) { return -1; }
// Observers are told only when cc_setstate2 sets the flag, whereas the notify action below reports
// the current state unconditionally.
void setstate(connectorthread_t *ct, thread_state_t state) {
  int notify = 0;
  cc_setstate2(ct->cc, state, &notify);
  if (notify) notify_state_change(ct->cc, state);
}
void notify(connectorthread_t *ct) { notify_state_change(ct->cc, cc_getstate(ct->cc)); }

// Each entry that csm_hooks_merge copies has a value here, so a filled table has no null among
// them. A new hook needs a line in both places.
const csm_hooks_t defaults = {
    .connect = ct_csm_connect,
    .accept = ct_csm_accept,
    .login = driver_login,
    .logout = driver_logout,
    .read = driver_read,
    .disconnect = disconnect,
    .send_replies = send_replies,
    .send_qe = send_qe,
    .send_all = send_all,
    .ops_expired = ops_expired,
    .keepalive = ct_keepalive,
    .timedout = connector_timedout,
    .fetch = fetch,
    .connect_failed = connect_failed,
    .fail = fail,
    .putback = putback,
    .add_session = add_session,
    .remove_session = remove_session,
    .proxy_event = no_proxy_event,
    .proxy_logout = no_proxy_logout,
    .proxy_find = no_proxy,
    .setstate = setstate,
    .notify = notify,
};

}  // namespace

const csm_hooks_t *csm_hooks_default(void) { return &defaults; }

// The merge runs over a copy of the defaults, so the owner's non-null entries win; merging the
// defaults into *hooks would overwrite them. Filling twice changes nothing more.
void csm_hooks_fill(csm_hooks_t *hooks) {
  csm_hooks_t merged = defaults;
  csm_hooks_merge(&merged, hooks);
  *hooks = merged;
}
