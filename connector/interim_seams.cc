// INTERIM version of the incoming throttling check that the receiving road calls, until the
// throttling work lands. The definition is weak, so a test program scripts it by defining it.
//
// - Incoming throttling asks the three rule sets and never waits.
//
// Locks: the user lock guards the user's throttle name while it is read.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "base/deadline.h"
#include "base/log.h"
#include "connector/connector.h"
#include "connector/msgbody.h"
#include "connector/seams.h"
#include "message/qeops.h"
#include "policy/accesstype.h"

#define KIV_WEAK __attribute__((weak))

KIV_WEAK throttling_verdict_t cc_throttle_in(connectorchild_t *cc, const QE *qe,
                                             throttling_result_t *result) {
  QE *message = const_cast<QE *>(qe);  // the rules count the message; they do not change it
  const time_t now = xgetsecs2("cc_throttle_in");  // the gateway's wall clock, offset included
  slice_t general = {0, nullptr};
  throttling_verdict_t v = throttling_check(general, message, 1, now, result);
  if (v != THROTTLING_PASS) return v;
  if (cc != nullptr && cc->connector != nullptr) {
    v = throttling_check_list(cc->connector->throttle_in, message, 1, now, result);
    if (v != THROTTLING_PASS) return v;
  }
  if (cc == nullptr) return THROTTLING_PASS;
  vbuf_t name;
  vbuf_init0(&name);
  mutex_lock(&cc->userlock);
  if (cc->au != nullptr) {
    mutex_lock(&cc->au->lock);
    vbuf_appendbuf(&name, &cc->au->throttle);
    mutex_unlock(&cc->au->lock);
  }
  mutex_unlock(&cc->userlock);
  if (vbuf_length(&name) > 0) v = throttling_check(slice_from_vbuf(&name), message, 1, now, result);
  vbuf_freeptr(&name);
  return v;
}
