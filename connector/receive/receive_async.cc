// The completion form of receive processing: the steps of connector_handle_received up to
// routing on the calling thread, then the routing and the hand-off in their completion forms, so
// a receiving session goes on reading while the saves of its earlier messages are written
// (many of them share one synced write).
//
// The instance counts its receives whose completion has not run (receives_in_flight); a session
// ends (connector_disconnect) only once they have all run, so no completion ever reaches an
// instance that was closed, reused for the next session or freed. The completion is the last
// touch of the call on the instance: the count drops after it. The wait is the instance's own:
// the count is a futex word with a bit a waiter sets before it sleeps (and clears once the count
// is 0), and the receive that takes the count to 0 with that bit set wakes the waiters of that
// word only. Once the count is 0 the instance may be gone at once: that wake-up touches no memory
// (a private futex wake only names the address), and one that reaches a later object at that
// address is a spurious wake-up, which every futex wait tolerates.
#include <limits.h>
#include <linux/futex.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "connector/connector.h"
#include "connector/receive/receive_int.h"
#include "connector/receive/receive.h"
#include "connector/receive/route.h"
#include "message/option/qeops.h"
#include "policy/access.h"

namespace {

// The waiter bit of receives_in_flight; the count is the rest.
constexpr int kWaited = 1 << 30;
constexpr int kCount = kWaited - 1;

// Set while a completion runs on this thread: a wait there would wait for itself.
thread_local int completing = 0;

long futex(int *word, int op, int value) {
  return syscall(SYS_futex, word, op, value, nullptr, nullptr, 0);
}

void enter(connectorchild_t *cc) {
  if (cc != nullptr) __atomic_add_fetch(&cc->receives_in_flight, 1, __ATOMIC_ACQ_REL);
}

void leave(connectorchild_t *cc) {
  if (cc == nullptr) return;
  int *word = &cc->receives_in_flight;
  // The last one with somebody waiting: the waiters clear their bit themselves.
  if (__atomic_fetch_sub(word, 1, __ATOMIC_ACQ_REL) == (kWaited | 1))
    futex(word, FUTEX_WAKE_PRIVATE, INT_MAX);
}

void complete(connectorchild_t *cc, connector_received_done_t done, void *arg, int result,
              const qeid_t *id, const vbuf_t *status_info_text) {
  completing++;
  if (done != nullptr) done(arg, result, id, status_info_text);
  completing--;
  leave(cc);
}

// One call between the routing and its completion.
struct Call {
  connectorchild_t *cc;
  connector_received_done_t done;
  void *arg;
  int msgtype;
  qeid_t own;  // the QE's own id (number and text)
};

void routed(void *p, int result, const qeid_t *given) {
  Call *call = static_cast<Call *>(p);
  qeid_t id = call->own;
  if (result == 0) {
    if (given != nullptr && (given->i != 0 || given->s[0] != 0)) id = *given;
    connector_receive_charge(call->cc, call->msgtype);
  } else {
    id.i = 0;
    access_charge_giveback(call->cc);  // refused: what its credit check reserved goes back
  }
  connectorchild_t *cc = call->cc;
  connector_received_done_t done = call->done;
  void *arg = call->arg;
  delete call;
  complete(cc, done, arg, result, &id, nullptr);
}

}  // namespace

void connector_handle_received_async(connectorchild_t *cc, QE *qe, connector_received_done_t done,
                                     void *arg) {
  enter(cc);
  if (qe == nullptr) {
    complete(cc, done, arg, 0, nullptr, nullptr);
    return;
  }
  qeid_t id;
  vbuf_t info;
  vbuf_init0(&info);
  int msgtype = OZM_MSGTYPE_NORMAL;
  const int refused = connector_receive_front(cc, qe, &id, &info, &msgtype);
  if (refused != CONNECTOR_RECEIVE_GO_ON) {
    access_charge_giveback(cc);
    complete(cc, done, arg, refused, &id, vbuf_length(&info) > 0 ? &info : nullptr);
    vbuf_freeptr(&info);
    return;
  }
  vbuf_freeptr(&info);
  auto *call = new Call{cc, done, arg, msgtype, {}};
  call->own.i = qe_id_i(qe);
  snprintf(call->own.s, sizeof call->own.s, "%s", qe_id_s(qe));
  connector_doroute_async(cc, qe, connector_receive_events(msgtype), routed, call);
}

void connector_receive_wait(connectorchild_t *cc) {
  if (cc == nullptr || completing > 0) return;
  int *word = &cc->receives_in_flight;
  for (;;) {
    int v = __atomic_load_n(word, __ATOMIC_ACQUIRE);
    if ((v & kCount) == 0) {
      if (v == 0 ||
          __atomic_compare_exchange_n(word, &v, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return;
      continue;  // a receive began meanwhile
    }
    if (!(v & kWaited)) {
      if (!__atomic_compare_exchange_n(word, &v, v | kWaited, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_ACQUIRE))
        continue;  // changed meanwhile: look again
      v |= kWaited;
    }
    futex(word, FUTEX_WAIT_PRIVATE, v);  // returns at once if the word moved on
  }
}

int connector_receives_in_flight(const connectorchild_t *cc) {
  return cc != nullptr ? __atomic_load_n(&cc->receives_in_flight, __ATOMIC_ACQUIRE) & kCount : 0;
}
