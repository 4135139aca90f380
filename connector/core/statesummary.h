// The state summary of a connector: how many of the instances in its `children` are in each of
// the states that decide connector_getstate, packed into one word (connector_t.state_summary),
// so that routing reads a connector's state with one load and without a lock.
//
// Invariants: an instance is counted (connectorchild_t.summary_counted) from the moment it takes
// its slot until it leaves `children`, under the state in its `threadstate`; every change of that
// state moves it from one count to the other in a single atomic step, so a reader always sees the
// counts of one moment. `summary_counted` is guarded by the instance's threadlock, like the state;
// entering and leaving also hold the connector's childlock (childlock, then threadlock: the order
// of the locked count). At a quiescent moment the summary gives exactly what counting `children`
// under the locks gives.
//
// Layout of the word: five 12-bit counts, from bit 0: instances in any other state (NULL, DEAD,
// unknown values), CONNECTED, IDLE, ERROR, BOUND. Once a count reaches 2048 the word is marked
// overflowed for good (bit 63), and readers count under the locks instead.
#ifndef KIV_CONNECTOR_CONNECTOR_STATESUMMARY_H
#define KIV_CONNECTOR_CONNECTOR_STATESUMMARY_H

#include <stdint.h>

#include "connector/connector.h"

// Count an instance that just took its slot. REQUIRES: the connector's childlock held.
void cc_summary_enter(connectorchild_t *cc);
// Stop counting an instance that leaves `children`. REQUIRES: the connector's childlock held.
void cc_summary_leave(connectorchild_t *cc);
// The instance's state changed from `from` to `to`. REQUIRES: its threadlock held.
void cc_summary_move(connectorchild_t *cc, thread_state_t from, thread_state_t to);

namespace statesummary {
constexpr int kFieldBits = 12;
constexpr uint64_t kFieldMask = (1u << kFieldBits) - 1;
enum field_t { OTHER = 0, CONNECTED = 1, IDLE = 2, ERROR = 3, BOUND = 4, NFIELDS = 5 };
// The top bit of every count: set once a count reaches 2048, long before it could carry over.
constexpr uint64_t kHighBits = 0x800800800800800ull;
constexpr uint64_t kOverflow = 1ull << 63;

inline unsigned count(uint64_t word, field_t f) {
  return (unsigned)((word >> (kFieldBits * f)) & kFieldMask);
}
}  // namespace statesummary

// The instances' state from the summary (DEAD without instances, BOUND, CONNECTED, IDLE, ERROR
// or DEAD, as connector_getstate gives them before its marks), or -1 when the summary overflowed.
// Inline: routing reads it for every group member it checks.
static inline int connector_summary_state(const connector_t *connector) {
  using namespace statesummary;
  uint64_t word = __atomic_load_n(&connector->state_summary, __ATOMIC_ACQUIRE);
  if (word & kOverflow) return -1;
  unsigned total = 0;
  for (int f = 0; f < NFIELDS; f++) total += count(word, (field_t)f);
  if (total == 0) return ZRTTHREADSTATE_DEAD;
  if (count(word, BOUND) > 0) return ZRTTHREADSTATE_BOUND;
  if (count(word, CONNECTED) > 0) return ZRTTHREADSTATE_CONNECTED;
  if (count(word, IDLE) == total) return ZRTTHREADSTATE_IDLE;
  if (count(word, ERROR) == total) return ZRTTHREADSTATE_ERROR;
  return ZRTTHREADSTATE_DEAD;
}

#endif  // KIV_CONNECTOR_CONNECTOR_STATESUMMARY_H
