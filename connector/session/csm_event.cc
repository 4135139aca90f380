// Posting an event to a machine, from any thread, under the machine's lock: the state and flag
// changes of each event, the wake of the instance thread and the record of posted events.
#include <errno.h>
#include <unistd.h>

#include <atomic>

#include <event2/event.h>

#include "base/log.h"
#include "connector/csm.h"
#include "connector/session/csm_int.h"

namespace {
std::atomic<csm_post_observer_t> post_observer{nullptr};
}  // namespace

void csm_set_post_observer(csm_post_observer_t fn) { post_observer.store(fn); }

void csm_note_posted(int event) {
  if (csm_post_observer_t observe = post_observer.load()) observe(event);
}

void csm_record_locked(csm_t *csm, int event) {
  csm->posted[csm->nposted % CSM_POSTED_KEEP] = event;
  csm->nposted++;
}

int csm_posted_count(csm_t *csm) {
  if (csm == nullptr) return 0;
  zrtcond_lock(csm->cond);
  int n = (int)csm->nposted;
  zrtcond_unlock(csm->cond);
  return n;
}

int csm_posted_event(csm_t *csm, int n) {
  if (csm == nullptr) return -1;
  zrtcond_lock(csm->cond);
  int event = -1;
  const unsigned total = csm->nposted;
  if (n >= 0 && (unsigned)n < total && total - (unsigned)n <= CSM_POSTED_KEEP)
    event = csm->posted[(unsigned)n % CSM_POSTED_KEEP];
  zrtcond_unlock(csm->cond);
  return event;
}

thread_local const csm_t *csm_running_loop = nullptr;

void csm_wake_locked(csm_t *csm) {
  if (csm->flags & CSM_FLAG_RUN_EVENT_LOOP) {
    // Posted by a callback of the loop this thread runs: the loop ends after that callback.
    if (csm_running_loop == csm) {
      event_base_loopbreak(csm->event_base);
      return;
    }
    // The byte already there wakes the loop; the loop clears the mark once it has drained it.
    if (csm->wake_written) return;
    // A full pipe (EAGAIN) already holds a wake the loop has not drained yet.
    ssize_t n;
    do n = write(csm->selfpipe[1], "x", 1);
    while (n < 0 && errno == EINTR);
    if (n == 1 || errno == EAGAIN) csm->wake_written = 1;
  } else {
    zrtcond_signal_locked(csm->cond);
  }
}

namespace {

// Effect of an event that depends on the state alone; false when the table has no entry (the
// event is ignored and nobody is woken).
bool by_state(csm_t *csm, int event, const int *arg, bool *wake) {
  const csm_state_t s = csm->state;
  auto go = [&](csm_state_t to, bool w) {
    csm->state = to;
    *wake = w;
    return true;
  };
  switch (event) {
    case CSM_EVENT_ENTRY_IN_QUEUE:
      if (s == CSM_STATE_IDLE || s == CSM_STATE_BOUND || s == CSM_STATE_ACTIVE) return go(s, true);
      return false;
    case CSM_EVENT_OK_TO_CONNECT:
      return s == CSM_STATE_IDLE && go(CSM_STATE_CONNECTING, true);
    case CSM_EVENT_CONNECTED:
      if (s == CSM_STATE_CONNECTING) {
        csm->threadstate = ZRTTHREADSTATE_CONNECTED;
        return go(CSM_STATE_CONNECTED_OUT, false);
      }
      return s == CSM_STATE_GET_PROXY_IN && go(CSM_STATE_CONNECTED_IN, false);
    case CSM_EVENT_GOT_BIND_RESPONSE:
      switch (s) {
        case CSM_STATE_CONNECTED_OUT: return go(CSM_STATE_SET_BOUND, true);
        case CSM_STATE_BIND_SENT:
          return go(arg != nullptr && *arg != 0 ? CSM_STATE_DISCONNECTED : CSM_STATE_SET_BOUND,
                    true);
        case CSM_STATE_CONNECTED_IN: return go(CSM_STATE_DISCONNECTED, true);
        case CSM_STATE_PROXY_BIND_SENT: return go(CSM_STATE_PROXY_SLAVE_BOUND, true);
        default: return false;
      }
    case CSM_EVENT_CAN_RECEIVE:
      if (s != CSM_STATE_CONNECTED_IN) return false;
      csm->flags |= CSM_FLAG_ADD_SESSION;
      return go(s, false);
    case CSM_EVENT_GOT_BIND_REQUEST:
      if (s != CSM_STATE_CONNECTED_IN) return false;
      return go(csm->flags & CSM_FLAG_PROXY ? CSM_STATE_PROXY_SLAVE_BIND : CSM_STATE_BOUND, true);
    case CSM_EVENT_GOT_MSG_RESPONSE:
      if (s == CSM_STATE_ACTIVE || s == CSM_STATE_SEND_PDUS) return go(s, true);
      return s == CSM_STATE_WINDOW_FULL && go(CSM_STATE_ACTIVE, true);
    case CSM_EVENT_GOT_UNBIND_RESPONSE:
      if (s == CSM_STATE_CLOSING_OUT) return go(CSM_STATE_DISCONNECTED, false);
      return s == CSM_STATE_UNBIND_SENT && go(CSM_STATE_DISCONNECTED, true);
    case CSM_EVENT_UNBIND_SENT:
      return s == CSM_STATE_CLOSING_OUT && go(CSM_STATE_UNBIND_SENT, false);
    case CSM_EVENT_SLAVE_IS_BOUND:
      if (s == CSM_STATE_PROXY_SLAVE_BIND || s == CSM_STATE_PROXY_SLAVE_BINDING)
        return go(CSM_STATE_BOUND, true);
      return false;
    default: return false;
  }
}

// Whether the event woke the thread.
bool apply(csm_t *csm, int event, const int *arg) {
  const csm_state_t s = csm->state;
  switch (event) {
    case CSM_EVENT_BIND_RESPONSE_SENT: csm->flags |= CSM_FLAG_BIND_RESPONSE_SENT; return true;
    case CSM_EVENT_GOT_UNBIND_REQUEST: csm->state = CSM_STATE_DISCONNECTED; return true;
    case CSM_EVENT_READ_FATAL:
      if (s == CSM_STATE_CONNECTING)
        csm->state = CSM_STATE_FAILED;
      else if (s == CSM_STATE_BIND_OUT || s == CSM_STATE_BIND_SENT || s == CSM_STATE_SET_BOUND ||
               s == CSM_STATE_DISCONNECTED)
        csm->state = CSM_STATE_DISCONNECTED;
      else if (csm->flags & CSM_FLAG_PROXY) {
        csm->state = CSM_STATE_STOP_PROXY;
        csm->flags &= ~CSM_FLAG_PROXY_CAN_BIND;
      } else
        csm->state = CSM_STATE_DISCONNECTED;
      return true;
    case CSM_EVENT_BIND: csm->flags |= CSM_FLAG_PROXY_CAN_BIND; return true;
    case CSM_EVENT_UNBIND:
      if (s == CSM_STATE_IDLE || s == CSM_STATE_LISTENING || s == CSM_STATE_FAILED ||
          s == CSM_STATE_ERROR)
        return false;
      csm->flags |= CSM_FLAG_UNBIND;
      return true;
    case CSM_EVENT_ALL_PROXIES_GONE:
      if (s == CSM_STATE_IDLE || s == CSM_STATE_LISTENING) return false;
      csm->flags |= CSM_FLAG_ALL_PROXIES_GONE;
      return true;
    case CSM_EVENT_DATA_TO_SEND:
      if (s == CSM_STATE_ACTIVE) {
        csm->state = CSM_STATE_SEND_PDUS;
        return true;
      }
      if (s == CSM_STATE_IDLE) return true;
      // Any other state remembers it: a pass that sends may have counted the lists before this
      // data came (it sends again), and a session not yet ACTIVE (an answer queued by another
      // thread while the bind is being settled) sends once it gets there.
      csm->flags |= CSM_FLAG_MORE_TO_SEND;
      return s == CSM_STATE_SEND_PDUS;
    case CSM_EVENT_WINDOW_IS_FULL:
      // Only the instance thread posts it: nobody to wake.
      if (s == CSM_STATE_ACTIVE || s == CSM_STATE_SEND_PDUS) csm->state = CSM_STATE_WINDOW_FULL;
      return false;
    case CSM_EVENT_TERMINATE: csm->flags |= CSM_FLAG_TERMINATE; return true;
    default: {
      bool wake = false;
      return by_state(csm, event, arg, &wake) && wake;
    }
  }
}

}  // namespace

int csm_handle_event(csm_t *csm, int event, int *arg) {
  if (csm == nullptr) return 0;
  csm_note_posted(event);
  zrtcond_lock(csm->cond);
  const char *fname = "csm_handle_event";
  if (arg != nullptr)
    xlog(XLOG_DEBUG,
         "%s: csm at %p in state %d (%s) with flags 0x%02x (%s) got event %d (%s) and arg at %p\n",
         fname, (void *)csm, csm->state, csm_state_name(csm->state), csm->flags,
         csm_flags_text_locked(csm, csm->flags), event, csm_event_name(event), (void *)arg);
  else
    xlog(XLOG_DEBUG,
         "%s: csm at %p in state %d (%s) with flags 0x%02x (%s) got event %d (%s) \n", fname,
         (void *)csm, csm->state, csm_state_name(csm->state), csm->flags,
         csm_flags_text_locked(csm, csm->flags), event, csm_event_name(event));
  csm_record_locked(csm, event);
  if (apply(csm, event, arg)) csm_wake_locked(csm);
  zrtcond_unlock(csm->cond);
  return 1;
}
