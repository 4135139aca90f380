// The overall state of a connector, as the operator interfaces, plug-ins and groups show it: the
// instances' state, then marked with the forced-closed and hold bits read under flaglock.
//
// The instances' state comes from the connector's state summary, one load without a lock (routing
// asks for it for every group member it checks). Only a summary that overflowed falls back to
// counting `children` under the connector's childlock, each state read under the instance's
// threadlock; both give the same state at a quiescent moment.
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/statesummary.h"
#include "connector/core/options.h"
#include "connector/group/group.h"

namespace {

// The state the instances give together; counts as filled by connector_thread_getstate.
int aggregate(const int counts[]) {
  int total = counts[0];
  if (total == 0) return ZRTTHREADSTATE_DEAD;
  if (counts[ZRTTHREADSTATE_BOUND + 1] > 0) return ZRTTHREADSTATE_BOUND;
  if (counts[ZRTTHREADSTATE_CONNECTED + 1] > 0) return ZRTTHREADSTATE_CONNECTED;
  if (counts[ZRTTHREADSTATE_IDLE + 1] == total) return ZRTTHREADSTATE_IDLE;
  if (counts[ZRTTHREADSTATE_ERROR + 1] == total) return ZRTTHREADSTATE_ERROR;
  return ZRTTHREADSTATE_DEAD;
}

int counted_under_locks(connector_t *connector) {
  int counts[ZRTTHREADSTATE_LAST + 1] = {};
  mutex_lock(connector->childlock);
  for (int i = 0; i < pbuf_size(connector->children); i++)
    connector_thread_getstate(static_cast<connectorchild_t *>(pbuf_getat(connector->children, i)),
                              counts);
  mutex_unlock(connector->childlock);
  return aggregate(counts);
}

}  // namespace

void connector_thread_getstate(connectorchild_t *cc, int counts[]) {
  if (cc == nullptr || counts == nullptr) return;
  int state = cc_getstate(cc);
  counts[0]++;
  if (state >= 0 && state < ZRTTHREADSTATE_LAST) counts[state + 1]++;
}

int connector_instances_state(connector_t *connector) {
  if (connector == nullptr) return ZRTTHREADSTATE_DEAD;
  int state = connector_summary_state(connector);
  return state >= 0 ? state : counted_under_locks(connector);
}

int connector_getstate(connector_t *connector) {
  if (connector == nullptr) return ZRTTHREADSTATE_DEAD;
  int state = connector_instances_state(connector);
  int words[CONNECTOR_FLAGS_NWORDS];
  connector_get_all_flags(connector, words);
  // The forced-closed test looks at the instances' state alone, so a held connector whose
  // instances are all idle still shows as closed.
  if (words[CONNECTOR_FLAGS_WORD1] & CONNECTOR_FLAG2_FORCED_CLOSED) {
    if (state == ZRTTHREADSTATE_IDLE) state = ZRTTHREADSTATE_DEAD;
    state |= CONNECTOR_STATE_FORCED_CLOSED;
  }
  if (words[CONNECTOR_FLAGS_WORD0] & CONNECTOR_FLAG_HOLD) state |= CONNECTOR_STATE_HELD;
  return state;
}
