// Reading through the event loop, on the instance thread: the read event on the connection, its
// callback, stopping it, and one run of the loop (at most a second, ended early by a wake).
// Only the first read of a callback may wait (a tenth of a second); later ones take what is
// already buffered, so a callback returns within a second. A paced session's reading pauses: the
// read event is taken out of the loop and a timer puts it back, reading at once what is buffered.
#include <event2/event.h>

#include "base/thread/deadline.h"
#include "base/io.h"
#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/csm.h"
#include "connector/group/group.h"
#include "connector/session/csm_int.h"
#include "connector/session/session.h"

namespace {

// Log the machine's state; true when it is DISCONNECTED.
bool disconnected(csm_t *csm, connectorthread_t *ct, const char *fname) {
  zrtcond_lock(csm->cond);
  cc_log(ct->cc, XLOG_DEBUG2, "%s: %s csm at %p in state %d (%s) has flags 0x%02x (%s)\n", fname,
         ct->cc->nameno, (void *)csm, csm->state, csm_state_name(csm->state), csm->flags,
         csm_flags_text_locked(csm, csm->flags));
  const bool gone = csm->state == CSM_STATE_DISCONNECTED;
  zrtcond_unlock(csm->cond);
  return gone;
}

// True when a time-out seen while reading is left to the passes, so that a forced close or an
// idle time-out arriving during a read still logs out instead of dropping the link: a log-out is
// asked for or under way (bounded by its five seconds), or the session is an outgoing bound one,
// whose pass closes a timed-out link itself.
bool closes_gently(csm_t *csm, const connectorthread_t *ct) {
  const bool outgoing = ct->cc->connector != nullptr && ct->cc->connector->type == 2;
  zrtcond_lock(csm->cond);
  const csm_state_t s = csm->state;
  const bool bound = s == CSM_STATE_SET_BOUND || s == CSM_STATE_ACTIVE ||
                     s == CSM_STATE_SEND_PDUS || s == CSM_STATE_WINDOW_FULL;
  const bool gentle = (csm->flags & CSM_FLAG_UNBIND) != 0 || s == CSM_STATE_CLOSING_OUT ||
                      s == CSM_STATE_UNBIND_SENT || (outgoing && bound);
  zrtcond_unlock(csm->cond);
  return gentle;
}

void do_read(csm_t *csm, connectorthread_t *ct) {
  connectorchild_t *cc = ct->cc;
  deadline_t deadline;
  deadline_init(1, &deadline);
  for (bool first = true;; first = false) {
    if (disconnected(csm, ct, "csm_do_read")) return;
    ct_update2(ct, CT_UPDATE_INSTANCE);
    connector_checkrefresh(cc, 0);
    if (!first) deadline_init(0, &deadline);
    const int rc = csm->hooks.read(ct, &deadline);
    cc_log(cc, XLOG_DEBUG2, "%s: %s func_readoperation returned %d\n", "csm_do_read", cc->nameno,
           rc);
    if (csm_get_state(csm) == CSM_STATE_DISCONNECTED) return;
    const bool aborted = (cc_getflags(cc) & CC_FLAG_ABORT) != 0;
    if (csm->hooks.timedout(ct) && (aborted || !closes_gently(csm, ct)))
      csm_handle_event(csm, CSM_EVENT_READ_FATAL, nullptr);
    if (rc == 0) connector_readok(cc);
    if (rc == -1) return;
    if (rc == -2) {
      csm_handle_event(csm, CSM_EVENT_READ_FATAL, nullptr);
      return;
    }
    if (csm_get_flags(csm) & CSM_FLAG_TERMINATE) return;
    if (csm->read_paused) return;
  }
}

void read_data(evutil_socket_t fd, short mask, void *arg) {
  connectorthread_t *ct = static_cast<connectorthread_t *>(arg);
  csm_t *csm = ct->cc->csm;
  cc_log(ct->cc, XLOG_DEBUG2, "%s: %s enter with mask 0x%02x for fd %d\n", "csm_read_data",
         ct->cc->nameno, (unsigned)mask, (int)fd);
  if (disconnected(csm, ct, "csm_read_data")) {
    csm_stop_reading(csm, ct);
    return;
  }
  if (!(mask & EV_READ)) return;
  do_read(csm, ct);
}

void loop_timeout(evutil_socket_t, short, void *arg) {
  event_base_loopbreak(static_cast<csm_t *>(arg)->event_base);
}

// The end of a reading pause: the read event goes back into the loop, and what the connection's
// buffer already holds is read now (the descriptor may have nothing more to signal).
void resume_reading(evutil_socket_t, short, void *arg) {
  csm_t *csm = static_cast<csm_t *>(arg);
  if (!csm->read_paused) return;
  csm->read_paused = 0;
  if (csm->read_event == nullptr) return;
  event_add(csm->read_event, nullptr);
  read_data(event_get_fd(csm->read_event), EV_READ, event_get_callback_arg(csm->read_event));
}

}  // namespace

int csm_start_reading_locked(csm_t *csm, connectorthread_t *ct) {
  KIVSocket *ref = fd_fb_get(ct->cc->FD);
  if (ref == nullptr || ref->fd < 0) {
    fd_fb_release(ref);
    return -1;
  }
  csm->read_event = event_new(csm->event_base, ref->fd, EV_READ | EV_PERSIST, read_data, ct);
  if (csm->read_event == nullptr || event_add(csm->read_event, nullptr) != 0) {
    if (csm->read_event != nullptr) event_free(csm->read_event);
    csm->read_event = nullptr;
    fd_fb_release(ref);
    return -1;
  }
  csm->read_ref = ref;
  cc_log(ct->cc, XLOG_DEBUG2, "%s: %s created read event for fd %d at %p\n", "csm_run",
         ct->cc->nameno, ref->fd, (void *)csm->read_event);
  return 0;
}

int csm_reading_on_loop(const connectorchild_t *cc) {
  const csm_t *csm = cc != nullptr ? cc->csm : nullptr;
  return csm != nullptr && csm_running_loop == csm && csm->read_event != nullptr;
}

void csm_pause_reading(connectorchild_t *cc, int msecs) {
  if (msecs <= 0 || !csm_reading_on_loop(cc)) return;
  csm_t *csm = cc->csm;
  if (csm->read_pause_timer == nullptr)
    csm->read_pause_timer = evtimer_new(csm->event_base, resume_reading, csm);
  if (csm->read_pause_timer == nullptr) return;  // no timer: reading goes on unpaced
  const struct timeval tv = {msecs / 1000, (msecs % 1000) * 1000};
  if (evtimer_add(csm->read_pause_timer, &tv) != 0) return;
  event_del(csm->read_event);
  csm->read_paused = 1;
  cc_log(cc, XLOG_DEBUG2, "%s: %s reading paused for %d ms\n", "csm_pause_reading", cc->nameno,
         msecs);
}

void csm_stop_reading(csm_t *csm, connectorthread_t *ct) {
  if (csm->read_pause_timer != nullptr) evtimer_del(csm->read_pause_timer);
  csm->read_paused = 0;
  if (csm->read_event != nullptr) {
    event_free(csm->read_event);
    csm->read_event = nullptr;
  }
  // Only the reference the read event took goes here; the owner's goes with the disconnect.
  KIVSocket *ref = static_cast<KIVSocket *>(csm->read_ref);
  csm->read_ref = nullptr;
  if (ref != nullptr) {
    cc_log(ct->cc, XLOG_DEBUG2, "%s: %s closing fb at %p\n", "csm_stop_reading", ct->cc->nameno,
           (void *)ref);
    fd_fb_release(ref);
  }
}

void csm_run_loop(csm_t *csm, connectorthread_t *ct) {
  cc_log(ct->cc, XLOG_DEBUG2, "%s: %s run event loop with base at %p\n", "csm_run",
         ct->cc->nameno, (void *)csm->event_base);
  if (csm->loop_timer == nullptr) csm->loop_timer = evtimer_new(csm->event_base, loop_timeout, csm);
  if (csm->loop_timer == nullptr) return;
  const struct timeval one = {1, 0};
  evtimer_add(csm->loop_timer, &one);
  csm_running_loop = csm;
  event_base_loop(csm->event_base, 0);
  csm_running_loop = nullptr;
  evtimer_del(csm->loop_timer);
}
