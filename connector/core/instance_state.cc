// Instance flags, states, parked failures, session counting and the route helpers of an instance.
//
// Locks: the instance's `threadlock` guards its flag word, both states, the bind type and the
// parked failures (a state change moves the instance in its connector's state summary under it);
// the connector's `registerlock` guards `inuse` and `maxinuse`; `sessionid` is touched only by
// the instance thread. Events for the state machine and state-change notices are
// given after `threadlock` is released: the machine and the notifiers take their own locks and may
// call back into the instance.
#include <stdlib.h>

#include <deque>
#include <mutex>
#include <string>

#include "connector/connector.h"
#include "connector/core/connector_int.h"
#include "connector/core/core.h"
#include "connector/core/statesummary.h"
#include "connector/core/options.h"
#include "message/queuetype.h"
#include "policy/routelist.h"

namespace {

// States that end a requested bounce; cc_setstate2 asks this while it holds the threadlock, so it
// must stay free of locking.
bool resets_bounce(thread_state_t state) {
  return state == ZRTTHREADSTATE_IDLE || state == ZRTTHREADSTATE_ERROR ||
         state == ZRTTHREADSTATE_DEAD;
}

// The general ROUTEDLR: every value set stays, so a slice handed out is never left dangling by
// a later configuration run.
std::mutex global_routedlr_lock;
// A deque, because push_back leaves the existing strings where they are. In a vector, growth would
// move them, and a short string keeps its bytes inside the object, so slices already handed out
// would dangle.
std::deque<std::string> global_routedlr_values;
// Points at the value in force, the last one pushed; null until the first one is set. An empty
// string here means that there is no general route.
const std::string *global_routedlr = nullptr;

}  // namespace

// ---- flags ----

int cc_setflags(connectorchild_t *cc, int bits) {
  // The result is what the state machine answers, or 0 when there is no machine or no event to
  // give; unlike cc_clearflags it is not the old flag word.
  if (cc == nullptr) return 0;
  mutex_lock(&cc->threadlock);
  int old = cc->flags;
  cc->flags |= bits;
  int now = cc->flags;
  mutex_unlock(&cc->threadlock);
  cc_log(cc, XLOG_DEBUG2, "%s: %s 0x%02x | 0x%02x => 0x%02x\n", "cc_setflags", cc->nameno, old,
         bits, now);
  // The events below follow from the bits passed in, not from the resulting word, so setting a bit
  // that is already set aborts the descriptor or gives the event once more.
  if (bits & CC_FLAG_ABORT) fd_abort(cc->FD);
  if (cc->csm == nullptr) return 0;
  // TERMINATE wins: for TERMINATE | BOUNCE both bits are in the word, but the machine gets the
  // terminate event alone.
  if (bits & CC_FLAG_TERMINATE) return csm_handle_event(cc->csm, CSM_EVENT_TERMINATE, nullptr);
  if (bits & (CC_FLAG_BOUNCE | CC_FLAG_LOGOUT))
    return csm_handle_event(cc->csm, CSM_EVENT_UNBIND, nullptr);
  return 0;
}

// Returns the word as it was before the change, so a caller can tell whether a bit was set. No
// event is given to the state machine.
int cc_clearflags(connectorchild_t *cc, int bits) {
  if (cc == nullptr) return 0;
  mutex_lock(&cc->threadlock);
  int old = cc->flags;
  cc->flags &= ~bits;
  int now = cc->flags;
  mutex_unlock(&cc->threadlock);
  cc_log(cc, XLOG_DEBUG2, "%s: %s 0x%02x & ~0x%02x => 0x%02x\n", "cc_clearflags", cc->nameno, old,
         bits, now);
  return old;
}

int cc_getflags(connectorchild_t *cc) {
  if (cc == nullptr) return 0;
  mutex_lock(&cc->threadlock);
  int flags = cc->flags;
  mutex_unlock(&cc->threadlock);
  return flags;
}

int cc_is_paused(connectorchild_t *cc) {
  return (cc_getflags(cc) & (CC_FLAG_WRITER_PAUSED | CC_FLAG_READER_PAUSED)) != 0;
}

// Reads only. The result is a mask of the two bits, not 0 or 1, so a caller can tell which one
// holds the instance up.
int cc_testandclear(connectorchild_t *cc) {
  return cc_getflags(cc) & (CC_FLAG_WRITER_PAUSED | CC_FLAG_WAIT_ACCEPT);
}

int cc_testandclear_reader(connectorchild_t *cc) {
  if (cc == nullptr) return 0;
  mutex_lock(&cc->threadlock);
  // Flag and reader state are read under one lock, so they belong to the same moment. A dead
  // reader counts as paused.
  int paused = (cc->flags & CC_FLAG_READER_PAUSED) || cc->readerthreadstate == ZRTTHREADSTATE_DEAD;
  mutex_unlock(&cc->threadlock);
  return paused;
}

// Two sources can end an instance: its own flags and the REMOVED flag of its connector. The
// threadlock is released before the flaglock is taken, so the two are not nested here.
int connector_shouldterminate(connectorchild_t *cc) {
  if (cc == nullptr) return 0;
  if (cc_getflags(cc) & (CC_FLAG_ABORT | CC_FLAG_REFRESH_LOCKED | CC_FLAG_TERMINATE)) return 1;
  return (connector_getflags(cc->connector, CONNECTOR_FLAGS_WORD1) & CONNECTOR_FLAG2_REMOVED) != 0;
}

void cc_signalreader(connectorchild_t *cc) {
  if (cc == nullptr) return;
  cc_log(cc, XLOG_DEBUG2, "%s: %s Please terminate yourself, state 0x%02x readerstate 0x%02x\n",
         "cc_signalreader", cc->nameno, cc_getstate(cc), cc_getreaderstate(cc));
  // ABORT alone makes cc_setflags abort the descriptor and gives no event to the state machine.
  cc_setflags(cc, CC_FLAG_ABORT);
}

void cc_signalone(void *item, void * /*arg*/) {
  connectorchild_t *cc = static_cast<connectorchild_t *>(item);
  if (cc == nullptr) return;
  cc_log(cc, XLOG_DEBUG2, "%s: %s Please terminate yourself, state 0x%02x readerstate 0x%02x\n",
         "cc_signalone", cc->nameno, cc_getstate(cc), cc_getreaderstate(cc));
  // An instance of a type 2 connector that still has proxy entries is left running. The entries
  // are counted under the proxy's own lock, which is released before any flag is set.
  bool has_partner = false;
  if (cc->connector != nullptr && cc->connector->type == 2 && cc->proxyinfo != nullptr) {
    mutex_lock(&cc->proxyinfo->lock);
    has_partner = pbuf_size(&cc->proxyinfo->entries) > 0;
    mutex_unlock(&cc->proxyinfo->lock);
  }
  if (has_partner) {
    cc_log(cc, XLOG_DEBUG2, "%s: %s not closing outgoing proxy\n", "cc_signalone", cc->nameno);
    return;
  }
  // With a state machine BOUNCE goes into the word too, where it stays until cc_clearflags or a
  // change to idle, error or dead removes it.
  cc_setflags(cc, CC_FLAG_TERMINATE | (cc->csm != nullptr ? CC_FLAG_BOUNCE : 0));
}

// ---- parked failures ----

void connector_mark_fail(connectorchild_t *cc, QE *qe, int level, connector_event_t event,
                         int status) {
  // Status 0 means nothing failed, so nothing is parked.
  if (cc == nullptr || status == 0) return;
  cc_log(cc, XLOG_DEBUG, "%s: %s delaying handling event %d status %d for qe `%s'\n",
         "connector_mark_fail", cc->nameno, (int)event, status, qe != nullptr ? qe_id_s(qe) : "");
  cc_failure_t *failure = static_cast<cc_failure_t *>(calloc(1, sizeof(cc_failure_t)));
  *failure = cc_failure_t{level, event, 0, status, qe};
  // Record and flag change under one lock, as they do in ct_isfailed; otherwise the flag could be
  // cleared while a new record stays behind unnoticed.
  mutex_lock(&cc->threadlock);
  pbuf_append(&cc->failures, failure);
  cc->flags |= CC_FLAG_FAILED;
  mutex_unlock(&cc->threadlock);
}

// Moves the parked failures from the instance to its thread, which holds the records from then on.
// The test uses the thread's copy of the flags, so a failure parked after that copy was made is
// seen only once the copy is renewed.
int ct_isfailed(connectorthread_t *ct) {
  if (ct == nullptr || ct->cc == nullptr || !(ct->cc_flags & CC_FLAG_FAILED)) return 0;
  connectorchild_t *cc = ct->cc;
  int taken = 0;
  mutex_lock(&cc->threadlock);
  while (pbuf_size(&cc->failures) > 0) {
    cc_failure_t *failure = static_cast<cc_failure_t *>(pbuf_extractfirst(&cc->failures));
    // The loop ends only when the list's size reaches 0, so an empty slot has to be squeezed out
    // before the next try.
    if (failure == nullptr) {
      pbuf_compress(&cc->failures);
      continue;
    }
    // The single failure fields show the latest failure taken, for readers of the instance.
    cc->failedlevel = failure->level;
    cc->failedevent = failure->event;
    cc->failedflags = failure->flags;
    cc->failedstatus = failure->status;
    cc->failedqe = failure->qe;
    pbuf_append(&ct->failures, failure);
    taken++;
  }
  cc->flags &= ~CC_FLAG_FAILED;
  // Renewing the copy drops FAILED there as well, so a second call returns 0 until another failure
  // reaches the copy.
  ct->cc_flags = cc->flags;
  mutex_unlock(&cc->threadlock);
  // Two failures taken give 2; a set flag with an empty list still gives 1, so the caller always
  // learns of the failure.
  return taken > 0 ? taken : 1;
}

void cc_failures_free(connectorchild_t *cc) {
  if (cc == nullptr) return;
  pbuf_destroy(&cc->failures);
}

// ---- states ----

thread_state_t cc_getstate(connectorchild_t *cc) {
  if (cc == nullptr) return ZRTTHREADSTATE_NULL;
  mutex_lock(&cc->threadlock);
  thread_state_t state = cc->threadstate;
  mutex_unlock(&cc->threadlock);
  return state;
}

thread_state_t cc_getreaderstate(connectorchild_t *cc) {
  if (cc == nullptr) return ZRTTHREADSTATE_NULL;
  mutex_lock(&cc->threadlock);
  thread_state_t state = cc->readerthreadstate;
  mutex_unlock(&cc->threadlock);
  return state;
}

int cc_getbindtype(connectorchild_t *cc) {
  if (cc == nullptr) return BINDTYPE_UNKNOWN;
  mutex_lock(&cc->threadlock);
  int bindtype = cc->bindtype;
  mutex_unlock(&cc->threadlock);
  return bindtype;
}

void cc_setstate2(connectorchild_t *cc, thread_state_t state, int *notify) {
  if (cc == nullptr) return;
  mutex_lock(&cc->threadlock);
  thread_state_t old = cc->threadstate;
  cc->threadstate = state;
  cc_summary_move(cc, old, state);
  // The notify value is only ever raised, so the caller must start it at 0. The first step from
  // NULL to IDLE is not reported, while IDLE to BOUND is.
  if (old != state && !(old == ZRTTHREADSTATE_NULL && state == ZRTTHREADSTATE_IDLE) &&
      notify != nullptr)
    *notify = 1;
  if (resets_bounce(state)) cc->flags &= ~CC_FLAG_BOUNCE;
  mutex_unlock(&cc->threadlock);
  if (old != state)
    cc_log(cc, XLOG_DEBUG, "%s: %s state 0x%02x -> 0x%02x\n", "cc_setstate", cc->nameno, old,
           state);
}

void cc_setstate(connectorchild_t *cc, thread_state_t state) {
  int notify = 0;
  cc_setstate2(cc, state, &notify);
  // A null instance leaves notify at 0, so cc is not dereferenced here.
  if (notify && cc->connector != nullptr) notify_state_change(cc, state);
}

int cc_setidle(connectorchild_t *cc) {
  // Idle means neither bound nor connected: an instance in the error or dead state returns 1 and
  // keeps that state.
  if (cc_isidle(cc)) return 1;
  cc_setstate(cc, ZRTTHREADSTATE_IDLE);
  return 0;
}

int connector_state_bound_or_connected(thread_state_t state) {
  return state == ZRTTHREADSTATE_BOUND || state == ZRTTHREADSTATE_CONNECTED;
}

int cc_isidle(connectorchild_t *cc) { return !connector_state_bound_or_connected(cc_getstate(cc)); }

int connector_isconnected(connectorchild_t *cc) {
  return connector_state_bound_or_connected(cc_getstate(cc));
}

// The reader's state is not part of the connector's summary, and its changes send no notice.
void cc_setreaderstate(connectorchild_t *cc, thread_state_t state) {
  if (cc == nullptr) return;
  mutex_lock(&cc->threadlock);
  thread_state_t old = cc->readerthreadstate;
  cc->readerthreadstate = state;
  mutex_unlock(&cc->threadlock);
  cc_log(cc, XLOG_DEBUG, "%s: %s reader state 0x%02x -> 0x%02x\n", "cc_setreaderstate",
         cc->nameno, old, state);
}

void cc_setbindtype(connectorchild_t *cc, int bindtype) {
  if (cc == nullptr) return;
  mutex_lock(&cc->threadlock);
  cc->bindtype = bindtype;
  mutex_unlock(&cc->threadlock);
}

// ---- session counting ----

void cc_register_instance(connectorchild_t *cc) {
  // The session id doubles as the mark that this instance has been counted, so a repeated call
  // does not count it twice.
  if (cc == nullptr || cc->sessionid > 0) return;
  cc->sessionid = 1;
  connector_t *c = cc->connector;
  if (c == nullptr) return;
  mutex_lock(c->registerlock);
  int inuse = ++c->inuse;
  // The peak only rises: going from 4 to 5 in use lifts a peak of 4 to 5, and it stays 5 when an
  // instance leaves.
  if (c->maxinuse < inuse) c->maxinuse = inuse;
  int maxinuse = c->maxinuse;
  mutex_unlock(c->registerlock);
  cc_log(cc, XLOG_DEBUG, "%s: %s now %d instances in use, maxinuse %d\n",
         "connector_registerinstance", cc->nameno, inuse, maxinuse);
}

// Returns 1 only when the instance was registered, so of repeated calls just the first lowers the
// count.
int cc_unregister_instance(connectorchild_t *cc) {
  if (cc == nullptr || cc->sessionid <= 0) return 0;
  cc->sessionid = 0;
  connector_t *c = cc->connector;
  if (c == nullptr) return 1;
  mutex_lock(c->registerlock);
  if (c->inuse > 0) c->inuse--;
  int inuse = c->inuse;
  mutex_unlock(c->registerlock);
  cc_log(cc, XLOG_DEBUG, "%s: %s now %d instances in use\n", "connector_unregisterinstance",
         cc->nameno, inuse);
  return 1;
}

void connector_instances_inuse(connector_t *connector, int *inuse, int *maxinuse) {
  if (connector == nullptr) return;
  // One lock for both numbers gives a matching pair. For a null connector the outputs are left
  // untouched.
  mutex_lock(connector->registerlock);
  if (inuse != nullptr) *inuse = connector->inuse;
  if (maxinuse != nullptr) *maxinuse = connector->maxinuse;
  mutex_unlock(connector->registerlock);
}

// ---- routes ----

void connector_set_global_routedlr(slice_t route) {
  std::lock_guard<std::mutex> hold(global_routedlr_lock);
  std::string value(route.ptr != nullptr ? (const char *)route.ptr : "", route.len);
  // Repeating the current route stores nothing, so reloads with an unchanged value do not grow the
  // deque. Only the current value is compared: A, B, A stores three strings.
  if (global_routedlr != nullptr && *global_routedlr == value) return;
  global_routedlr_values.push_back(std::move(value));
  global_routedlr = &global_routedlr_values.back();
}

// The first non-empty route wins: ROUTE of the entry, ROUTEDLR of the connector, the general one,
// then ROUTEDLR of the entry. Without any, the slice is empty and the reason is not written.
slice_t connector_get_dlr_route(connector_t *connector, QE *qe, const char **reason) {
  slice_t route = qe_option_get_slice(qe, OZM_KEY_ROUTE);
  if (route.len > 0) {
    if (reason != nullptr) *reason = "ROUTE on dlr";
    return route;
  }
  if (connector != nullptr) {
    route = ozm_oh_get_slice(&connector->oh_default, OZM_KEY_ROUTEDLR);
    if (route.len > 0) {
      if (reason != nullptr) *reason = "ROUTEDLR on connector";
      return route;
    }
  }
  {
    std::lock_guard<std::mutex> hold(global_routedlr_lock);
    if (global_routedlr != nullptr && !global_routedlr->empty()) {
      if (reason != nullptr) *reason = "global ROUTEDLR";
      slice_t global;
      // The slice borrows the stored string and outlives the lock, which holds because stored
      // values are neither changed nor removed.
      slice_set(&global, global_routedlr->data(), (uint32_t)global_routedlr->size());
      return global;
    }
  }
  route = qe_option_get_slice(qe, OZM_KEY_ROUTEDLR);
  if (route.len > 0) {
    if (reason != nullptr) *reason = "ROUTEDLR on dlr";
    return route;
  }
  return slice_t{};
}

void cc_set_au_routes(connectorchild_t *cc, QE *qe) {
  if (qe == nullptr) return;
  if (cc == nullptr) {
    qe_option_delete(qe, OZM_KEY_AUROUTELIST);
    return;
  }
  // Lock order is the instance's userlock, then the user's own lock; code that needs both must
  // keep it.
  mutex_lock(&cc->userlock);
  accessuser_t *au = cc->au;
  if (au == nullptr) qe_option_delete(qe, OZM_KEY_AUROUTELIST);
  if (au != nullptr) {
    mutex_lock(&au->lock);
    // An empty route leaves the entry's AUROUTE as it was, and ROUTESAT below works the same way.
    // AUROUTELIST differs: it is deleted when the user has no list, so no earlier list stays on
    // the entry.
    if (vbuf_length(&au->route) > 0) qe_option_replace_vbuf(qe, OZM_KEY_AUROUTE, &au->route);
    if (au->routelist != nullptr)
      qe_option_replace_vbuf(qe, OZM_KEY_AUROUTELIST, routelist_filename(au->routelist));
    else
      qe_option_delete(qe, OZM_KEY_AUROUTELIST);
    if (vbuf_length(&au->routesat) > 0)
      qe_option_replace_vbuf(qe, OZM_KEY_ROUTESAT, &au->routesat);
    mutex_unlock(&au->lock);
  }
  mutex_unlock(&cc->userlock);
}
