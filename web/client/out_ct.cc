// The sending state of an outgoing instance thread on the state machine road: the pending
// message (at most one), its SMSCOP, the request's profiling probe, the thread's cookie jar, and
// the reply's deadline with the timer that ends a reply that never comes.
//
// Kept in the thread context's protocol slot and freed by the thread's protocol-free hook; the
// record the slot points to is the http_out_ct_t at the front of the thread's state. The timer
// belongs to the instance's event loop, which the instance thread alone runs; it is freed before
// the loop is (the thread context ends before its instance's machine).
#include <stddef.h>
#include <time.h>

#include <new>

#include <event2/event.h>

#include "base/log/profiling.h"
#include "connector/connector.h"
#include "connector/csm.h"
#include "web/client/out_ct.h"
#include "web/cookie.h"

namespace {

struct out_state {
  http_out_ct_t out;  // first: the protocol slot and every caller see this part
  connectorthread_t *ct = nullptr;
  struct event *timer = nullptr;
  struct event_base *timer_base = nullptr;
  int64_t due_ms = 0;  // monotonic milliseconds; 0: no deadline
  http_reply_counts counts{};
};

static_assert(offsetof(out_state, out) == 0, "the slot points at the front");

out_state *state_of(http_out_ct_t *out) { return reinterpret_cast<out_state *>(out); }
const out_state *state_of(const http_out_ct_t *out) {
  return reinterpret_cast<const out_state *>(out);
}

int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void on_timer(evutil_socket_t, short, void *arg) {
  out_state *s = static_cast<out_state *>(arg);
  if (s->out.qe != nullptr && s->ct != nullptr) http_reply_timed_out(s->ct);
}

}  // namespace

http_out_ct_t *http_out_ct_create(void) {
  out_state *s = new (std::nothrow) out_state;
  if (s == nullptr) return nullptr;
  s->out.smscop = 0;
  s->out.qe = nullptr;
  profiling_init(&s->out.profdata);
  s->out.jar = cookiejar_create();
  return &s->out;
}

void http_out_ct_free(void *p) {
  if (p == nullptr) return;
  out_state *s = state_of(static_cast<http_out_ct_t *>(p));
  http_out_ct_disarm(&s->out);
  if (s->timer != nullptr) event_free(s->timer);
  profiling_release(&s->out.profdata);
  cookiejar_free(s->out.jar);
  delete s;
}

void http_out_ct_init(http_out_ct_t *out, QE *qe) {
  if (out == nullptr) return;
  profiling_start(&out->profdata);
  out->qe = qe;
  state_of(out)->counts = http_reply_counts{};
}

http_out_ct_t *http_out_ct_of(connectorthread_t *ct, bool create) {
  if (ct == nullptr) return nullptr;
  if (ct->protoinfo != nullptr && ct->protoinfo_free == http_out_ct_free)
    return static_cast<http_out_ct_t *>(ct->protoinfo);
  if (!create || ct->protoinfo != nullptr) return nullptr;
  http_out_ct_t *out = http_out_ct_create();
  if (out == nullptr) return nullptr;
  state_of(out)->ct = ct;
  ct->protoinfo = out;
  ct->protoinfo_free = http_out_ct_free;
  return out;
}

void http_out_ct_arm(http_out_ct_t *out, connectorthread_t *ct, int seconds) {
  if (out == nullptr) return;
  out_state *s = state_of(out);
  http_out_ct_disarm(out);
  if (seconds <= 0) return;
  s->ct = ct;
  s->due_ms = now_ms() + static_cast<int64_t>(seconds) * 1000;
  csm_t *csm = ct != nullptr && ct->cc != nullptr ? ct->cc->csm : nullptr;
  struct event_base *base = csm != nullptr ? csm->event_base : nullptr;
  if (base == nullptr) return;
  if (s->timer != nullptr && s->timer_base != base) {
    event_free(s->timer);
    s->timer = nullptr;
  }
  if (s->timer == nullptr) {
    s->timer = evtimer_new(base, on_timer, s);
    s->timer_base = base;
  }
  if (s->timer == nullptr) return;
  const struct timeval tv = {seconds, 0};
  evtimer_add(s->timer, &tv);
}

void http_out_ct_disarm(http_out_ct_t *out) {
  if (out == nullptr) return;
  out_state *s = state_of(out);
  s->due_ms = 0;
  if (s->timer != nullptr) evtimer_del(s->timer);
}

bool http_out_ct_past_deadline(const http_out_ct_t *out) {
  if (out == nullptr) return false;
  const out_state *s = state_of(out);
  return s->due_ms != 0 && now_ms() >= s->due_ms;
}

int64_t http_out_ct_deadline_left_ms(const http_out_ct_t *out) {
  if (out == nullptr || state_of(out)->due_ms == 0) return -1;
  const int64_t left = state_of(out)->due_ms - now_ms();
  return left > 0 ? left : 0;
}

http_reply_counts *http_out_ct_counts(http_out_ct_t *out) {
  return out != nullptr ? &state_of(out)->counts : nullptr;
}
