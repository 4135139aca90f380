// The incoming throttling check of a received message: the general incoming rules, the
// connector's THROTTLE_IN rules and the logged-in user's own rule, in that order, and the delay a
// passing verdict may ask for, spent on the receiving thread.
//
// The definition is weak (as every call of receive/seams.h), so a test program scripts it by defining it.
// Locks: the instance's user lock, then the user's own lock, while the throttle name is read.
#include <time.h>

#include "base/thread/deadline.h"
#include "base/log.h"
#include "base/mutex.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/receive/seams.h"
#include "policy/accesstype.h"

#define KIV_WEAK __attribute__((weak))

namespace {

// The delay is spent in slices this long, so that an instance told to end stops waiting soon.
constexpr unsigned kSliceMsecs = 100;
constexpr int kSlicesPerSecond = 10;

// The rule named by the logged-in user, empty when none.
void user_throttle(connectorchild_t *cc, vbuf_t *name) {
  mutex_lock(&cc->userlock);
  if (cc->au != nullptr) {
    mutex_lock(&cc->au->lock);
    vbuf_appendbuf(name, &cc->au->throttleName);
    mutex_unlock(&cc->au->lock);
  }
  mutex_unlock(&cc->userlock);
}

// Pause seconds times one second; 1 as soon as the instance must end, else 0.
int pause_unless_ending(connectorchild_t *cc, int seconds) {
  for (int s = 0; s < seconds; s++) {
    for (int slice = 0; slice < kSlicesPerSecond; slice++) {
      if (connector_shouldterminate(cc)) return 1;
      xpause(kSliceMsecs);
    }
  }
  return 0;
}

}  // namespace

KIV_WEAK throttling_verdict_t cc_throttle_in(connectorchild_t *cc, const QE *qe,
                                             throttling_result_t *result) {
  QE *message = const_cast<QE *>(qe);  // the rules count the message; they do not change it
  const time_t now = xgetsecs2("cc_throttle_in");  // the gateway's wall clock, offset included
  throttling_verdict_t v = throttling_check(slice_t{0, nullptr}, message, 1, now, result);
  if (v != THROTTLING_PASS) return v;
  if (cc != nullptr && cc->connector != nullptr) {
    v = throttling_check_list(cc->connector->throttle_in, message, 1, now, result);
    if (v != THROTTLING_PASS) return v;
  }
  if (cc == nullptr) return THROTTLING_PASS;
  vbuf_t name;
  vbuf_init0(&name);
  user_throttle(cc, &name);
  if (vbuf_length(&name) > 0) v = throttling_check(slice_from_vbuf(&name), message, 1, now, result);
  vbuf_freeptr(&name);
  if (v != THROTTLING_PASS) return v;
  if (result != nullptr && result->delay > 0) {
    cc_log(cc, XLOG_DEBUG2, "%s: %s delaying %d seconds\n", "cc_throttle_in",
           cc->nameno != nullptr ? cc->nameno : "", result->delay);
    if (pause_unless_ending(cc, result->delay)) return THROTTLING_REJECT;
  }
  return THROTTLING_PASS;
}
