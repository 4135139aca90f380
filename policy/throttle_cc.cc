// The receive-side pacing step of a server instance: the logged-in user's throttle, then the
// connector's, one after the other.
//
// The user's throttle is found under the instance's user lock and the user's own lock, and paced
// after both are released: a paced user never holds up logins or credit checks of that user (an
// account held by a session stays valid until the session releases it). Only the receive
// direction of a user's throttle paces anything.
//
// On the connection state machine, whose instance thread also writes and answers for the
// session, a delay is not slept: the step reserves its slot and the session's reading pauses for
// the delay by a timer of its event loop (csm_pause_reading), so what was read is answered at once
// and nothing more is read until the delay is over. Elsewhere the step sleeps under the throttle's
// lock.
#include <string>

#include "base/log.h"
#include "base/mutex.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/csm.h"
#include "policy/accesstype.h"
#include "policy/throttle_int.h"
#include "policy/throttling.h"

namespace {

// A step that sleeps, unless the instance's event loop can pause its reading instead.
void receive_step(connectorchild_t *cc, throttle_t *throttle, const char *label,
                  const char *kind) {
  if (throttle == nullptr) return;
  const bool on_loop = csm_reading_on_loop(cc);
  const int delay = throttle_reserve(throttle, THROTTLETYPE_RECEIVE, label, kind, on_loop ? 0 : 1);
  if (on_loop && delay > 0) csm_pause_reading(cc, delay);
}

}  // namespace

void throttle_control_cc(connectorchild_t *cc) {
  if (cc == nullptr) return;
  cc_log(cc, XLOG_DEBUG2, "%s: %s enter\n", "throttle_control_cc",
         cc->nameno != nullptr ? cc->nameno : "");
  throttle_t *user = nullptr;
  std::string name;
  mutex_lock(&cc->userlock);
  if (cc->au != nullptr) {
    mutex_lock(&cc->au->lock);
    user = cc->au->throttle;
    if (user != nullptr && cc->au->user != nullptr) name = cc->au->user;
    mutex_unlock(&cc->au->lock);
  }
  mutex_unlock(&cc->userlock);
  receive_step(cc, user, name.c_str(), "user");
  connector_t *c = cc->connector;
  if (c != nullptr) receive_step(cc, c->throttle, c->name != nullptr ? c->name : "", "connector");
}
