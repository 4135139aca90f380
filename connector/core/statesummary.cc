// The state summary of a connector: the writers (see core/statesummary.h).
#include "connector/core/statesummary.h"

using namespace statesummary;

namespace {

field_t field_of(thread_state_t state) {
  switch (state) {
    case ZRTTHREADSTATE_CONNECTED: return CONNECTED;
    case ZRTTHREADSTATE_IDLE: return IDLE;
    case ZRTTHREADSTATE_ERROR: return ERROR;
    case ZRTTHREADSTATE_BOUND: return BOUND;
    default: return OTHER;
  }
}

// A word holding a single instance in that state's count: 1 << 12 for CONNECTED, 1 << 48 for
// BOUND.
uint64_t one_in(thread_state_t state) { return 1ull << (kFieldBits * field_of(state)); }

// Apply a change of the counts (a difference of one_in values, modulo 2^64).
void apply(connector_t *c, uint64_t delta) {
  uint64_t now = __atomic_add_fetch(&c->state_summary, delta, __ATOMIC_RELEASE);
  // A count going from 2047 to 2048 sets its top bit and so the mark. Nothing here clears the
  // mark, even when the count falls again.
  if ((now & kHighBits) != 0 && (now & kOverflow) == 0)
    __atomic_fetch_or(&c->state_summary, kOverflow, __ATOMIC_RELEASE);
}

}  // namespace

void cc_summary_enter(connectorchild_t *cc) {
  if (cc == nullptr || cc->connector == nullptr) return;
  mutex_lock(&cc->threadlock);
  // The flag makes a second enter harmless; the threadlock keeps threadstate from changing before
  // it is counted.
  if (!cc->summary_counted) {
    cc->summary_counted = 1;
    apply(cc->connector, one_in(cc->threadstate));
  }
  mutex_unlock(&cc->threadlock);
}

void cc_summary_leave(connectorchild_t *cc) {
  if (cc == nullptr || cc->connector == nullptr) return;
  mutex_lock(&cc->threadlock);
  if (cc->summary_counted) {
    cc->summary_counted = 0;
    apply(cc->connector, 0 - one_in(cc->threadstate));
  }
  mutex_unlock(&cc->threadlock);
}

// An instance not yet counted is skipped, as cc_summary_enter will count it under its state at
// that time.
void cc_summary_move(connectorchild_t *cc, thread_state_t from, thread_state_t to) {
  if (cc == nullptr || cc->connector == nullptr || !cc->summary_counted) return;
  if (field_of(from) == field_of(to)) return;
  // IDLE to BOUND adds 2^48 - 2^24, which changes both counts in one step.
  apply(cc->connector, one_in(to) - one_in(from));
}
