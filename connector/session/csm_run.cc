// One pass of the instance thread: decide under the machine's lock what the state asks for, wait
// when nothing is to be done, then run the decided actions with the lock released (events posted
// meanwhile are seen by the next pass). The instance state the machine wants shown is set after
// the lock is released, so no instance lock is taken under the machine's. The thread context's
// read state (buffered bytes, the driver's partial frame) belongs to one connection: it is reset
// when a connection is accepted and when one is torn down (an outgoing connect resets it too).
#include <string.h>

#include "base/log.h"
#include "base/thread/deadline.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/csm.h"
#include "connector/group/group.h"
#include "connector/session/csm_int.h"
#include "connector/session/session.h"
#include "message/queuetype.h"

namespace {

// What a pass decided to do after releasing the lock.
struct actions_t {
  bool sleep = false, loop = false;
  bool fetch = false, connect = false, accept = false, login = false;
  csm_state_t login_ok = CSM_STATE_IDLE;
  bool set_closing = false, add_session = false, keepalive = false;
  bool send_replies = false, expired = false, send_all = false, logout = false;
  bool proxy_logout = false, disconnect = false, uncount = false, proxy_find = false;
  bool stop_reading = false, notify = false;
  int proxy_event = CSM_EVENT_NONE;
  QE *send = nullptr;        // the entry to send
  QE *fail = nullptr;        // lost with the connection
  QE *retry = nullptr;       // its connection could not be made
  QE *putback = nullptr;     // never sent: back to its queue untouched
};

bool on_hold(const connectorthread_t *ct) {
  connector_t *c = ct->cc->connector;
  if (c == nullptr) return false;
  mutex_lock(c->reroutelock);
  const bool held = timercmp(&c->holduntil, &ct->now.monotonic, >);
  mutex_unlock(c->reroutelock);
  return held;
}

bool incoming(const connectorthread_t *ct) {
  return ct->cc->connector != nullptr && ct->cc->connector->type == 1;
}

// The wait of a pass with nothing to do: at most a second, less when the context's next moment
// is due sooner. REQUIRES the lock.
void wait_locked(csm_t *csm, connectorthread_t *ct) {
  int ms = 1000;
  struct timeval d;
  tv_diff(&ct->now.monotonic, &ct->next, &d);
  const long dist = d.tv_sec * 1000 + d.tv_usec / 1000;
  if (d.tv_sec >= 0 && d.tv_usec >= 0 && dist < 1000) ms = (int)dist + 1;
  cc_log(ct->cc, XLOG_DEBUG2, "%s: %s wait for at most %d ms\n", "csm_wait", ct->cc->nameno, ms);
  zrtcond_wait(csm->cond, ms);
}

// Steps 3 to 7 of a pass; false when the pass skips straight to showing the state.
void decide_locked(csm_t *csm, connectorthread_t *ct, csm_state_t s, int instances, actions_t *a) {
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  const time_t now = ct->now.monotonic.tv_sec;
  int &flags = csm->flags;
  auto to = [&](csm_state_t st) { csm->state = st; };

  // A closing link whose logout went unanswered is dropped once its second is reached, in this
  // same pass, so that it goes within the five seconds it was given.
  if (csm->disconnect_after != 0 && now >= csm->disconnect_after) {
    to(CSM_STATE_DISCONNECTED);
    s = CSM_STATE_DISCONNECTED;
  }
  if (c != nullptr && cc->instance >= instances) flags |= CSM_FLAG_TERMINATE;

  if (flags & CSM_FLAG_TERMINATE) {
    switch (s) {
      case CSM_STATE_IDLE:
      case CSM_STATE_LISTENING:
      case CSM_STATE_ERROR:
      case CSM_STATE_CONNECTING:
        // A message taken for the connection was never sent: back to its queue first.
        a->putback = csm->qe;
        csm->qe = nullptr;
        to(CSM_STATE_TERMINATED);
        return;
      case CSM_STATE_CONNECTED_OUT:
      case CSM_STATE_BIND_OUT:
      case CSM_STATE_BIND_SENT:
      case CSM_STATE_CONNECTED_IN: to(CSM_STATE_DISCONNECTED); return;
      case CSM_STATE_ACTIVE:
      case CSM_STATE_WINDOW_FULL: to(CSM_STATE_CLOSING_OUT); return;
      default: break;
    }
  }
  if ((flags & CSM_FLAG_UNBIND) &&
      (s == CSM_STATE_CONNECTING || s == CSM_STATE_CONNECTED_IN || s == CSM_STATE_ACTIVE ||
       s == CSM_STATE_SEND_PDUS)) {
    // The loop stays on: the logout response is read through it, and wakes must still reach it.
    flags &= ~CSM_FLAG_UNBIND;
    to(CSM_STATE_CLOSING_OUT);
    a->set_closing = true;
    s = CSM_STATE_CLOSING_OUT;
  }
  if ((flags & CSM_FLAG_RUN_EVENT_LOOP) && csm->read_event == nullptr &&
      csm_start_reading_locked(csm, ct) != 0) {
    to(CSM_STATE_STOP_PROXY);
    flags &= ~CSM_FLAG_RUN_EVENT_LOOP;
  }
  a->loop = (flags & CSM_FLAG_RUN_EVENT_LOOP) != 0;
  const bool held = on_hold(ct);
  const bool pairing = ct->proxy_state != 0;
  auto gone = [&](int bits, csm_state_t st) {
    if (!(flags & bits)) return false;
    flags &= ~bits;
    to(st);
    a->loop = false;
    return true;
  };

  switch (s) {
    case CSM_STATE_IDLE:
      a->loop = false;
      flags &= CSM_FLAG_TERMINATE;
      if ((ct->connector_flags[1] & CONNECTOR_FLAG2_FORCED_CLOSED) || held) {
        a->sleep = true;
      } else if (incoming(ct)) {
        to(CSM_STATE_LISTENING);
      } else if (c != nullptr && cc->instance < c->persistent_instances &&
                 (ct->connector_flags[0] & CONNECTOR_FLAG_STATIC)) {
        to(CSM_STATE_CONNECTING);
      } else {
        // An event posted while the lock is released would find nobody waiting: then the pass
        // does not sleep, and the next one fetches again.
        const unsigned posted = csm->nposted;
        zrtcond_unlock(csm->cond);
        QE *qe = csm->hooks.fetch(ct);
        zrtcond_lock(csm->cond);
        cc_log(cc, XLOG_DEBUG2, "%s: %s idle/locked, qe `%s' csm->qe `%s'\n", "csm_run",
               cc->nameno, qe != nullptr ? qe_id_s(qe) : "",
               csm->qe != nullptr ? qe_id_s(csm->qe) : "");
        if (qe == nullptr) {
          a->sleep = csm->nposted == posted;
        } else {
          if (csm->qe != nullptr) a->putback = csm->qe;
          csm->qe = qe;
          to(CSM_STATE_CONNECTING);
        }
      }
      break;
    case CSM_STATE_LISTENING: a->accept = true; break;
    case CSM_STATE_FAILED:
      a->retry = csm->qe;
      csm->qe = nullptr;
      to(CSM_STATE_IDLE);
      break;
    case CSM_STATE_ERROR:
      if (now < cc->maxfailedtime) {
        tv_assign2(&ct->next, cc->maxfailedtime, 0);
        a->sleep = true;
      } else {
        to(CSM_STATE_IDLE);
        csm->threadstate = ZRTTHREADSTATE_IDLE;
        a->notify = true;
      }
      break;
    case CSM_STATE_CONNECTING: a->connect = true; break;
    case CSM_STATE_CONNECTED_OUT:
      flags |= CSM_FLAG_RUN_EVENT_LOOP;
      if (pairing) {
        flags |= CSM_FLAG_PROXY;
        to(CSM_STATE_PROXY_BEFORE_BIND);
      } else {
        to(CSM_STATE_BIND_OUT);
      }
      csm->threadstate = ZRTTHREADSTATE_CONNECTED;
      a->notify = true;
      break;
    case CSM_STATE_BIND_OUT:
      a->login = true;
      a->login_ok = CSM_STATE_BIND_SENT;
      a->loop = false;
      break;
    case CSM_STATE_BIND_SENT: a->expired = true; break;
    case CSM_STATE_SET_BOUND:
      to(CSM_STATE_ACTIVE);
      csm->threadstate = ZRTTHREADSTATE_BOUND;
      a->notify = true;
      a->loop = false;
      break;
    case CSM_STATE_CONNECTED_IN:
      if (gone(CSM_FLAG_ALL_PROXIES_GONE, CSM_STATE_DISCONNECTED)) break;
      // Not bound yet: the first-request deadline and IDLETIMEOUT end a client that stays silent.
      if (!pairing && csm->hooks.timedout(ct)) {
        to(CSM_STATE_DISCONNECTED);
        a->loop = false;
      }
      break;
    case CSM_STATE_BOUND:
      if (flags & CSM_FLAG_ADD_SESSION) {
        flags = (flags & ~CSM_FLAG_ADD_SESSION) | CSM_FLAG_SESSION_OK;
        a->add_session = true;
      }
      if (flags & CSM_FLAG_BIND_RESPONSE_SENT) {
        flags &= ~CSM_FLAG_BIND_RESPONSE_SENT;
        to(flags & CSM_FLAG_PROXY ? CSM_STATE_BOUND_SEND_REPLY : CSM_STATE_SET_BOUND);
      }
      a->loop = false;
      break;
    case CSM_STATE_BOUND_SEND_REPLY:
      to(CSM_STATE_SET_BOUND);
      a->send_replies = true;
      a->loop = false;
      break;
    case CSM_STATE_ACTIVE: {
      if (gone(CSM_FLAG_ALL_PROXIES_GONE, CSM_STATE_CLOSING_OUT)) break;
      if (flags & CSM_FLAG_MORE_TO_SEND) {
        // Data queued before the session got here: the next pass sends it.
        to(CSM_STATE_SEND_PDUS);
        a->loop = false;
        break;
      }
      if (!incoming(ct)) {
        a->keepalive = true;
        if (!pairing && csm->hooks.timedout(ct)) {
          to(CSM_STATE_CLOSING_OUT);
          a->loop = false;
          break;
        }
      } else if (!pairing && ct->opssent == 0 && ct->pending_messages == 0 &&
                 ct->pending_replies == 0 && csm->hooks.timedout(ct)) {
        // An idle client session ends at IDLETIMEOUT; the close is the answer, no unbind is sent.
        to(CSM_STATE_DISCONNECTED);
        a->loop = false;
        break;
      }
      if (ct->cc_flags & CC_FLAG_LOGOUT) {
        to(CSM_STATE_CLOSING_OUT);
        a->loop = false;
        break;
      }
      const bool cannot_send = incoming(ct) ? ct->bindtype == BINDTYPE_TX
                                            : ct->bindtype == BINDTYPE_RX;
      if (!pairing && cannot_send) break;
      a->send = csm->qe;
      csm->qe = nullptr;
      a->fetch = a->send == nullptr;
      a->send_all = a->expired = true;
      a->send_replies = (flags & CSM_FLAG_PROXY) != 0;
      a->loop = a->loop && a->send == nullptr;
      break;
    }
    case CSM_STATE_SEND_PDUS:
      if (flags & CSM_FLAG_MORE_TO_SEND) {
        // Queued after this pass counted the lists (the counts may say 0): both are written.
        flags &= ~CSM_FLAG_MORE_TO_SEND;
        a->send_all = a->send_replies = a->expired = true;
        a->loop = false;
      } else if (ct->pending_messages > 0 || ct->pending_replies > 0) {
        a->send_all = ct->pending_messages > 0;
        a->send_replies = ct->pending_replies > 0;
        a->expired = true;
        a->loop = false;
      } else {
        // An entry put in while the PDUs went out woke nobody (no fetch in this state, and the
        // instance is no longer parked): the ACTIVE pass that follows at once looks for it.
        to(CSM_STATE_ACTIVE);
        a->expired = true;
        a->loop = false;
      }
      break;
    case CSM_STATE_WINDOW_FULL: a->expired = true; break;
    case CSM_STATE_CLOSING_OUT:
      if (ct->cc_flags & CC_FLAG_LOGOUT) {
        to(CSM_STATE_DISCONNECTED);
      } else {
        csm->disconnect_after = now + 5;
        a->logout = true;
      }
      a->send_replies = true;
      a->proxy_event = CSM_EVENT_UNBIND;
      a->loop = false;
      break;
    case CSM_STATE_UNBIND_SENT: break;
    case CSM_STATE_DISCONNECTED:
      csm->disconnect_after = 0;
      flags &= ~(CSM_FLAG_PROXY | CSM_FLAG_RUN_EVENT_LOOP);
      if (flags & CSM_FLAG_SESSION_OK) {
        flags &= ~CSM_FLAG_SESSION_OK;
        a->uncount = true;
      }
      a->stop_reading = true;
      a->fail = csm->qe;
      csm->qe = nullptr;
      a->disconnect = true;
      a->loop = false;
      if (!held) {
        to(CSM_STATE_IDLE);
        csm->threadstate = ZRTTHREADSTATE_IDLE;
        a->notify = a->proxy_logout = true;
      } else if (ct->state == ZRTTHREADSTATE_ERROR) {
        to(CSM_STATE_ERROR);
      } else {
        // Kept until the hold ends; the wait keeps the pass from spinning meanwhile.
        a->sleep = true;
      }
      break;
    case CSM_STATE_GET_PROXY_IN: a->proxy_find = true; break;
    case CSM_STATE_PROXY_SLAVE_BIND:
      to(CSM_STATE_PROXY_SLAVE_BINDING);
      a->proxy_event = CSM_EVENT_BIND;
      a->loop = false;
      break;
    case CSM_STATE_PROXY_SLAVE_BINDING:
      if (!gone(CSM_FLAG_ALL_PROXIES_GONE, CSM_STATE_DISCONNECTED)) a->send_replies = true;
      break;
    case CSM_STATE_PROXY_BEFORE_BIND:
      if (flags & CSM_FLAG_PROXY_CAN_BIND) {
        to(CSM_STATE_PROXY_BIND_OUT);
        a->loop = false;
      }
      break;
    case CSM_STATE_PROXY_BIND_OUT:
      a->login = true;
      a->login_ok = CSM_STATE_PROXY_BIND_SENT;
      break;
    case CSM_STATE_PROXY_BIND_SENT:
      gone(CSM_FLAG_ALL_PROXIES_GONE | CSM_FLAG_UNBIND, CSM_STATE_DISCONNECTED);
      break;
    case CSM_STATE_PROXY_SLAVE_BOUND:
      to(CSM_STATE_SET_BOUND);
      a->proxy_event = CSM_EVENT_SLAVE_IS_BOUND;
      a->loop = false;
      break;
    case CSM_STATE_STOP_PROXY:
      to(CSM_STATE_DISCONNECTED);
      a->send_replies = true;
      a->proxy_event = CSM_EVENT_UNBIND;
      a->loop = false;
      break;
    default: a->loop = false; break;
  }
}

// Counting the instance around the connection step; the message is handed back once on failure.
int connect(csm_t *csm, connectorthread_t *ct) {
  connectorchild_t *cc = ct->cc;
  cc_set_lastop(cc, ct->now.monotonic.tv_sec);
  cc->nopssentsession = 0;
  cc_register_instance(cc);
  if (csm->hooks.connect(csm, ct) == 0) return 0;
  cc_unregister_instance(cc);
  QE *qe = csm_take_qe(csm);
  if (qe != nullptr) csm->hooks.putback(csm->owner, qe);
  return -1;
}

void act(csm_t *csm, connectorthread_t *ct, actions_t *a) {
  const csm_hooks_t &h = csm->hooks;
  connectorchild_t *cc = ct->cc;
  if (a->putback != nullptr) h.putback(csm->owner, a->putback);
  if (a->retry != nullptr) h.connect_failed(ct, a->retry);
  if (a->set_closing) cc_setflags(cc, CC_FLAG_CLOSING);
  if (a->add_session) h.add_session(ct);
  if (a->keepalive) h.keepalive(ct);
  if (a->fetch) a->send = h.fetch(ct);
  if (a->loop && a->send == nullptr) csm_run_loop(csm, ct);
  if (a->connect)
    csm_handle_event(csm, connect(csm, ct) == 0 ? CSM_EVENT_CONNECTED : CSM_EVENT_READ_FATAL,
                     nullptr);
  if (a->accept && h.accept(csm, ct) == 1) {
    ct_reset(ct);  // the new peer's bytes are read from the start of a frame
    zrtcond_lock(csm->cond);
    csm->threadstate = ZRTTHREADSTATE_CONNECTED;
    csm->flags |= CSM_FLAG_RUN_EVENT_LOOP;
    const bool proxied = cc->connector != nullptr && cc->connector->proxies != nullptr;
    if (proxied) csm->flags |= CSM_FLAG_PROXY;
    csm->state = proxied ? CSM_STATE_GET_PROXY_IN : CSM_STATE_CONNECTED_IN;
    zrtcond_unlock(csm->cond);
    // The pass's clock was read before the accept waited: the session starts now.
    cc_set_lastop(cc, get_timing_secs(nullptr));
    connector_busy_enter(cc);
    a->notify = true;
  }
  if (a->login) {
    const int rc = h.login(ct);
    zrtcond_lock(csm->cond);
    csm->state = rc == 0 ? a->login_ok : rc == 1 ? CSM_STATE_SET_BOUND : CSM_STATE_DISCONNECTED;
    zrtcond_unlock(csm->cond);
  }
  if (a->send_replies) h.send_replies(ct);
  if (a->send != nullptr) h.send_qe(ct, a->send);
  if (a->expired && h.ops_expired(ct) > 0) csm_handle_event(csm, CSM_EVENT_READ_FATAL, nullptr);
  if (a->send_all && h.send_all(ct) == -1)
    csm_handle_event(csm, CSM_EVENT_WINDOW_IS_FULL, nullptr);
  if (a->logout)
    csm_handle_event(csm, h.logout(ct) == 0 ? CSM_EVENT_UNBIND_SENT
                                            : CSM_EVENT_GOT_UNBIND_RESPONSE,
                     nullptr);
  if (a->stop_reading) csm_stop_reading(csm, ct);
  if (a->fail != nullptr) h.fail(ct, a->fail);
  if (a->proxy_logout) h.proxy_logout(ct);
  if (a->disconnect) {
    if (a->uncount) h.remove_session(ct);
    // The answerer stops before the close: a caller that sees the close and comes again finds
    // this instance at the accept, not an answerer about to go.
    if (incoming(ct)) connector_busy_leave(cc);
    h.disconnect(ct);
    // Nothing read on this connection reaches the next one: a PDU cut short by the close, or a
    // header that closed it, goes with it.
    ct_reset(ct);
    cc_clearflags(cc, CC_FLAG_CLOSING);
  }
  if (a->proxy_find) {
    if (h.proxy_find(ct) == 0) {
      csm_handle_event(csm, CSM_EVENT_CONNECTED, nullptr);
      h.proxy_event(ct, CSM_EVENT_OK_TO_CONNECT);
    } else {
      csm_handle_event(csm, CSM_EVENT_READ_FATAL, nullptr);
    }
  }
  if (a->proxy_event != CSM_EVENT_NONE) h.proxy_event(ct, a->proxy_event);
  if (a->notify) h.notify(ct);
}

}  // namespace

int csm_run(csm_t *csm, connectorthread_t *ct) {
  if (csm == nullptr || ct == nullptr || ct->cc == nullptr) return 0;
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  if (csm->owner == nullptr) csm->owner = cc;
  csm_hooks_fill(&csm->hooks);

  ct->flags = CT_FLAG_READER | CT_FLAG_WRITER;
  connector_checkrefresh(cc, 0);
  if (c != nullptr) {
    ct->connector_flags[0] = __atomic_load_n(&c->flags, __ATOMIC_ACQUIRE);
    ct->connector_flags[1] = __atomic_load_n(&c->flags2, __ATOMIC_ACQUIRE);
    ct->connector_flags[2] = __atomic_load_n(&c->flags3, __ATOMIC_ACQUIRE);
  }
  const csm_state_t s = (csm_state_t)csm_get_state(csm);
  if (s == CSM_STATE_SEND_PDUS)
    ct_update(ct);
  else
    ct_update2(ct, CT_UPDATE_INSTANCE);

  // A reload sets INSTANCES under the flag lock, also while an incoming instance still runs.
  int instances = 0;
  if (c != nullptr) {
    mutex_lock(c->flaglock);
    instances = c->instances;
    mutex_unlock(c->flaglock);
  }

  actions_t a;
  zrtcond_lock(csm->cond);
  csm->threadstate = ct->state;
  const thread_state_t shown = csm->threadstate;
  if (csm->qe != nullptr)
    cc_log(cc, XLOG_DEBUG,
           "%s: %s enter with csm at %p in state %d (%s) flags 0x%02x (%s) cc_flags 0x%04x qe "
           "`%s' at %p\n",
           "csm_run", cc->nameno, (void *)csm, s, csm_state_name(s), csm->flags,
           csm_flags_text_locked(csm, csm->flags), ct->cc_flags, qe_id_s(csm->qe),
           (void *)csm->qe);
  else
    cc_log(cc, XLOG_DEBUG,
           "%s: %s enter with csm at %p in state %d (%s) flags 0x%02x (%s) cc_flags 0x%04x\n",
           "csm_run", cc->nameno, (void *)csm, s, csm_state_name(s), csm->flags,
           csm_flags_text_locked(csm, csm->flags), ct->cc_flags);
  decide_locked(csm, ct, s, instances, &a);
  if (a.sleep) wait_locked(csm, ct);
  const thread_state_t want = csm->threadstate;
  zrtcond_unlock(csm->cond);
  if (want != shown) csm->hooks.setstate(ct, want);

  act(csm, ct, &a);
  return csm_get_state(csm) == CSM_STATE_TERMINATED ? 0 : 1;
}
