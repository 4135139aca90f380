// Instance flags and states: events posted to the state machine, state-change notices, the bounce
// flag, session counting, parked failures, the delivery-report route, and four threads changing
// one instance while a fifth reads it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/accessuser_fixture.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "connector/log/notifiertype.h"
#include "message/queuetype.h"
#include "policy/accesstype.h"
#include "policy/routelist.h"

namespace {

// Each test starts with connector "smsc1" and its instance in slot 0. The instance has no state
// machine until WithMachine is called, because several tests depend on that difference.
class StateFixture : public testing::Test {
 protected:
  void SetUp() override {
    connector_ = connector_create("smsc1");
    connector_->protocol = PROTOCOL_SMPP;
    connector_->first_trn = 1;
    cc_ = connector_createchild(connector_);
  }
  void TearDown() override { connector_free(connector_); }
  // The machine shares the instance's condition variable and belongs to the instance afterwards,
  // so it is released in TearDown along with the connector.
  void WithMachine() { cc_->csm = csm_create(&cc_->cond); }
  std::vector<int> Posted() const {
    std::vector<int> events;
    for (int i = 0; i < csm_posted_count(cc_->csm); i++)
      events.push_back(csm_posted_event(cc_->csm, i));
    return events;
  }

  connector_t *connector_ = nullptr;
  connectorchild_t *cc_ = nullptr;
};

// cc_setflags returns 1 when it posted an event and 0 when it did not. TERMINATE takes precedence
// over BOUNCE, so setting both posts one event, not two. ABORT posts nothing and marks the
// instance's FD as closing instead.
TEST_F(StateFixture, FlagBitsPostTheirEvent) {
  struct {
    int bits;
    std::vector<int> posted;
    bool closing;
  } cases[] = {
      {CC_FLAG_TERMINATE, {CSM_EVENT_TERMINATE}, false},
      {CC_FLAG_BOUNCE, {CSM_EVENT_UNBIND}, false},
      {CC_FLAG_LOGOUT, {CSM_EVENT_UNBIND}, false},
      {CC_FLAG_ABORT, {}, true},
      {CC_FLAG_TERMINATE | CC_FLAG_BOUNCE, {CSM_EVENT_TERMINATE}, false},
      {CC_FLAG_ONE, {}, false},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.bits);
    // Flags, posted events and the closing mark would carry over from one row to the next, so each
    // row rebuilds the fixture. The last connector is freed by the regular TearDown.
    TearDown();
    SetUp();
    WithMachine();
    EXPECT_EQ(cc_setflags(cc_, tc.bits), tc.posted.empty() ? 0 : 1);
    EXPECT_EQ(Posted(), tc.posted);
    EXPECT_EQ((cc_->FD->flags & FB_CLOSING) != 0, tc.closing);
    EXPECT_EQ(cc_getflags(cc_), tc.bits);
  }
}

// The flags are still recorded without a machine; only the event is missing. cc_clearflags returns
// those requested bits that were really set: ONE never was, so TERMINATE alone comes back.
TEST_F(StateFixture, WithoutMachineNothingIsPosted) {
  EXPECT_EQ(cc_setflags(cc_, CC_FLAG_TERMINATE), 0);
  EXPECT_EQ(cc_clearflags(cc_, CC_FLAG_TERMINATE | CC_FLAG_ONE), CC_FLAG_TERMINATE);
  EXPECT_EQ(cc_getflags(cc_), 0);
}

// Lives at namespace scope because the observer is a plain function pointer and its lambda cannot
// capture a local.
std::vector<std::pair<connectorchild_t *, int>> state_notices;

TEST_F(StateFixture, StateChangesNotify) {
  // Created directly, since connector_createchild would hand back an instance that is already IDLE
  // and the silent first step could not be seen. It takes no slot in the connector, so the test
  // destroys it.
  connectorchild_t *fresh = connectorchild_create(connector_, 7);
  state_notices.clear();
  notify_state_change_set_observer(
      [](connectorchild_t *cc, int state) { state_notices.emplace_back(cc, state); });
  struct {
    thread_state_t to;
    int notices;  // notices given so far
  } steps[] = {
      {ZRTTHREADSTATE_IDLE, 0},       // from NULL: silent
      {ZRTTHREADSTATE_CONNECTED, 1},
      {ZRTTHREADSTATE_CONNECTED, 1},  // no change
      {ZRTTHREADSTATE_BOUND, 2},
      {ZRTTHREADSTATE_IDLE, 3},
  };
  for (const auto &step : steps) {
    SCOPED_TRACE(step.to);
    cc_setstate(fresh, step.to);
    ASSERT_EQ((int)state_notices.size(), step.notices);
    EXPECT_EQ(cc_getstate(fresh), step.to);
    if (step.notices > 0) {
      EXPECT_EQ(state_notices.back().first, fresh);
      EXPECT_EQ(state_notices.back().second, (int)step.to);
    }
  }
  // The observer is global and outlives the test, so it has to be removed before later tests
  // change states.
  notify_state_change_set_observer(nullptr);
  connectorchild_destroy(fresh);
}

// The machine and the notifiers take their own locks and may call back into the instance, so
// nothing of the instance may be locked while they run: every call-out finds its locks free.
connectorchild_t *observed_cc = nullptr;
// Collects entries such as "event with userlock". An empty list at the end means that no call-out
// found a lock taken.
std::vector<std::string> held_at_callout;
int callouts = 0;

// Runs inside each call-out and tries the three locks of the instance. Trying instead of locking
// matters: a lock still held by the caller is then reported, where a blocking call would hang the
// test. A lock that was free is given back at once.
void NoteHeldLocks(const char *what) {
  callouts++;
  struct {
    const char *name;
    mutex_t *lock;
  } locks[] = {{"threadlock", &observed_cc->threadlock}, {"userlock", &observed_cc->userlock},
               {"trnlock", &observed_cc->trnlock}};
  for (const auto &l : locks) {
    if (pthread_mutex_trylock(&l.lock->mutex) == 0)
      pthread_mutex_unlock(&l.lock->mutex);
    else
      held_at_callout.push_back(std::string(what) + " with " + l.name);
  }
}

TEST_F(StateFixture, NoInstanceLockIsHeldWhileCallingOut) {
  WithMachine();
  // Must be set before the observers are installed, because NoteHeldLocks follows this pointer on
  // the first call-out.
  observed_cc = cc_;
  held_at_callout.clear();
  callouts = 0;
  csm_set_post_observer([](int) { NoteHeldLocks("event"); });
  notify_state_change_set_observer([](connectorchild_t *, int) { NoteHeldLocks("notice"); });
  cc_setflags(cc_, CC_FLAG_TERMINATE);
  cc_setflags(cc_, CC_FLAG_BOUNCE);
  cc_setflags(cc_, CC_FLAG_LOGOUT);
  cc_signalone(cc_, nullptr);
  cc_setstate(cc_, ZRTTHREADSTATE_CONNECTED);
  cc_setstate(cc_, ZRTTHREADSTATE_BOUND);
  cc_setstate(cc_, ZRTTHREADSTATE_IDLE);
  csm_set_post_observer(nullptr);
  notify_state_change_set_observer(nullptr);
  // TERMINATE, BOUNCE, LOGOUT and cc_signalone post one event each, and the three cc_setstate
  // calls all change the state. The count guards against a pass in which the observers never ran.
  EXPECT_EQ(callouts, 7);  // four events, three notices
  EXPECT_EQ(held_at_callout, std::vector<std::string>{});
}

TEST_F(StateFixture, BounceDisappearsWhenTheConnectionIsGone) {
  struct {
    thread_state_t state;
    bool bounce_kept;
  } cases[] = {
      {ZRTTHREADSTATE_IDLE, false},   {ZRTTHREADSTATE_ERROR, false},
      {ZRTTHREADSTATE_DEAD, false},   {ZRTTHREADSTATE_BOUND, true},
      {ZRTTHREADSTATE_CONNECTED, true},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.state);
    // Every row starts from BOUND, so the bounce flag is set on a live connection and only the
    // following state change can remove it.
    cc_setstate(cc_, ZRTTHREADSTATE_BOUND);
    cc_setflags(cc_, CC_FLAG_BOUNCE | CC_FLAG_ONE);
    cc_setstate(cc_, tc.state);
    EXPECT_EQ((cc_getflags(cc_) & CC_FLAG_BOUNCE) != 0, tc.bounce_kept);
    // ONE has to survive in every row, which shows that the state change drops the bounce bit
    // alone and not the whole word.
    EXPECT_TRUE(cc_getflags(cc_) & CC_FLAG_ONE);
    cc_clearflags(cc_, ~0);
  }
}

TEST_F(StateFixture, IdleAndConnectedQueries) {
  cc_setstate(cc_, ZRTTHREADSTATE_BOUND);
  EXPECT_TRUE(connector_isconnected(cc_));
  EXPECT_FALSE(cc_isidle(cc_));
  // cc_setidle returns whether the instance was idle already: 0 on the first call, which makes it
  // idle, and 1 on the second.
  EXPECT_EQ(cc_setidle(cc_), 0);
  EXPECT_EQ(cc_getstate(cc_), ZRTTHREADSTATE_IDLE);
  EXPECT_EQ(cc_setidle(cc_), 1);
  cc_setreaderstate(cc_, ZRTTHREADSTATE_CONNECTED);
  EXPECT_EQ(cc_getreaderstate(cc_), ZRTTHREADSTATE_CONNECTED);
  // The answer follows the reader's state: false while the reader is CONNECTED, true once it is
  // DEAD.
  EXPECT_FALSE(cc_testandclear_reader(cc_));
  cc_setreaderstate(cc_, ZRTTHREADSTATE_DEAD);
  EXPECT_TRUE(cc_testandclear_reader(cc_));
  cc_setbindtype(cc_, BINDTYPE_TRX);
  EXPECT_EQ(cc_getbindtype(cc_), BINDTYPE_TRX);
  cc_setflags(cc_, CC_FLAG_WAIT_ACCEPT);
  EXPECT_TRUE(cc_testandclear(cc_));
  EXPECT_FALSE(cc_is_paused(cc_));
  cc_setflags(cc_, CC_FLAG_READER_PAUSED);
  EXPECT_TRUE(cc_is_paused(cc_));
}

// Registering the same instance twice counts once, so cc_ and other make two. The second
// unregister returns 0 and must not lower the count again.
TEST_F(StateFixture, SessionsAreCountedOnce) {
  connectorchild_t *other = connector_createchild(connector_);
  int inuse = -1, maxinuse = -1;
  cc_register_instance(cc_);
  cc_register_instance(cc_);
  cc_register_instance(other);
  connector_instances_inuse(connector_, &inuse, &maxinuse);
  EXPECT_EQ(inuse, 2);
  EXPECT_EQ(maxinuse, 2);
  EXPECT_EQ(cc_unregister_instance(cc_), 1);
  EXPECT_EQ(cc_unregister_instance(cc_), 0);
  // Either output pointer may be null when the caller wants one number only. maxinuse is a
  // high-water mark: it stays at 2 after the number in use has dropped to 1.
  connector_instances_inuse(connector_, &inuse, nullptr);
  EXPECT_EQ(inuse, 1);
  connector_instances_inuse(connector_, nullptr, &maxinuse);
  EXPECT_EQ(maxinuse, 2);
  EXPECT_EQ(cc_unregister_instance(nullptr), 0);
}

// Two failures are parked before the instance thread looks, and both must arrive. With room for
// just one, the second would overwrite the first.
TEST_F(StateFixture, FailuresParkedBeforeTheInstanceLooksAreAllTaken) {
  QE *first = qe_create();
  QE *second = qe_create();
  connector_mark_fail(cc_, first, 1, CONNECTOR_EVENT_SEND, 0);  // status 0: nothing
  EXPECT_FALSE(cc_getflags(cc_) & CC_FLAG_FAILED);

  connectorthread_t ct;
  // The instance is examined in two steps: ct_update takes the snapshot of its flags, then
  // ct_isfailed moves the parked failures into ct.failures and returns how many it took.
  ct_init(&ct, cc_, CT_FLAG_WRITER);
  ct_update(&ct);
  EXPECT_EQ(ct_isfailed(&ct), 0);

  connector_mark_fail(cc_, first, 1, CONNECTOR_EVENT_SEND, 13);
  connector_mark_fail(cc_, second, 2, CONNECTOR_EVENT_CONNECT, 17);
  ct_update(&ct);
  EXPECT_EQ(ct_isfailed(&ct), 2);
  ASSERT_EQ(pbuf_size(&ct.failures), 2);
  auto *a = static_cast<cc_failure_t *>(pbuf_getat(&ct.failures, 0));
  auto *b = static_cast<cc_failure_t *>(pbuf_getat(&ct.failures, 1));
  EXPECT_EQ(a->qe, first);
  EXPECT_EQ(a->status, 13);
  EXPECT_EQ(b->qe, second);
  EXPECT_EQ(b->event, CONNECTOR_EVENT_CONNECT);
  EXPECT_EQ(b->level, 2);
  // Taking the failures clears the flag both in the instance and in the snapshot. If either copy
  // stayed set, the next ct_isfailed would not return 0.
  EXPECT_FALSE(cc_getflags(cc_) & CC_FLAG_FAILED);
  EXPECT_FALSE(ct.cc_flags & CC_FLAG_FAILED);
  EXPECT_EQ(ct_isfailed(&ct), 0);
  ct_destroy(&ct);
  // The failure records only refer to the messages, so these are still the test's to free once the
  // context is gone.
  qe_free0(first);
  qe_free0(second);
}

// A reader marking failures while the instance thread takes them: every failure is taken once,
// none is overwritten by the next.
TEST_F(StateFixture, FailuresMarkedWhileTakenAreNeverLost) {
  constexpr int kFailures = 2000;
  std::atomic<bool> marked{false};
  std::thread reader([&] {
    for (int i = 1; i <= kFailures; i++)
      connector_mark_fail(cc_, nullptr, 1, CONNECTOR_EVENT_SEND, i);
    marked = true;
  });
  connectorthread_t ct;
  ct_init(&ct, cc_, CT_FLAG_WRITER);
  // The flag is read before the failures are taken, not after. Once it reads true, everything has
  // been parked, so this last pass collects the rest. Reading it after the pass could end the loop
  // with failures still parked in between.
  for (bool last = false; !last;) {
    last = marked.load();
    ct_update(&ct);
    ct_isfailed(&ct);
  }
  reader.join();
  std::vector<int> statuses;
  for (int i = 0; i < pbuf_size(&ct.failures); i++)
    statuses.push_back(static_cast<cc_failure_t *>(pbuf_getat(&ct.failures, i))->status);
  ASSERT_EQ(statuses.size(), static_cast<size_t>(kFailures));
  // Marking starts at status 1 because status 0 parks nothing, so position i must hold i + 1.
  for (int i = 0; i < kFailures; i++) EXPECT_EQ(statuses[(size_t)i], i + 1);  // in marking order
  ct_destroy(&ct);
}

// The rows remove one source at a time from the top, which shows the order: ROUTE on the report,
// ROUTEDLR on the connector, the global value, and last ROUTEDLR on the report. An empty global
// value counts as not set. With no source left, the route is empty and reason stays null.
TEST_F(StateFixture, DlrRouteReasons) {
  QE *qe = qe_create();
  struct {
    const char *set_qe_route, *set_connector, *set_global, *set_qe_routedlr;
    const char *route, *reason;
  } cases[] = {
      {"r1", "c1", "g1", "d1", "r1", "ROUTE on dlr"},
      {nullptr, "c1", "g1", "d1", "c1", "ROUTEDLR on connector"},
      {nullptr, nullptr, "g1", "d1", "g1", "global ROUTEDLR"},
      {nullptr, nullptr, "", "d1", "d1", "ROUTEDLR on dlr"},
      {nullptr, nullptr, "", nullptr, "", nullptr},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.route);
    // The message and the connector are shared by all rows, so the options of the previous row
    // have to go first.
    qe_option_delete(qe, OZM_KEY_ROUTE);
    qe_option_delete(qe, OZM_KEY_ROUTEDLR);
    ozm_option_delete(&connector_->oh_default, OZM_KEY_ROUTEDLR);
    if (tc.set_qe_route) qe_option_replace(qe, OZM_KEY_ROUTE, tc.set_qe_route);
    if (tc.set_qe_routedlr) qe_option_replace(qe, OZM_KEY_ROUTEDLR, tc.set_qe_routedlr);
    if (tc.set_connector) ozm_option_replace(&connector_->oh_default, OZM_KEY_ROUTEDLR, tc.set_connector);
    connector_set_global_routedlr(slice_from_str(tc.set_global));
    const char *reason = nullptr;
    slice_t route = connector_get_dlr_route(connector_, qe, &reason);
    // The pointer is checked because a std::string must not be built from a null one.
    EXPECT_EQ(std::string(route.ptr ? (const char *)route.ptr : "", route.len), tc.route);
    if (tc.reason) {
      EXPECT_STREQ(reason, tc.reason);
    } else {
      EXPECT_EQ(reason, nullptr);
    }
  }
  // The global route outlives this test and would redirect reports in later ones.
  connector_set_global_routedlr(slice_from_str(""));
  qe_free0(qe);
}

TEST_F(StateFixture, UserRoutesReplaceTheMessagesOwn) {
  QE *qe = qe_create();
  qe_option_replace(qe, OZM_KEY_AUROUTE, "old");
  qe_option_replace(qe, OZM_KEY_ROUTESAT, "oldsat");
  // A routing file named on the message itself never counts: only an account names one.
  qe_option_replace(qe, OZM_KEY_AUROUTELIST, "/etc/passwd");
  cc_set_au_routes(cc_, qe);  // no user: nothing else changes
  EXPECT_STREQ(qe_option_get(qe, OZM_KEY_AUROUTE), "old");
  EXPECT_EQ(qe_option_get_slice(qe, OZM_KEY_AUROUTELIST).len, 0u);
  // The first call removed the option, so it is put back to show that a user without a route list
  // does not let it through either.
  qe_option_replace(qe, OZM_KEY_AUROUTELIST, "/etc/passwd");

  accessuser_t *au = test_accessuser("alice");
  vbuf_append(&au->route, "smsc2");
  cc_->au = au;
  cc_set_au_routes(cc_, qe);
  EXPECT_STREQ(qe_option_get(qe, OZM_KEY_AUROUTE), "smsc2");
  EXPECT_STREQ(qe_option_get(qe, OZM_KEY_ROUTESAT), "oldsat");  // the user has no SAT route
  EXPECT_EQ(qe_option_get_slice(qe, OZM_KEY_AUROUTELIST).len, 0u);
  vbuf_append(&au->routesat, "satroute");
  cc_set_au_routes(cc_, qe);
  EXPECT_STREQ(qe_option_get(qe, OZM_KEY_ROUTESAT), "satroute");
  // Now the account names a routing file, and the message receives the name of that list in place
  // of the one it carried.
  au->routelist = routelist_load(nullptr, slice_from_str("alice.rt"));
  cc_set_au_routes(cc_, qe);
  EXPECT_STREQ(qe_option_get(qe, OZM_KEY_AUROUTELIST), "alice.rt");
  au->routelist = nullptr;
  // The instance is freed later, in TearDown, so it must not keep pointing to an account that is
  // gone by then.
  cc_->au = nullptr;
  accessuser_free(au);
  qe_free0(qe);
}

// BOUNCE alone does not end an instance, whereas ABORT, REFRESH_LOCKED and TERMINATE each do. The
// last row sets no instance flag at all: the removed mark on the connector is enough.
TEST_F(StateFixture, ShouldTerminate) {
  struct {
    int bits;
    int flags2;
    int expected;
  } cases[] = {
      {0, 0, 0},
      {CC_FLAG_ABORT, 0, 1},
      {CC_FLAG_REFRESH_LOCKED, 0, 1},
      {CC_FLAG_TERMINATE, 0, 1},
      {CC_FLAG_BOUNCE, 0, 0},
      {0, CONNECTOR_FLAG2_REMOVED, 1},  // the connector was removed by a reload
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.bits);
    cc_clearflags(cc_, ~0);
    cc_setflags(cc_, tc.bits);
    // The connector's flag word is kept between rows, so it is emptied before the row's own bits
    // are set.
    connector_clearflags(connector_, CONNECTOR_FLAGS_WORD1, ~0);
    connector_setflags(connector_, CONNECTOR_FLAGS_WORD1, tc.flags2);
    EXPECT_EQ(connector_shouldterminate(cc_), tc.expected);
  }
  EXPECT_EQ(connector_shouldterminate(nullptr), 0);
}

TEST_F(StateFixture, SignalOneSparesAnOutgoingProxySession) {
  WithMachine();
  cc_signalone(cc_, nullptr);
  EXPECT_EQ(cc_getflags(cc_), CC_FLAG_TERMINATE | CC_FLAG_BOUNCE);

  connector_t *out = connector_create("out");
  out->type = 2;
  connectorchild_t *proxied = connector_createchild(out);
  // The entry names smsc1 and instance 0, which is cc_ itself; that is how connector_getmyproxycc
  // finds it. Having this partner on an outgoing connector is what makes cc_signalone leave the
  // flags at 0.
  auto *partner = static_cast<proxyentryinfo_t *>(calloc(1, sizeof(proxyentryinfo_t)));
  partner->connector = connector_;
  partner->instance = 0;
  pbuf_append(&proxied->proxyinfo->entries, partner);
  cc_signalone(proxied, nullptr);
  EXPECT_EQ(cc_getflags(proxied), 0);
  EXPECT_EQ(connector_getmyproxycc(proxied), cc_);
  // Takes the proxied instance and its partner entry along. The entry only refers to connector_,
  // which remains in use below.
  connector_free(out);

  connectorchild_t *reader = connector_createchild(connector_);
  cc_signalreader(reader);
  EXPECT_EQ(cc_getflags(reader), CC_FLAG_ABORT);
}

// The context holds copies taken by ct_update. A later change to the instance or connector shows
// there only after another update, so the values are all set first.
TEST_F(StateFixture, ContextSnapshot) {
  connector_->opsmaxoutstanding = 7;
  connector_->opsmaxpending = 9;
  connector_->flags3 = 0x400;
  cc_setflags(cc_, CC_FLAG_ONE);
  cc_setstate(cc_, ZRTTHREADSTATE_BOUND);
  vbuf_set_slice(&cc_->username_buf, slice_from_str("alice"));
  pbuf_append(&cc_->pending_replies, oppending_create());
  connectorthread_t ct;
  ct_init(&ct, cc_, CT_FLAG_WRITER);
  EXPECT_EQ(ct.cc_flags, 0);  // time only at initialisation
  ct_update(&ct);
  EXPECT_EQ(ct.cc_flags, CC_FLAG_ONE);
  EXPECT_EQ(ct.state, ZRTTHREADSTATE_BOUND);
  EXPECT_EQ(ct.opsmaxoutstanding, 7);
  EXPECT_EQ(ct.opsmaxpending, 9);
  // The connector's flag words are indexed from zero, so flags3 appears at index 2.
  EXPECT_EQ(ct.connector_flags[2], 0x400);
  EXPECT_STREQ(vbuf_tostring(&ct.username), "alice");
  EXPECT_EQ(ct.pending_replies, 1);
  EXPECT_EQ(ct.opssent, 0);
  EXPECT_GT(ct.now.monotonic.tv_sec + ct.now.monotonic.tv_usec, 0);
  ct_destroy(&ct);
}

// Four threads take transaction numbers and change flags and states while a fifth reads: every
// number is handed out once and the reader never sees a torn state.
TEST_F(StateFixture, FourWritersAndAReader) {
  // The machine is needed so that the events posted by the LOGOUT thread can be counted at the
  // end.
  WithMachine();
  constexpr int kPerThread = 5000;
  // Each writer appends to a vector of its own, so the test needs no lock that might hide a race
  // in cc_trninc.
  std::vector<std::vector<int>> trns(4);
  std::atomic<bool> done{false};
  std::atomic<long> reads{0};
  std::thread reader([&] {
    connectorthread_t ct;
    ct_init(&ct, cc_, CT_FLAG_READER);
    while (!done.load()) {
      ct_update(&ct);
      thread_state_t s = cc_getstate(cc_);
      EXPECT_TRUE(s == ZRTTHREADSTATE_IDLE || s == ZRTTHREADSTATE_CONNECTED ||
                  s == ZRTTHREADSTATE_BOUND);
      // The writers use bits 4 to 7, that is 0x10 to 0x80, so no bit above 0xFF may ever show up.
      EXPECT_EQ(cc_getflags(cc_) & ~0xFF, 0);
      reads++;
    }
    ct_destroy(&ct);
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; t++) {
    writers.emplace_back([&, t] {
      // Each thread sets and clears a bit that no other thread touches. If updates of the shared
      // word were not atomic, one thread could undo another's change and the final flags would not
      // be 0.
      int bit = 1 << (t + 4);  // LOGOUT, REFRESH_LOCKED, JUST_CONNECTED, CLOSING
      static const thread_state_t states[] = {ZRTTHREADSTATE_CONNECTED, ZRTTHREADSTATE_BOUND,
                                              ZRTTHREADSTATE_IDLE};
      for (int i = 0; i < kPerThread; i++) {
        trns[(size_t)t].push_back(cc_trninc(cc_));
        cc_setflags(cc_, bit);
        // Adding t shifts the cycle, so at the same i the threads ask for different states: thread
        // 0 begins with CONNECTED, thread 1 with BOUND and thread 2 with IDLE.
        cc_setstate(cc_, states[(i + t) % 3]);
        cc_clearflags(cc_, bit);
      }
    });
  }
  for (auto &w : writers) w.join();
  // Set only after all writers have been joined, so the reader keeps taking snapshots during the
  // whole run.
  done = true;
  reader.join();

  std::vector<int> all;
  for (const auto &v : trns) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  // After sorting, a number handed out twice would sit next to its twin. With 20000 distinct
  // numbers, a lowest of 1 and a highest of 4 * 5000 = 20000, there can be no gap either.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.front(), 1);
  EXPECT_EQ(all.back(), 4 * kPerThread);
  EXPECT_EQ(cc_getflags(cc_), 0);
  EXPECT_GT(reads.load(), 0);
  // LOGOUT was set kPerThread times: one UNBIND each.
  EXPECT_EQ(csm_posted_count(cc_->csm), kPerThread);
}

}  // namespace
