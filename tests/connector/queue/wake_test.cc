// Who an entry put into a queue wakes: one instance parked on its list, in the order they parked
// (on an outgoing connector one with a session first), none when every instance is awake; by user on an incoming connector; never one in error; and
// a wake-up given while an instance is between its look at the lists and its wait ends that wait
// at once, without waiting for the instance's condition.
#include <gtest/gtest.h>

#include <string.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "connector/csm.h"
#include "connector/group/group.h"
#include "connector/queue/queue.h"
#include "connector/queue/select.h"
#include "connector/queue/waiters.h"
#include "connector/receive/receive.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "message/store/qe-db.h"
#include "policy/throttling.h"
#include "tests/connector/connectors_fixture.h"
#include "tests/support/accessuser_fixture.h"

namespace {

// What the throttle double of "tout" does inside a selection.
std::function<void()> g_during;
int g_delay = 0;

}  // namespace

throttling_verdict_t throttling_check(slice_t, QE *, int, time_t, throttling_result_t *) {
  return THROTTLING_PASS;
}
throttling_verdict_t throttling_check_list(const pbuf_t *names, QE *, int, time_t,
                                           throttling_result_t *result) {
  if (names == nullptr || pbuf_size(names) == 0) return THROTTLING_PASS;
  if (g_during) g_during();
  result->delay = g_delay;
  return THROTTLING_PASS;
}
void connector_terminateqe2(connectorchild_t *, QE *qe, connector_event_t, int, ozm_status_t, int,
                            const char *) {
  qe_free(qe);
}

namespace {

using namespace std::chrono_literals;

constexpr const char *kConfig =
    "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=4\nADDRESS=127.0.0.1:2775\n>\n"
    "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=3\nADDRESS=127.0.0.1:2775\n>\n"
    "CONNECTOR tout <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n"
    "THROTTLE_OUT=rule\n>\n";

class Wake : public ConnectorsTest {
 protected:
  void SetUp() override {
    ConnectorsTest::SetUp();
    g_during = nullptr;
    g_delay = 0;
    ASSERT_EQ(Create(kConfig), 0);
    for (const char *name : {"out", "in", "tout"}) {
      connector_t *c = Conn(name);
      ASSERT_NE(c, nullptr) << name;
      for (int i = 0; i < c->instances; i++) ASSERT_NE(connector_createchild(c), nullptr);
    }
  }
  void TearDown() override {
    g_during = nullptr;
    for (const char *name : {"out", "in", "tout"}) {
      connector_t *c = Conn(name);
      for (int i = 0; c != nullptr && i < c->instances; i++) {
        connectorchild_t *cc = connector_getchild(c, i);
        if (cc == nullptr) continue;
        accessuser_free(cc->au);
        cc->au = nullptr;
      }
      for (const char *user : {"", "alice", "bob"}) {
        vbuf_t key;
        vbuf_init0(&key);
        vbuf_append(&key, user);
        list_t *list = connector_getqueue_for(c, 0, &key, nullptr);
        vbuf_freeptr(&key);
        while (QE *qe = static_cast<QE *>(list_extractfirst(list))) qe_free(qe);
      }
    }
    ConnectorsTest::TearDown();
  }
  static QE *Entry(const char *user = nullptr) {
    QE *qe = qe_create();
    qe_option_add(qe, OZM_KEY_DESTADDR, "4915100000");
    if (user != nullptr) qe_option_add(qe, OZM_KEY_XUSERNAME, user);
    EXPECT_EQ(qe_db_getid(qe), 0);
    return qe;
  }
  // The id the instance takes ("" for none, and then it is parked); the entry is freed.
  static std::string Take(connectorchild_t *cc, int flags = 0) {
    multitime_t now;
    connector_selection_now(&now);
    struct timeval next = now.wall;
    next.tv_sec += 30;
    QE *qe = connector_getqeorwait(cc, flags, nullptr, &now, nullptr, &next);
    std::string id = qe != nullptr ? qe_id_s(qe) : "";
    qe_free(qe);
    return id;
  }
  // Wake-ups each instance of the connector was given since the last call.
  std::vector<unsigned> Woken(connector_t *c) {
    std::vector<unsigned> woken;
    for (int i = 0; i < c->instances; i++) {
      const unsigned now = zrtcond_wakes(&connector_getchild(c, i)->cond);
      woken.push_back(now - seen_[c][i]);
      seen_[c][i] = now;
    }
    return woken;
  }
  static void Login(connectorchild_t *cc, const char *user) {
    accessuser_free(cc->au);
    cc->au = test_accessuser(user);
    connector_set_username(cc, user);
    cc_setstate(cc, ZRTTHREADSTATE_BOUND);
  }

  std::map<connector_t *, std::map<int, unsigned>> seen_;
};

using W = std::vector<unsigned>;

// Instances that found nothing are woken one per entry, first parked first; an awake instance
// (one that took an entry) is not parked; one in error is passed over; with nobody parked an
// entry wakes nobody and waits for the next look of an awake instance. A state machine gets the
// entry's event instead of the signal.
TEST_F(Wake, AnEntryWakesOneParkedInstance) {
  connector_t *c = Conn("out");
  connectorchild_t *cc[4];
  for (int i = 0; i < 4; i++) cc[i] = connector_getchild(c, i);
  for (connectorchild_t *x : cc) EXPECT_EQ(Take(x), "");
  EXPECT_EQ(connector_waiters_parked(c), 4);
  Woken(c);

  connector_addqe(c, Entry());
  EXPECT_EQ(Woken(c), (W{1, 0, 0, 0}));
  connector_addqe(c, Entry());
  EXPECT_EQ(Woken(c), (W{0, 1, 0, 0}));
  EXPECT_EQ(connector_waiters_parked(c), 2);

  // The first takes both and parks again, behind the two still parked.
  EXPECT_NE(Take(cc[0]), "");
  EXPECT_NE(Take(cc[0]), "");
  EXPECT_EQ(Take(cc[0]), "");
  cc_setstate(cc[2], ZRTTHREADSTATE_ERROR);
  connector_addqe(c, Entry());
  EXPECT_EQ(Woken(c), (W{0, 0, 0, 1}));
  EXPECT_NE(Take(cc[3]), "");  // awake now: not parked

  cc[0]->csm = csm_create(&cc[0]->cond);
  connector_addqe(c, Entry());
  EXPECT_EQ(Woken(c), (W{1, 0, 0, 0}));  // the machine's own wake of its condition
  ASSERT_EQ(csm_posted_count(cc[0]->csm), 1);
  EXPECT_EQ(csm_posted_event(cc[0]->csm, 0), CSM_EVENT_ENTRY_IN_QUEUE);
  EXPECT_EQ(connector_waiters_parked(c), 0);

  connector_addqe(c, Entry());
  EXPECT_EQ(Woken(c), (W{0, 0, 0, 0}));
  EXPECT_NE(Take(cc[1]), "");
  EXPECT_NE(Take(cc[1]), "");
}

// On an outgoing connector an entry goes to a parked instance with a session before one that
// would have to connect for it; that one keeps its place and takes the next entry.
TEST_F(Wake, ABoundInstanceGoesBeforeOneWithoutASession) {
  connector_t *c = Conn("out");
  connectorchild_t *cc[4];
  for (int i = 0; i < 4; i++) cc[i] = connector_getchild(c, i);
  EXPECT_EQ(Take(cc[0]), "");
  EXPECT_EQ(Take(cc[1]), "");
  cc_setstate(cc[2], ZRTTHREADSTATE_BOUND);
  EXPECT_EQ(Take(cc[2]), "");
  EXPECT_EQ(connector_waiters_parked(c), 3);
  Woken(c);

  connector_addqe(c, Entry());
  EXPECT_EQ(Woken(c), (W{0, 0, 1, 0}));
  EXPECT_EQ(connector_waiters_parked(c), 2);
  connector_addqe(c, Entry());
  EXPECT_EQ(Woken(c), (W{1, 0, 0, 0}));
  connector_addqe(c, Entry());
  EXPECT_EQ(Woken(c), (W{0, 1, 0, 0}));
  EXPECT_EQ(connector_waiters_parked(c), 0);
  for (int i = 0; i < 3; i++) EXPECT_NE(Take(cc[3]), "");
}

// On an incoming connector an entry for a user wakes an instance of that user; one without a
// user any instance parked, as it serves the list " " too; an instance not bound takes nothing
// and is passed over.
TEST_F(Wake, AnIncomingEntryWakesAnInstanceOfItsUser) {
  connector_t *c = Conn("in");
  connectorchild_t *alice = connector_getchild(c, 0), *bob = connector_getchild(c, 1),
                   *gone = connector_getchild(c, 2);
  Login(alice, "alice");
  Login(bob, "bob");
  Login(gone, "bob");
  for (connectorchild_t *x : {gone, alice, bob}) EXPECT_EQ(Take(x), "");
  cc_setstate(gone, ZRTTHREADSTATE_IDLE);  // its session ended
  Woken(c);

  connector_addqe(c, Entry("bob"));
  EXPECT_EQ(Woken(c), (W{0, 1, 0}));
  connector_addqe(c, Entry());
  EXPECT_EQ(Woken(c), (W{1, 0, 0}));
  EXPECT_NE(Take(bob), "");
  EXPECT_NE(Take(alice), "");
}

// An instance whose selection began before an entry came in does not park: it looks again.
TEST_F(Wake, NoParkingPastAnEntryThatCameIn) {
  connector_t *c = Conn("out");
  connectorchild_t *cc = connector_getchild(c, 0);
  const slice_t blank = {1, " "};
  const uint64_t mark = connector_waiters_mark(c);
  EXPECT_EQ(connector_waiters_pop(c, blank), nullptr);  // an entry came in, nobody parked
  EXPECT_EQ(connector_waiters_park(c, cc, mark, blank, 0), -1);
  EXPECT_EQ(connector_waiters_parked(c), 0);
  EXPECT_EQ(connector_waiters_park(c, cc, connector_waiters_mark(c), blank, 0), 0);
  EXPECT_EQ(connector_waiters_pop(c, blank), cc);
}

// A wake-up given from another thread while the instance is inside its selection, after it looked
// at its list (the throttle holds the one entry back) and before it waits, neither waits for the
// instance's condition nor is lost: the selection's wait (up to a second for an entry held 30 s)
// ends at once.
TEST_F(Wake, AWakeUpBeforeTheWaitIsNotLost) {
  connector_t *c = Conn("tout");
  connectorchild_t *cc = connector_getchild(c, 0);
  EXPECT_EQ(connector_add_to_list(cc, Entry(), nullptr, 0, 0), 0);
  g_delay = 30;
  bool blocked = false;
  g_during = [&] {
    g_during = nullptr;
    auto wake = std::async(std::launch::async, [cc] { cc_wakeup(cc, CSM_EVENT_ENTRY_IN_QUEUE); });
    blocked = wake.wait_for(2s) != std::future_status::ready;
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Take(cc, QE_MATCH_WAIT), "");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(blocked) << "the wake-up waited for the selecting instance's condition";
  EXPECT_LT(took, 800ms) << "the wake-up was lost: the selection slept out its wait";
}

}  // namespace
