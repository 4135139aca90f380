// The state summary behind connector_getstate: it follows instances into and out of their slots,
// falls back to the locked count for very many instances, and ends where the locked count would
// after concurrent state changes.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "connector/group/group.h"

namespace {

constexpr thread_state_t B = ZRTTHREADSTATE_BOUND, C = ZRTTHREADSTATE_CONNECTED,
                         I = ZRTTHREADSTATE_IDLE, E = ZRTTHREADSTATE_ERROR,
                         D = ZRTTHREADSTATE_DEAD;

// What counting the instances' states gives (no marks).
int Expected(const std::vector<thread_state_t> &states) {
  if (states.empty()) return D;
  int n[ZRTTHREADSTATE_LAST] = {};
  for (thread_state_t s : states) n[s]++;
  if (n[B] > 0) return B;
  if (n[C] > 0) return C;
  if (n[I] == (int)states.size()) return I;
  if (n[E] == (int)states.size()) return E;
  return D;
}

TEST(StateSummary, FollowsInstancesIntoAndOutOfTheirSlots) {
  connector_t *c = connector_create("summary");
  EXPECT_EQ(connector_getstate(c), D);
  connectorchild_t *a = connector_createchild(c);
  connectorchild_t *b = connector_createchild(c);
  EXPECT_EQ(connector_getstate(c), I);
  cc_setstate(a, E);
  cc_setstate(b, E);
  EXPECT_EQ(connector_getstate(c), E);
  cc_setstate(b, ZRTTHREADSTATE_BOUND);
  EXPECT_EQ(connector_getstate(c), B);
  connector_childexit(b);
  EXPECT_EQ(connector_getstate(c), E);
  // An ended instance no longer counts, whatever it does afterwards.
  cc_setstate(b, C);
  EXPECT_EQ(connector_getstate(c), E);
  connectorchild_t *again = connector_createchild(c);  // takes b's slot, starts IDLE
  EXPECT_EQ(again->instance, b->instance);
  EXPECT_EQ(connector_getstate(c), D);  // one ERROR, one IDLE
  cc_setstate(a, I);
  EXPECT_EQ(connector_getstate(c), I);
  // An instance outside the slots (the dummy, or one made on its own) never counts.
  cc_setstate(connector_getdummychild(c), B);
  EXPECT_EQ(connector_getstate(c), I);
  connector_free(c);
}

TEST(StateSummary, VeryManyInstancesAreCountedUnderTheLocks) {
  connector_t *c = connector_create("many");
  std::vector<connectorchild_t *> children;
  for (int i = 0; i < 2100; i++) children.push_back(connector_createchild(c));
  EXPECT_EQ(connector_getstate(c), I);
  cc_setstate(children[1234], B);
  EXPECT_EQ(connector_getstate(c), B);
  connector_childexit(children[1234]);
  cc_setstate(children[7], E);
  EXPECT_EQ(connector_getstate(c), D);
  connector_setflags(c, CONNECTOR_FLAGS_WORD0, CONNECTOR_FLAG_HOLD);
  EXPECT_EQ(connector_getstate(c), D | CONNECTOR_STATE_HELD);
  connector_free(c);
}

// Threads change the states of their own instances while a reader asks for the connector's
// state; every answer is a state, and the last one is what the final states give.
TEST(StateSummary, ConcurrentChangesEndWhereTheCountWould) {
  constexpr int kThreads = 4, kPerThread = 3, kChanges = 4000;
  const thread_state_t kStates[] = {B, C, I, E, D, ZRTTHREADSTATE_NULL};
  connector_t *c = connector_create("busy");
  std::vector<connectorchild_t *> children;
  for (int i = 0; i < kThreads * kPerThread; i++) children.push_back(connector_createchild(c));
  std::vector<thread_state_t> final_states(children.size(), I);
  std::atomic<bool> done{false};
  std::atomic<int> odd{0};
  std::thread reader([&] {
    while (!done.load()) {
      int s = connector_getstate(c);
      if (s != B && s != C && s != I && s != E && s != D) odd++;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; t++) {
    writers.emplace_back([&, t] {
      std::minstd_rand rng(t + 1);
      for (int k = 0; k < kChanges; k++) {
        int i = t * kPerThread + (int)(rng() % kPerThread);
        thread_state_t s = kStates[rng() % 6];
        cc_setstate(children[i], s);
        final_states[i] = s;
      }
    });
  }
  for (std::thread &w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(odd.load(), 0);
  EXPECT_EQ(connector_getstate(c), Expected(final_states));
  connector_free(c);
}

}  // namespace
