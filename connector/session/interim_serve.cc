// Stand-in until the protocols' own serving loops land: see session/interim_serve.h.
//
// This file goes with the last CONNECTOR_INTERIM_LOOP.
#include "connector/core/core.h"
#include "connector/session/interim_serve.h"

#include "base/thread/deadline.h"
#include "base/log.h"

namespace {

constexpr unsigned kLoopPauseMs = 1000;

// Constant-initialised, so it is empty before any registration runs, whatever the order of the
// files' initialisers.
constexpr int kMaxStandins = 16;
connector_loop_t standins[kMaxStandins];
int standin_count;

}  // namespace

void connector_interim_unserved(connectorthread_t *ct, const char *fn, bool pause) {
  connectorchild_t *cc = ct != nullptr ? ct->cc : nullptr;
  cc_log(cc, XLOG_ERROR, "%s: %s this protocol cannot be served yet\n", fn,
         cc != nullptr && cc->nameno != nullptr ? cc->nameno : "");
  if (pause) xpause(kLoopPauseMs);
}

int connector_interim_register(connector_loop_t standin) {
  if (standin_count >= kMaxStandins) return -1;
  standins[standin_count++] = standin;
  return 0;
}

bool connector_interim_loop(connector_loop_t loop) {
  for (int i = 0; i < standin_count; i++)
    if (standins[i] == loop) return true;
  return false;
}
