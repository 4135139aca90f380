// The connection state machine: the event rules (state, flags and how the thread is woken), a
// null machine, the names, wakes that never block while the thread is busy, and a message held
// by a machine that ends before its connection is made.
#include <errno.h>
#include <event2/event.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/csm.h"
#include "connector/group/group.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"

namespace {

int Drain(csm_t *csm) {
  char buf[4096];
  int total = 0;
  for (ssize_t n; (n = read(csm->selfpipe[0], buf, sizeof buf)) > 0;) total += (int)n;
  // Drained as the loop drains it: the next wake writes a byte again.
  zrtcond_lock(csm->cond);
  csm->wake_written = 0;
  zrtcond_unlock(csm->cond);
  return total;
}

void Set(csm_t *csm, csm_state_t state, int flags) {
  zrtcond_lock(csm->cond);
  csm->state = state;
  csm->flags = flags;
  zrtcond_unlock(csm->cond);
}

// Whether a thread waiting on the machine's condition is woken by posting event (it gives up after
// ms). The waiter is inside its wait before the post: it holds the mutex until it waits.
bool WakesWaiter(csm_t *csm, int event, int *arg, int ms = 300) {
  std::atomic<bool> ready{false};
  std::promise<int> result;
  std::thread waiter([&] {
    zrtcond_lock(csm->cond);
    ready = true;
    int rc = zrtcond_wait(csm->cond, ms);
    zrtcond_unlock(csm->cond);
    result.set_value(rc);
  });
  while (!ready) std::this_thread::yield();
  zrtcond_lock(csm->cond);  // taken only once the waiter waits
  zrtcond_unlock(csm->cond);
  EXPECT_EQ(csm_handle_event(csm, event, arg), 1);
  const int rc = result.get_future().get();
  waiter.join();
  return rc == 0;
}

class MachineTest : public testing::Test {
 protected:
  void SetUp() override {
    zrtcond_init(&cond_);
    csm_ = csm_create(&cond_);
    ASSERT_NE(csm_, nullptr);
  }
  void TearDown() override {
    csm_free(csm_);
    zrtcond_destroy(&cond_);
  }
  zrtcond_t cond_;
  csm_t *csm_ = nullptr;
};

enum Wake { NONE, PIPE, COND };
const int NO_ARG = -1;

TEST_F(MachineTest, EventRules) {
  const int RUN = CSM_FLAG_RUN_EVENT_LOOP, PROXY = CSM_FLAG_PROXY;
  struct {
    csm_state_t state;
    int flags;
    int event;
    int arg;  // NO_ARG: null
    csm_state_t to;
    int flags_after;
    Wake wake;
  } cases[] = {
      // Events acting whatever the state.
      {CSM_STATE_ACTIVE, RUN, CSM_EVENT_BIND_RESPONSE_SENT, NO_ARG, CSM_STATE_ACTIVE,
       RUN | CSM_FLAG_BIND_RESPONSE_SENT, PIPE},
      {CSM_STATE_ACTIVE, RUN, CSM_EVENT_GOT_UNBIND_REQUEST, NO_ARG, CSM_STATE_DISCONNECTED, RUN,
       PIPE},
      {CSM_STATE_BOUND, 0, CSM_EVENT_BIND, NO_ARG, CSM_STATE_BOUND, CSM_FLAG_PROXY_CAN_BIND, COND},
      {CSM_STATE_IDLE, 0, CSM_EVENT_TERMINATE, NO_ARG, CSM_STATE_IDLE, CSM_FLAG_TERMINATE, COND},
      {CSM_STATE_ACTIVE, RUN, CSM_EVENT_TERMINATE, NO_ARG, CSM_STATE_ACTIVE,
       RUN | CSM_FLAG_TERMINATE, PIPE},
      // A lost connection.
      {CSM_STATE_CONNECTING, 0, CSM_EVENT_READ_FATAL, NO_ARG, CSM_STATE_FAILED, 0, COND},
      {CSM_STATE_BIND_OUT, RUN, CSM_EVENT_READ_FATAL, NO_ARG, CSM_STATE_DISCONNECTED, RUN, PIPE},
      {CSM_STATE_BIND_SENT, RUN, CSM_EVENT_READ_FATAL, NO_ARG, CSM_STATE_DISCONNECTED, RUN, PIPE},
      {CSM_STATE_SET_BOUND, RUN, CSM_EVENT_READ_FATAL, NO_ARG, CSM_STATE_DISCONNECTED, RUN, PIPE},
      {CSM_STATE_DISCONNECTED, RUN, CSM_EVENT_READ_FATAL, NO_ARG, CSM_STATE_DISCONNECTED, RUN,
       PIPE},
      {CSM_STATE_ACTIVE, RUN, CSM_EVENT_READ_FATAL, NO_ARG, CSM_STATE_DISCONNECTED, RUN, PIPE},
      {CSM_STATE_ACTIVE, RUN | PROXY | CSM_FLAG_PROXY_CAN_BIND, CSM_EVENT_READ_FATAL, NO_ARG,
       CSM_STATE_STOP_PROXY, RUN | PROXY, PIPE},
      // Ignored before a connection exists.
      {CSM_STATE_IDLE, RUN, CSM_EVENT_UNBIND, NO_ARG, CSM_STATE_IDLE, RUN, NONE},
      {CSM_STATE_LISTENING, 0, CSM_EVENT_UNBIND, NO_ARG, CSM_STATE_LISTENING, 0, NONE},
      {CSM_STATE_FAILED, RUN, CSM_EVENT_UNBIND, NO_ARG, CSM_STATE_FAILED, RUN, NONE},
      {CSM_STATE_ERROR, RUN, CSM_EVENT_UNBIND, NO_ARG, CSM_STATE_ERROR, RUN, NONE},
      {CSM_STATE_ACTIVE, RUN, CSM_EVENT_UNBIND, NO_ARG, CSM_STATE_ACTIVE, RUN | CSM_FLAG_UNBIND,
       PIPE},
      {CSM_STATE_LISTENING, RUN, CSM_EVENT_ALL_PROXIES_GONE, NO_ARG, CSM_STATE_LISTENING, RUN,
       NONE},
      {CSM_STATE_IDLE, 0, CSM_EVENT_ALL_PROXIES_GONE, NO_ARG, CSM_STATE_IDLE, 0, NONE},
      {CSM_STATE_CONNECTED_IN, RUN, CSM_EVENT_ALL_PROXIES_GONE, NO_ARG, CSM_STATE_CONNECTED_IN,
       RUN | CSM_FLAG_ALL_PROXIES_GONE, PIPE},
      // Sending.
      {CSM_STATE_IDLE, 0, CSM_EVENT_DATA_TO_SEND, NO_ARG, CSM_STATE_IDLE, 0, COND},
      {CSM_STATE_ACTIVE, RUN, CSM_EVENT_DATA_TO_SEND, NO_ARG, CSM_STATE_SEND_PDUS, RUN, PIPE},
      // Outside ACTIVE: noted, so that a pass that sends (and may have counted) sends again and a
      // session not yet ACTIVE sends once it is.
      {CSM_STATE_BIND_SENT, RUN, CSM_EVENT_DATA_TO_SEND, NO_ARG, CSM_STATE_BIND_SENT,
       RUN | CSM_FLAG_MORE_TO_SEND, NONE},
      {CSM_STATE_BOUND, RUN, CSM_EVENT_DATA_TO_SEND, NO_ARG, CSM_STATE_BOUND,
       RUN | CSM_FLAG_MORE_TO_SEND, NONE},
      {CSM_STATE_SEND_PDUS, RUN, CSM_EVENT_DATA_TO_SEND, NO_ARG, CSM_STATE_SEND_PDUS,
       RUN | CSM_FLAG_MORE_TO_SEND, PIPE},
      {CSM_STATE_ACTIVE, RUN, CSM_EVENT_WINDOW_IS_FULL, NO_ARG, CSM_STATE_WINDOW_FULL, RUN, NONE},
      {CSM_STATE_SEND_PDUS, RUN, CSM_EVENT_WINDOW_IS_FULL, NO_ARG, CSM_STATE_WINDOW_FULL, RUN,
       NONE},
      {CSM_STATE_IDLE, 0, CSM_EVENT_WINDOW_IS_FULL, NO_ARG, CSM_STATE_IDLE, 0, NONE},
      {CSM_STATE_WINDOW_FULL, RUN, CSM_EVENT_GOT_MSG_RESPONSE, NO_ARG, CSM_STATE_ACTIVE, RUN,
       PIPE},
      {CSM_STATE_ACTIVE, RUN, CSM_EVENT_GOT_MSG_RESPONSE, NO_ARG, CSM_STATE_ACTIVE, RUN, PIPE},
      {CSM_STATE_SEND_PDUS, RUN, CSM_EVENT_GOT_MSG_RESPONSE, NO_ARG, CSM_STATE_SEND_PDUS, RUN,
       PIPE},
      {CSM_STATE_IDLE, 0, CSM_EVENT_GOT_MSG_RESPONSE, NO_ARG, CSM_STATE_IDLE, 0, NONE},
      {CSM_STATE_IDLE, 0, CSM_EVENT_ENTRY_IN_QUEUE, NO_ARG, CSM_STATE_IDLE, 0, COND},
      {CSM_STATE_BOUND, 0, CSM_EVENT_ENTRY_IN_QUEUE, NO_ARG, CSM_STATE_BOUND, 0, COND},
      {CSM_STATE_ACTIVE, RUN, CSM_EVENT_ENTRY_IN_QUEUE, NO_ARG, CSM_STATE_ACTIVE, RUN, PIPE},
      {CSM_STATE_BIND_SENT, RUN, CSM_EVENT_ENTRY_IN_QUEUE, NO_ARG, CSM_STATE_BIND_SENT, RUN,
       NONE},
      // Connecting and logging in.
      {CSM_STATE_IDLE, 0, CSM_EVENT_OK_TO_CONNECT, NO_ARG, CSM_STATE_CONNECTING, 0, COND},
      {CSM_STATE_ACTIVE, RUN, CSM_EVENT_OK_TO_CONNECT, NO_ARG, CSM_STATE_ACTIVE, RUN, NONE},
      {CSM_STATE_CONNECTING, 0, CSM_EVENT_CONNECTED, NO_ARG, CSM_STATE_CONNECTED_OUT, 0, NONE},
      {CSM_STATE_GET_PROXY_IN, RUN, CSM_EVENT_CONNECTED, NO_ARG, CSM_STATE_CONNECTED_IN, RUN,
       NONE},
      {CSM_STATE_CONNECTED_OUT, RUN, CSM_EVENT_GOT_BIND_RESPONSE, NO_ARG, CSM_STATE_SET_BOUND,
       RUN, PIPE},
      {CSM_STATE_BIND_SENT, RUN, CSM_EVENT_GOT_BIND_RESPONSE, NO_ARG, CSM_STATE_SET_BOUND, RUN,
       PIPE},
      {CSM_STATE_BIND_SENT, RUN, CSM_EVENT_GOT_BIND_RESPONSE, 0, CSM_STATE_SET_BOUND, RUN, PIPE},
      {CSM_STATE_BIND_SENT, RUN, CSM_EVENT_GOT_BIND_RESPONSE, 3, CSM_STATE_DISCONNECTED, RUN,
       PIPE},
      {CSM_STATE_CONNECTED_IN, RUN, CSM_EVENT_GOT_BIND_RESPONSE, NO_ARG, CSM_STATE_DISCONNECTED,
       RUN, PIPE},
      {CSM_STATE_PROXY_BIND_SENT, RUN, CSM_EVENT_GOT_BIND_RESPONSE, NO_ARG,
       CSM_STATE_PROXY_SLAVE_BOUND, RUN, PIPE},
      {CSM_STATE_ACTIVE, RUN, CSM_EVENT_GOT_BIND_RESPONSE, 3, CSM_STATE_ACTIVE, RUN, NONE},
      {CSM_STATE_CONNECTED_IN, RUN, CSM_EVENT_CAN_RECEIVE, NO_ARG, CSM_STATE_CONNECTED_IN,
       RUN | CSM_FLAG_ADD_SESSION, NONE},
      {CSM_STATE_BOUND, RUN, CSM_EVENT_CAN_RECEIVE, NO_ARG, CSM_STATE_BOUND, RUN, NONE},
      {CSM_STATE_CONNECTED_IN, RUN, CSM_EVENT_GOT_BIND_REQUEST, NO_ARG, CSM_STATE_BOUND, RUN,
       PIPE},
      {CSM_STATE_CONNECTED_IN, RUN | PROXY, CSM_EVENT_GOT_BIND_REQUEST, NO_ARG,
       CSM_STATE_PROXY_SLAVE_BIND, RUN | PROXY, PIPE},
      {CSM_STATE_PROXY_SLAVE_BINDING, RUN, CSM_EVENT_SLAVE_IS_BOUND, NO_ARG, CSM_STATE_BOUND, RUN,
       PIPE},
      {CSM_STATE_PROXY_SLAVE_BIND, RUN, CSM_EVENT_SLAVE_IS_BOUND, NO_ARG, CSM_STATE_BOUND, RUN,
       PIPE},
      // Logging out.
      {CSM_STATE_CLOSING_OUT, 0, CSM_EVENT_GOT_UNBIND_RESPONSE, NO_ARG, CSM_STATE_DISCONNECTED, 0,
       NONE},
      {CSM_STATE_CLOSING_OUT, 0, CSM_EVENT_UNBIND_SENT, NO_ARG, CSM_STATE_UNBIND_SENT, 0, NONE},
      {CSM_STATE_UNBIND_SENT, RUN, CSM_EVENT_GOT_UNBIND_RESPONSE, NO_ARG, CSM_STATE_DISCONNECTED,
       RUN, PIPE},
      {CSM_STATE_ACTIVE, RUN, CSM_EVENT_GOT_UNBIND_RESPONSE, NO_ARG, CSM_STATE_ACTIVE, RUN, NONE},
      // Events without a rule, and numbers outside the table.
      {CSM_STATE_ACTIVE, RUN, CSM_EVENT_TIMEOUT_ETC, NO_ARG, CSM_STATE_ACTIVE, RUN, NONE},
      {CSM_STATE_ACTIVE, RUN, CSM_EVENT_GOT_FAILED_RESPONSE, NO_ARG, CSM_STATE_ACTIVE, RUN, NONE},
      {CSM_STATE_IDLE, 0, CSM_EVENT_GOT_FAILED_RESPONSE, NO_ARG, CSM_STATE_IDLE, 0, NONE},
      {CSM_STATE_ACTIVE, RUN, CSM_EVENT_NONE, NO_ARG, CSM_STATE_ACTIVE, RUN, NONE},
      {CSM_STATE_ACTIVE, RUN, 99, NO_ARG, CSM_STATE_ACTIVE, RUN, NONE},
      {CSM_STATE_IDLE, 0, -1, NO_ARG, CSM_STATE_IDLE, 0, NONE},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(std::string(csm_state_name(tc.state)) + " " + csm_flag_name(tc.flags) + " " +
                 csm_event_name(tc.event) + " arg " + std::to_string(tc.arg));
    Set(csm_, tc.state, tc.flags);
    csm_->threadstate = ZRTTHREADSTATE_IDLE;
    Drain(csm_);
    int value = tc.arg;
    int *arg = tc.arg == NO_ARG ? nullptr : &value;
    if (tc.wake == COND) {
      EXPECT_TRUE(WakesWaiter(csm_, tc.event, arg));
      EXPECT_EQ(Drain(csm_), 0);  // without the loop flag the pipe stays empty
    } else if (tc.wake == NONE && !(tc.flags & RUN)) {
      EXPECT_FALSE(WakesWaiter(csm_, tc.event, arg, 100));
      EXPECT_EQ(Drain(csm_), 0);
    } else {
      EXPECT_EQ(csm_handle_event(csm_, tc.event, arg), 1);
      EXPECT_EQ(Drain(csm_), tc.wake == PIPE ? 1 : 0);
    }
    EXPECT_EQ(csm_get_state(csm_), tc.to);
    EXPECT_EQ(csm_get_flags(csm_), tc.flags_after) << csm_flag_name(csm_get_flags(csm_));
    if (tc.event == CSM_EVENT_CONNECTED && tc.state == CSM_STATE_CONNECTING) {
      EXPECT_EQ(csm_->threadstate, ZRTTHREADSTATE_CONNECTED);
    }
  }
  // An ignored event wakes nobody, also a waiter on the condition.
  Set(csm_, CSM_STATE_IDLE, 0);
  EXPECT_FALSE(WakesWaiter(csm_, CSM_EVENT_UNBIND, nullptr));
}

TEST(Machine, NullMachine) {
  EXPECT_EQ(csm_handle_event(nullptr, CSM_EVENT_TERMINATE, nullptr), 0);
  int arg = 1;
  EXPECT_EQ(csm_handle_event(nullptr, CSM_EVENT_GOT_BIND_RESPONSE, &arg), 0);
  EXPECT_EQ(csm_run(nullptr, nullptr), 0);
  EXPECT_EQ(csm_get_qe(nullptr), nullptr);
  EXPECT_EQ(csm_posted_count(nullptr), 0);
  csm_free(nullptr);
}

TEST(Machine, Names) {
  EXPECT_STREQ(csm_flag_name(0x21), "TERMINATE | RUN_EVENT_LOOP");
  EXPECT_STREQ(csm_flag_name(0), "-");
  EXPECT_STREQ(csm_flag_name(0x1ff),
               "TERMINATE | PROXY | PROXY_CAN_BIND | BIND_RESPONSE_SENT | ALL_PROXIES_GONE | "
               "RUN_EVENT_LOOP | UNBIND | ADD_SESSION | SESSION_OK");
  EXPECT_STREQ(csm_flag_name(0x200), "MORE_TO_SEND");
  EXPECT_STREQ(csm_flag_name(0x400), "unknown");
  EXPECT_STREQ(csm_state_name(CSM_STATE_PROXY_SLAVE_BOUND), "PROXY_SLAVE_BOUND");
  EXPECT_STREQ(csm_state_name(CSM_STATE_TERMINATED), "TERMINATED");
  EXPECT_STREQ(csm_event_name(CSM_EVENT_CAN_RECEIVE), "CAN_RECEIVE");
  for (int out : {-1, 4, 98, 100}) EXPECT_STREQ(csm_state_name(out), "unknown") << out;
  for (int out : {-1, 22}) EXPECT_STREQ(csm_event_name(out), "unknown") << out;
}

// While the instance thread is busy (connecting, paused for a reload) nobody drains the pipe: the
// posters must not block once it is full, and the thread's loop still sees a wake.
TEST_F(MachineTest, WakesNeverBlockAPoster) {
  Set(csm_, CSM_STATE_ACTIVE, CSM_FLAG_RUN_EVENT_LOOP);
  auto posting = std::async(std::launch::async, [this] {
    for (int i = 0; i < 100000; i++) csm_handle_event(csm_, CSM_EVENT_GOT_MSG_RESPONSE, nullptr);
  });
  if (posting.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "a post blocked on the full pipe";
    while (posting.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
      Drain(csm_);
  }
  EXPECT_EQ(csm_posted_count(csm_), 100000);
  EXPECT_EQ(csm_posted_event(csm_, 99999), CSM_EVENT_GOT_MSG_RESPONSE);
  EXPECT_EQ(csm_posted_event(csm_, 0), -1);  // no longer kept
  // The loop wakes at once and drains the pipe whole.
  EXPECT_EQ(event_base_loop(csm_->event_base, 0), 0);
  EXPECT_TRUE(event_base_got_break(csm_->event_base));
  char c;
  EXPECT_EQ(read(csm_->selfpipe[0], &c, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
}

// Posts while the loop has not run yet put one byte on the pipe between them; once the loop has
// drained it, the next post writes again, also when posts race with the drain (a mark left set
// with its byte taken would leave the loop unwoken for good).
TEST_F(MachineTest, PendingWakesShareOneByte) {
  auto pending = [this] {
    int n = -1;
    ioctl(csm_->selfpipe[0], FIONREAD, &n);
    return n;
  };
  Set(csm_, CSM_STATE_ACTIVE, CSM_FLAG_RUN_EVENT_LOOP);
  Drain(csm_);
  for (int i = 0; i < 50; i++) csm_handle_event(csm_, CSM_EVENT_GOT_MSG_RESPONSE, nullptr);
  EXPECT_EQ(pending(), 1);
  EXPECT_EQ(event_base_loop(csm_->event_base, 0), 0);
  EXPECT_TRUE(event_base_got_break(csm_->event_base));
  EXPECT_EQ(pending(), 0);
  csm_handle_event(csm_, CSM_EVENT_GOT_MSG_RESPONSE, nullptr);
  EXPECT_EQ(pending(), 1);

  std::atomic<bool> stop{false};
  std::thread poster([&] {
    while (!stop.load()) csm_handle_event(csm_, CSM_EVENT_GOT_MSG_RESPONSE, nullptr);
  });
  for (int i = 0; i < 20000; i++) event_base_loop(csm_->event_base, EVLOOP_NONBLOCK);
  stop = true;
  poster.join();
  event_base_loop(csm_->event_base, EVLOOP_NONBLOCK);  // takes a byte the last posts left
  csm_handle_event(csm_, CSM_EVENT_GOT_MSG_RESPONSE, nullptr);
  EXPECT_EQ(pending(), 1) << "a wake after the drains wrote no byte";
}

// An instance told to end before its connection was made hands its message back, and so does a
// machine freed while it holds one.
class PassTest : public testing::Test {
 protected:
  static void PutBack(void *owner, QE *qe) {
    returned_.push_back({owner, qe});
    qe_free(qe);
  }
  static int Connect(csm_t *, connectorthread_t *) {
    connects_++;
    return 0;
  }
  void SetUp() override {
    returned_.clear();
    connects_ = 0;
    connector_ = connector_create("csm1");
    connector_->protocol = PROTOCOL_SMPP;
    connector_->type = 2;
    connector_->instances = 1;
    cc_ = connector_createchild(connector_);
    cc_->csm = csm_create(&cc_->cond);
    ASSERT_NE(cc_->csm, nullptr);
    csm_hooks_t hooks = {};
    hooks.putback = PutBack;
    hooks.connect = Connect;
    csm_set_hooks(cc_->csm, &hooks, cc_);
    ct_init(&ct_, cc_, CT_FLAG_READER | CT_FLAG_WRITER);
  }
  void TearDown() override {
    ct_destroy(&ct_);
    connector_free(connector_);
  }
  void Hold(QE *qe) {
    zrtcond_lock(&cc_->cond);
    cc_->csm->qe = qe;
    zrtcond_unlock(&cc_->cond);
  }
  static std::vector<std::pair<void *, QE *>> returned_;
  static int connects_;
  connector_t *connector_ = nullptr;
  connectorchild_t *cc_ = nullptr;
  connectorthread_t ct_;
};
std::vector<std::pair<void *, QE *>> PassTest::returned_;
int PassTest::connects_;

TEST_F(PassTest, TerminateWhileConnectingPutsTheMessageBack) {
  csm_t *csm = cc_->csm;
  ASSERT_EQ(csm_handle_event(csm, CSM_EVENT_OK_TO_CONNECT, nullptr), 1);
  QE *qe = qe_create();
  Hold(qe);
  csm_handle_event(csm, CSM_EVENT_TERMINATE, nullptr);
  EXPECT_EQ(csm_run(csm, &ct_), 0);
  EXPECT_EQ(csm_get_state(csm), CSM_STATE_TERMINATED);
  EXPECT_EQ(connects_, 0);
  ASSERT_EQ(returned_.size(), 1u);
  EXPECT_EQ(returned_[0].first, cc_);
  EXPECT_EQ(returned_[0].second, qe);
  EXPECT_EQ(csm_get_qe(csm), nullptr);
}

// Data queued from another thread while a sending pass had counted the lists empty is still
// written: the pass sends once more before the machine goes back to ACTIVE. Data queued before
// the session was ACTIVE is written once it is.
TEST_F(PassTest, DataQueuedDuringASendingPassIsSentByTheNext) {
  static int replies, sends;
  replies = sends = 0;
  csm_hooks_t hooks = {};
  hooks.putback = PutBack;
  hooks.send_replies = [](connectorthread_t *) { replies++; };
  hooks.send_all = [](connectorthread_t *) {
    sends++;
    return 0;
  };
  hooks.ops_expired = [](connectorthread_t *) { return 0; };
  csm_t *csm = cc_->csm;
  csm_set_hooks(csm, &hooks, cc_);
  Set(csm, CSM_STATE_SEND_PDUS, 0);
  ASSERT_EQ(csm_handle_event(csm, CSM_EVENT_DATA_TO_SEND, nullptr), 1);
  EXPECT_EQ(csm_run(csm, &ct_), 1);  // the lists count 0, yet both are written
  EXPECT_EQ(replies, 1);
  EXPECT_EQ(sends, 1);
  EXPECT_EQ(csm_get_state(csm), CSM_STATE_SEND_PDUS);
  EXPECT_EQ(csm_get_flags(csm) & CSM_FLAG_MORE_TO_SEND, 0);
  EXPECT_EQ(csm_run(csm, &ct_), 1);  // nothing new: back to ACTIVE
  EXPECT_EQ(csm_get_state(csm), CSM_STATE_ACTIVE);
  EXPECT_EQ(replies, 1);

  // Queued while the session was still settling its bind: ACTIVE turns to sending at once.
  Set(csm, CSM_STATE_BOUND, 0);
  ASSERT_EQ(csm_handle_event(csm, CSM_EVENT_DATA_TO_SEND, nullptr), 1);
  Set(csm, CSM_STATE_ACTIVE, csm_get_flags(csm));
  EXPECT_EQ(csm_run(csm, &ct_), 1);
  EXPECT_EQ(csm_get_state(csm), CSM_STATE_SEND_PDUS);
  EXPECT_EQ(csm_run(csm, &ct_), 1);
  EXPECT_EQ(replies, 2);
}

// A failed connect hands its message back once; FAILED then finds none to retry.
TEST_F(PassTest, FailedConnectHandsTheMessageBackOnce) {
  csm_t *csm = cc_->csm;
  csm_hooks_t hooks = {};
  hooks.connect = [](csm_t *, connectorthread_t *) { return -1; };
  hooks.connect_failed = [](connectorthread_t *, QE *qe) {
    ADD_FAILURE() << "retried again";
    qe_free(qe);
  };
  csm_set_hooks(csm, &hooks, cc_);
  csm_handle_event(csm, CSM_EVENT_OK_TO_CONNECT, nullptr);
  QE *qe = qe_create();
  Hold(qe);
  EXPECT_EQ(csm_run(csm, &ct_), 1);
  EXPECT_EQ(csm_get_state(csm), CSM_STATE_FAILED);
  EXPECT_EQ(csm_run(csm, &ct_), 1);
  EXPECT_EQ(csm_get_state(csm), CSM_STATE_IDLE);
  ASSERT_EQ(returned_.size(), 1u);
  EXPECT_EQ(returned_[0].second, qe);
}

// What the thread context read belongs to one connection: the bytes of a frame cut short and the
// driver's partial record (its reset hook) are gone after the disconnect and again after the
// next accept, whoever ended the connection.
TEST_F(PassTest, ReadStateGoesWithTheConnectionAndBeforeTheNext) {
  static int driver_resets;
  driver_resets = 0;
  connector_->func_ct_reset = [](connectorthread_t *) { driver_resets++; };
  csm_hooks_t hooks = {};
  hooks.putback = PutBack;
  hooks.disconnect = [](connectorthread_t *) {};
  hooks.accept = [](csm_t *, connectorthread_t *) { return 1; };
  hooks.notify = [](connectorthread_t *) {};
  hooks.proxy_logout = [](connectorthread_t *) {};
  hooks.setstate = [](connectorthread_t *, thread_state_t) {};
  csm_t *csm = cc_->csm;
  csm_set_hooks(csm, &hooks, cc_);
  struct Step {
    csm_state_t state;
    const char *what;
  } steps[] = {{CSM_STATE_DISCONNECTED, "disconnect"}, {CSM_STATE_LISTENING, "accept"}};
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    vbuf_append2(&ct_.data_read, "\x00\x00\x00\x30\x00\x00\x00", 7);  // a header cut short
    ASSERT_EQ(vbuf_length(&ct_.data_read), 7u);
    ct_.read_limit_logged = 1;
    const int before = driver_resets;
    Set(csm, s.state, 0);
    EXPECT_EQ(csm_run(csm, &ct_), 1);
    EXPECT_EQ(vbuf_length(&ct_.data_read), 0u);
    EXPECT_EQ(ct_.read_limit_logged, 0);
    EXPECT_EQ(driver_resets, before + 1);
  }
  EXPECT_EQ(csm_get_state(csm), CSM_STATE_CONNECTED_IN);
}

TEST_F(PassTest, LoweredInstancesEndAnIdleInstanceAtOnce) {
  connector_->instances = 0;
  EXPECT_EQ(csm_run(cc_->csm, &ct_), 0);
  EXPECT_EQ(csm_get_state(cc_->csm), CSM_STATE_TERMINATED);
  EXPECT_TRUE(returned_.empty());
}

TEST_F(PassTest, FreeHandsAHeldMessageBack) {
  QE *qe = qe_create();
  Hold(qe);
  csm_free(cc_->csm);
  cc_->csm = nullptr;
  ASSERT_EQ(returned_.size(), 1u);
  EXPECT_EQ(returned_[0].first, cc_);
  EXPECT_EQ(returned_[0].second, qe);
}

}  // namespace

// One outgoing session through the passes of the instance thread, over a socket pair: the
// connection is read through the event loop, and what the peer sends moves the machine.
class SessionTest : public PassTest {
 protected:
  static int Open(csm_t *, connectorthread_t *ct) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -1;
    cc_new_connection(ct->cc, sv[0]);
    peer_ = sv[1];
    return 0;
  }
  static QE *FetchOnce(connectorthread_t *) {
    QE *qe = queued_;
    queued_ = nullptr;
    return qe;
  }
  static int Login(connectorthread_t *) { return 0; }
  static int Logout(connectorthread_t *) { return 0; }
  // The peer's bytes: B answers the login, U the logout, P pauses the reading for kPauseMs.
  static int Read(connectorthread_t *ct, deadline_t *) {
    char c;
    ssize_t n = recv(ct->cc->FD->fd, &c, 1, MSG_DONTWAIT);
    if (n == 0) return -2;
    if (n < 0) return -1;
    reads_++;
    if (c == 'P') csm_pause_reading(ct->cc, kPauseMs);
    if (c == 'B') csm_handle_event(ct->cc->csm, CSM_EVENT_GOT_BIND_RESPONSE, nullptr);
    if (c == 'U') csm_handle_event(ct->cc->csm, CSM_EVENT_GOT_UNBIND_RESPONSE, nullptr);
    return 0;
  }
  static void Sent(connectorthread_t *, QE *qe) {
    sent_.push_back(qe);
    qe_free(qe);
  }
  static int Nothing(connectorthread_t *) { return 0; }
  static void Replies(connectorthread_t *) {}
  static void Disconnect(connectorthread_t *) { disconnects_++; }
  static void Shown(connectorthread_t *ct, thread_state_t state) {
    shown_.push_back(state);
    cc_setstate(ct->cc, state);
  }
  static void Notify(connectorthread_t *) {}
  void SetUp() override {
    PassTest::SetUp();
    sent_.clear();
    shown_.clear();
    disconnects_ = reads_ = 0;
    peer_ = -1;
    queued_ = qe_create();
    csm_hooks_t hooks = {};
    hooks.putback = PutBack;
    hooks.connect = Open;
    hooks.fetch = FetchOnce;
    hooks.login = Login;
    hooks.logout = Logout;
    hooks.read = Read;
    hooks.send_qe = Sent;
    hooks.send_all = Nothing;
    hooks.ops_expired = Nothing;
    hooks.timedout = Nothing;
    hooks.send_replies = Replies;
    hooks.keepalive = Replies;
    hooks.disconnect = Disconnect;
    hooks.setstate = Shown;
    hooks.notify = Notify;
    csm_set_hooks(cc_->csm, &hooks, cc_);
  }
  void TearDown() override {
    if (peer_ >= 0) close(peer_);
    if (queued_ != nullptr) qe_free(queued_);
    PassTest::TearDown();
  }
  // Passes until the machine is in state (at most 10); the states passed through are appended.
  void RunUntil(csm_state_t state, std::vector<int> *seen) {
    for (int i = 0; i < 10 && csm_get_state(cc_->csm) != state; i++) {
      ASSERT_EQ(csm_run(cc_->csm, &ct_), 1);
      seen->push_back(csm_get_state(cc_->csm));
    }
    ASSERT_EQ(csm_get_state(cc_->csm), state);
  }
  static constexpr int kPauseMs = 400;
  static inline int peer_ = -1, disconnects_ = 0, reads_ = 0;
  static inline QE *queued_ = nullptr;
  static inline std::vector<QE *> sent_;
  static inline std::vector<thread_state_t> shown_;
};

TEST_F(SessionTest, ConnectLoginSendLogout) {
  csm_t *csm = cc_->csm;
  QE *qe = queued_;
  std::vector<int> seen;
  RunUntil(CSM_STATE_BIND_SENT, &seen);
  EXPECT_EQ(seen, (std::vector<int>{CSM_STATE_CONNECTING, CSM_STATE_CONNECTED_OUT,
                                    CSM_STATE_BIND_OUT, CSM_STATE_BIND_SENT}));
  EXPECT_NE(csm->read_event, nullptr);
  EXPECT_TRUE(csm_get_flags(csm) & CSM_FLAG_RUN_EVENT_LOOP);

  // The login response is read in the loop; its wake ends the loop well before its second.
  ASSERT_EQ(write(peer_, "B", 1), 1);
  auto start = std::chrono::steady_clock::now();
  seen.clear();
  RunUntil(CSM_STATE_SET_BOUND, &seen);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(reads_, 1);
  RunUntil(CSM_STATE_ACTIVE, &seen);
  EXPECT_EQ(shown_.back(), ZRTTHREADSTATE_BOUND);

  // The message that caused the connection is sent first.
  ASSERT_EQ(csm_run(csm, &ct_), 1);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0], qe);
  EXPECT_EQ(csm_get_qe(csm), nullptr);

  // Another thread asks for the logout; the peer answers it.
  csm_handle_event(csm, CSM_EVENT_UNBIND, nullptr);
  seen.clear();
  RunUntil(CSM_STATE_UNBIND_SENT, &seen);
  EXPECT_TRUE(cc_getflags(cc_) & CC_FLAG_CLOSING);
  ASSERT_EQ(write(peer_, "U", 1), 1);
  RunUntil(CSM_STATE_DISCONNECTED, &seen);
  RunUntil(CSM_STATE_IDLE, &seen);
  EXPECT_EQ(disconnects_, 1);
  EXPECT_EQ(csm->read_event, nullptr);
  EXPECT_FALSE(cc_getflags(cc_) & CC_FLAG_CLOSING);
  EXPECT_EQ(shown_.back(), ZRTTHREADSTATE_IDLE);
  EXPECT_TRUE(returned_.empty());
}

// A paced session's reading pauses without stopping its event loop: what is posted meanwhile ends
// the loop at once, the byte behind the pause stays unread until the timer, which then reads it
// from the buffer; outside the loop a pause does nothing.
TEST_F(SessionTest, APausedReadingGoesOnByTimerWhileTheLoopServesPosts) {
  csm_t *csm = cc_->csm;
  qe_free(queued_);
  queued_ = nullptr;
  ASSERT_EQ(Open(csm, &ct_), 0);
  Set(csm, CSM_STATE_ACTIVE, CSM_FLAG_RUN_EVENT_LOOP);
  csm_pause_reading(cc_, kPauseMs);  // not on the loop: nothing
  EXPECT_FALSE(csm_reading_on_loop(cc_));

  const auto written = std::chrono::steady_clock::now();
  ASSERT_EQ(write(peer_, "PX", 2), 2);
  std::thread poster([csm] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    csm_handle_event(csm, CSM_EVENT_GOT_MSG_RESPONSE, nullptr);
  });
  ASSERT_EQ(csm_run(csm, &ct_), 1);
  poster.join();
  EXPECT_LT(std::chrono::steady_clock::now() - written, std::chrono::milliseconds(kPauseMs - 50));
  EXPECT_EQ(reads_, 1);  // X waits behind the pause
  EXPECT_TRUE(csm->read_paused);

  for (int i = 0; i < 5 && reads_ < 2; i++) ASSERT_EQ(csm_run(csm, &ct_), 1);
  EXPECT_EQ(reads_, 2);
  EXPECT_GE(std::chrono::steady_clock::now() - written, std::chrono::milliseconds(kPauseMs - 20));
  EXPECT_FALSE(csm->read_paused);
  EXPECT_NE(csm->read_event, nullptr);

  csm_handle_event(csm, CSM_EVENT_GOT_UNBIND_REQUEST, nullptr);
  ASSERT_EQ(csm_run(csm, &ct_), 1);
  EXPECT_EQ(csm_get_state(csm), CSM_STATE_IDLE);
}

// A reload holds the instance thread at the start of its pass while routing threads keep posting
// to it: none of them blocks on the full pipe, and once let go the pass's event loop wakes at once
// and takes every byte.
TEST_F(SessionTest, PostsToAPausedThreadNeverBlock) {
  csm_t *csm = cc_->csm;
  qe_free(queued_);  // nothing to send: the pass reads through its event loop
  queued_ = nullptr;
  ASSERT_EQ(Open(csm, &ct_), 0);
  Set(csm, CSM_STATE_ACTIVE, CSM_FLAG_RUN_EVENT_LOOP);

  // Paused the way the reload pauses it: refreshlock taken, then the refresh bit set.
  mutex_lock(&cc_->refreshlock);
  mutex_lock(&cc_->threadlock);
  cc_->flags |= CC_FLAG_REFRESH_WRITER | CC_FLAG_REFRESH_LOCKED;
  mutex_unlock(&cc_->threadlock);
  std::thread instance([&] { EXPECT_EQ(csm_run(csm, &ct_), 1); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (cc_testandclear(cc_) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_NE(cc_testandclear(cc_), 0) << "the pass did not pause";

  std::vector<std::future<void>> posters;
  for (int t = 0; t < 4; t++)
    posters.push_back(std::async(std::launch::async, [csm] {
      for (int i = 0; i < 25000; i++) csm_handle_event(csm, CSM_EVENT_GOT_MSG_RESPONSE, nullptr);
    }));
  for (auto &p : posters) {
    if (p.wait_for(std::chrono::seconds(20)) == std::future_status::ready) continue;
    ADD_FAILURE() << "a post blocked on the full pipe";
    while (p.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) Drain(csm);
  }
  EXPECT_EQ(csm_posted_count(csm), 100000);

  pbuf_t children;
  pbuf_init(&children, 1, 1, PBUF_NOFREE);
  pbuf_append(&children, cc_);
  const auto released = std::chrono::steady_clock::now();
  connector_unlockall(nullptr, &children);
  pbuf_destroy(&children);
  instance.join();
  EXPECT_LT(std::chrono::steady_clock::now() - released, std::chrono::milliseconds(900));
  EXPECT_EQ(csm_get_state(csm), CSM_STATE_ACTIVE);
  EXPECT_NE(csm->read_event, nullptr);
  char c;
  EXPECT_EQ(read(csm->selfpipe[0], &c, 1), -1);
  EXPECT_EQ(errno, EAGAIN);

  // The peer ends the session: the next pass closes it and frees the read event.
  csm_handle_event(csm, CSM_EVENT_GOT_UNBIND_REQUEST, nullptr);
  ASSERT_EQ(csm_run(csm, &ct_), 1);
  EXPECT_EQ(csm_get_state(csm), CSM_STATE_IDLE);
  EXPECT_EQ(csm->read_event, nullptr);
  EXPECT_EQ(disconnects_, 1);
}
