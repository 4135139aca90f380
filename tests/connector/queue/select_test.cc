// Selection of the next queue entry by an instance, on connectors built from server.cfg: queue
// order, the eligibility rules (instance, proxy, client and delivery-report address pins, user
// lists, RX users and ONE/ALL, hold, forced close, USEDELTIME), the wait until a held entry is
// ready, exclusive taking by parallel instances, a re-queue from inside a selection (no self
// deadlock), preferred routes, reassembly on the way out, and the outbound throttle's verdicts.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/accessuser_fixture.h"
#include "base/thread/deadline.h"
#include "base/list.h"
#include "config/ozmstatus.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "connector/group/group.h"
#include "connector/queue/queue.h"
#include "connector/queue/select.h"
#include "connector/session/sessions.h"
#include "message/store/qe-db.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "message/option/udh.h"
#include "policy/accesstype.h"
#include "policy/throttling.h"
#include "services/proxy.h"
#include "tests/connector/connectors_fixture.h"

namespace {

// What the throttle doubles answer and what the end of a message saw.
struct Throttle {
  throttling_verdict_t verdict = THROTTLING_PASS;
  std::string reroute_to, text;
  int delay = 0;
  std::function<void(QE *)> during;  // runs inside the rule, on the selecting thread
};
struct Ended {
  int status, error;
  std::string text;
};
Throttle g_throttle;
std::vector<Ended> g_ended;

}  // namespace

// Doubles: the general outbound rules pass; the connector's own rules answer g_throttle.
throttling_verdict_t throttling_check(slice_t, QE *, int, time_t, throttling_result_t *) {
  return THROTTLING_PASS;
}
throttling_verdict_t throttling_check_list(const pbuf_t *names, QE *qe, int, time_t,
                                           throttling_result_t *result) {
  if (names == nullptr || pbuf_size(names) == 0) return THROTTLING_PASS;
  if (g_throttle.during) g_throttle.during(qe);
  result->delay = g_throttle.delay;
  vbuf_append(&result->reroute_to, g_throttle.reroute_to.c_str());
  vbuf_append(&result->status_info_text, g_throttle.text.c_str());
  return g_throttle.verdict;
}
void connector_terminateqe2(connectorchild_t *, QE *qe, connector_event_t, int, ozm_status_t status,
                            int errorcode, const char *errbuf) {
  g_ended.push_back({static_cast<int>(status), errorcode, errbuf != nullptr ? errbuf : ""});
  qe_free(qe);
}

namespace {

constexpr const char *kConfig =
    "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=4\nADDRESS=127.0.0.1:2775\n>\n"
    "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=4\nADDRESS=127.0.0.1:2775\n>\n"
    "CONNECTOR timed <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n"
    "USEDELTIME=1\n>\n"
    "CONNECTOR tout <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n"
    "THROTTLE_OUT=rule\n>\n"
    "CONNECTOR other <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n>\n"
    "CONNECTOR join <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n"
    "MERGE=1\n>\n";

multitime_t Now() {
  multitime_t now;
  connector_selection_now(&now);
  return now;
}

struct timeval Plus(const struct timeval &t, long usecs) {
  long total = t.tv_usec + usecs;
  struct timeval r = {t.tv_sec + total / 1000000, total % 1000000};
  if (r.tv_usec < 0) {
    r.tv_usec += 1000000;
    r.tv_sec -= 1;
  }
  return r;
}

class Select : public ConnectorsTest {
 protected:
  void SetUp() override {
    ConnectorsTest::SetUp();
    g_throttle = Throttle();
    g_ended.clear();
    ASSERT_EQ(Create(kConfig), 0);
    for (const char *name : {"out", "in", "timed", "tout", "other", "join"}) {
      connector_t *c = Conn(name);
      ASSERT_NE(c, nullptr) << name;
      connector_set_loglevels(c, XLOG_DEBUG2, XLOG_DEBUG2);
      for (int i = 0; i < c->instances; i++) ASSERT_NE(connector_createchild(c), nullptr);
    }
  }
  void TearDown() override {
    for (const char *name : {"out", "in", "timed", "tout", "other", "join"}) {
      connector_t *c = Conn(name);
      for (int i = 0; c != nullptr && i < c->instances; i++) {
        connectorchild_t *cc = connector_getchild(c, i);
        if (cc == nullptr) continue;
        accessuser_free(cc->au);
        cc->au = nullptr;
      }
      Drain(c);
    }
    ConnectorsTest::TearDown();
  }
  static connector_t *Conn(const char *name) {
    return connector_find(slice_t{static_cast<uint32_t>(strlen(name)), name});
  }
  static connectorchild_t *Cc(const char *name, int n) { return connector_getchild(Conn(name), n); }
  // Free whatever is left in the connector's lists.
  static void Drain(connector_t *c) {
    if (c == nullptr) return;
    for (const char *user : {"", "alice", "bob"}) {
      vbuf_t key;
      vbuf_init0(&key);
      vbuf_append(&key, user);
      list_t *list = connector_getqueue_for(c, 0, &key, nullptr);
      vbuf_freeptr(&key);
      while (QE *qe = static_cast<QE *>(list_extractfirst(list))) qe_free(qe);
    }
  }
  // A new entry with an id; its hold is its creation time.
  static QE *Entry(int qpriority = 3) {
    QE *qe = qe_create();
    qe_option_add(qe, OZM_KEY_DESTADDR, "4915100000");
    qe_option_replaceint(qe, OZM_KEY_QPRIORITY, qpriority);
    EXPECT_EQ(qe_db_getid(qe), 0);
    return qe;
  }
  // Into the list of the instance's view of the queue, unsaved.
  static std::string Put(connectorchild_t *cc, QE *qe) {
    std::string id = qe_id_s(qe);
    EXPECT_EQ(connector_add_to_list(cc, qe, nullptr, 0, 0), 0);
    return id;
  }
  // The id of the entry the instance takes ("" for none); the entry is freed.
  static std::string Take(connectorchild_t *cc, int flags = 0, struct timeval *next = nullptr) {
    multitime_t now = Now();
    struct timeval later = Plus(now.wall, 1000000);
    QE *qe =
        connector_getqeorwait(cc, flags, nullptr, &now, nullptr, next != nullptr ? next : &later);
    std::string id = qe != nullptr ? qe_id_s(qe) : "";
    qe_free(qe);
    return id;
  }
  static void Login(connectorchild_t *cc, const char *user, const char *client = "",
                    int auflags = 0, const char *ip = "") {
    accessuser_free(cc->au);
    cc->au = test_accessuser(user);
    cc->au->flags = auflags;
    vbuf_append(&cc->au->client, client);
    connector_set_username(cc, user);
    vbuf_init(&cc->remoteip_buf);
    vbuf_append(&cc->remoteip_buf, ip);
    cc->remoteip = cc->remoteip_buf.ptr;
  }
};

// Entries leave by priority, then in id order; a retried entry (held, then released) goes behind
// the fresh ones of its priority; an entry still held is not taken and moves the wake-up time.
TEST_F(Select, QueueOrderAndHeldEntries) {
  connectorchild_t *cc = Cc("out", 0);
  QE *retried = Entry();
  retried->holduntil = Plus(Now().wall, 30000000);  // well ahead, also on a loaded machine
  const std::string r = Put(cc, retried);
  const std::string a = Put(cc, Entry());
  const std::string b = Put(cc, Entry());
  const std::string urgent = Put(cc, Entry(1));
  struct timeval next = Plus(Now().wall, 60000000);
  EXPECT_EQ(Take(cc, 0, &next), urgent);
  EXPECT_EQ(Take(cc, 0, &next), a);
  EXPECT_EQ(Take(cc, 0, &next), b);
  EXPECT_EQ(Take(cc, 0, &next), "");
  EXPECT_EQ(next.tv_sec, retried->holduntil.tv_sec);  // the held entry's time, not a second
  EXPECT_EQ(next.tv_usec, retried->holduntil.tv_usec);
  EXPECT_EQ(Take(cc, QE_MATCH_IGNORE_HOLD), r);  // flag 0x2 empties a queue regardless of holds
}

// Who may take what. Each row puts one entry and asks one instance.
TEST_F(Select, EligibilityTable) {
  struct Case {
    const char *what;
    const char *conn;
    int instance;
    std::function<void(QE *)> entry;
    std::function<void(connectorchild_t *)> setup;
    int flags;
    bool taken;
  } cases[] = {
      {"plain entry", "out", 0, [](QE *) {}, [](connectorchild_t *) {}, 0, true},
      {"pinned to 1, asked by 0", "out", 0,
       [](QE *q) { qe_option_replaceint(q, OZM_KEY_INSTANCE, 1); }, [](connectorchild_t *) {}, 0,
       false},
      {"pinned to 1, asked by 1", "out", 1,
       [](QE *q) { qe_option_replaceint(q, OZM_KEY_INSTANCE, 1); }, [](connectorchild_t *) {}, 0,
       true},
      {"unpinned, instance proxying", "out", 0, [](QE *) {},
       [](connectorchild_t *cc) { cc_setproxystate(cc, PROXY_STATE_CONNECTED); }, 0, false},
      {"pinned, instance proxying", "out", 2,
       [](QE *q) { qe_option_replaceint(q, OZM_KEY_INSTANCE, 2); },
       [](connectorchild_t *cc) { cc_setproxystate(cc, PROXY_STATE_CONNECTED); }, 0, true},
      {"XCLIENT equal to the user's client", "out", 0,
       [](QE *q) { qe_option_add(q, OZM_KEY_XCLIENT, "c1"); },
       [](connectorchild_t *cc) { Login(cc, "alice", "c1"); }, 0, true},
      {"XCLIENT of another client", "out", 0,
       [](QE *q) { qe_option_add(q, OZM_KEY_XCLIENT, "c1"); },
       [](connectorchild_t *cc) { Login(cc, "alice", "c2"); }, 0, false},
      {"XCLIENT, user without client", "out", 0,
       [](QE *q) { qe_option_add(q, OZM_KEY_XCLIENT, "c1"); },
       [](connectorchild_t *cc) { Login(cc, "alice"); }, 0, false},
      {"no XCLIENT, user with client", "out", 0, [](QE *) {},
       [](connectorchild_t *cc) { Login(cc, "alice", "c1"); }, 0, false},
      {"user list of another user", "in", 0,
       [](QE *q) { qe_option_add(q, OZM_KEY_XUSERNAME, "alice"); },
       [](connectorchild_t *cc) { Login(cc, "bob"); }, 0, false},
      {"own user list", "in", 0, [](QE *q) { qe_option_add(q, OZM_KEY_XUSERNAME, "alice"); },
       [](connectorchild_t *cc) { Login(cc, "alice"); }, 0, true},
      {"list \" \" served to a user", "in", 0,
       [](QE *q) { qe_option_replaceint(q, OZM_KEY_INSTANCE, 0); },
       [](connectorchild_t *cc) { Login(cc, "bob"); }, 0, true},
      {"RX user", "in", 0, [](QE *q) { qe_option_add(q, OZM_KEY_XUSERNAME, "alice"); },
       [](connectorchild_t *cc) { Login(cc, "alice", "", ACCESSUSER_FLAG_RECEIVEONLY); }, 0, false},
      {"RX user who asked for one", "in", 0,
       [](QE *q) { qe_option_add(q, OZM_KEY_XUSERNAME, "alice"); },
       [](connectorchild_t *cc) {
         Login(cc, "alice", "", ACCESSUSER_FLAG_RECEIVEONLY);
         cc->flags |= CC_FLAG_ONE;
       },
       0, true},
      {"incoming, no user", "in", 0, [](QE *q) { qe_option_replaceint(q, OZM_KEY_INSTANCE, 0); },
       [](connectorchild_t *) {}, 0, false},
      {"incoming, no user, proxy taking the queue", "in", 0,
       [](QE *q) { qe_option_replaceint(q, OZM_KEY_INSTANCE, 0); },
       [](connectorchild_t *cc) {
         cc_setproxystate(cc, PROXY_STATE_CONNECTED);
         cc_setproxyflag(cc, PROXY_FLAG_TAKES_QUEUE);
       },
       0, true},
      {"connector on hold", "out", 0, [](QE *) {},
       [](connectorchild_t *cc) {
         connector_setflags(cc->connector, CONNECTOR_FLAGS_WORD0, CONNECTOR_FLAG_HOLD);
       },
       0, false},
      {"connector on hold, flag 0x2", "out", 0, [](QE *) {},
       [](connectorchild_t *cc) {
         connector_setflags(cc->connector, CONNECTOR_FLAGS_WORD0, CONNECTOR_FLAG_HOLD);
       },
       QE_MATCH_IGNORE_HOLD, true},  // emptying a queue
      {"forced closed, flag 0x2", "out", 0, [](QE *) {},
       [](connectorchild_t *cc) {
         connector_setflags(cc->connector, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_FORCED_CLOSED);
       },
       QE_MATCH_IGNORE_HOLD, false},
      {"entry held", "out", 0, [](QE *q) { q->holduntil = Plus(Now().wall, 5000000); },
       [](connectorchild_t *) {}, 0, false},
      {"entry held, flag 0x2", "out", 0, [](QE *q) { q->holduntil = Plus(Now().wall, 5000000); },
       [](connectorchild_t *) {}, QE_MATCH_IGNORE_HOLD, true},
      {"take nothing, flag 0x80", "out", 0, [](QE *) {}, [](connectorchild_t *) {},
       QE_MATCH_ONLY_WAIT, false},
      {"USEDELTIME, delivery time ahead", "timed", 0,
       [](QE *q) { q->deltime = Now().wall.tv_sec + 60; }, [](connectorchild_t *) {}, 0, false},
      {"USEDELTIME, delivery time reached", "timed", 0,
       [](QE *q) { q->deltime = Now().wall.tv_sec - 1; }, [](connectorchild_t *) {}, 0, true},
      {"delivery time ahead without USEDELTIME", "out", 0,
       [](QE *q) { q->deltime = Now().wall.tv_sec + 60; }, [](connectorchild_t *) {}, 0, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    connectorchild_t *cc = Cc(k.conn, k.instance);
    ASSERT_NE(cc, nullptr);
    k.setup(cc);
    QE *qe = Entry();
    k.entry(qe);
    qe->instance = qe_option_getint(qe, OZM_KEY_INSTANCE, -1);
    const std::string id = Put(connector_getdummychild(cc->connector), qe);
    EXPECT_EQ(Take(cc, k.flags), k.taken ? id : "");
    // Back to a plain instance and an empty queue.
    Drain(cc->connector);
    accessuser_free(cc->au);
    cc->au = nullptr;
    connector_set_username(cc, nullptr);
    vbuf_init(&cc->remoteip_buf);
    cc->flags &= ~(CC_FLAG_ONE | CC_FLAG_ALL);
    cc_setproxystate(cc, PROXY_STATE_FREE);
    cc_clearproxyflag(cc, PROXY_FLAG_TAKES_QUEUE);
    connector_clearflags(cc->connector, CONNECTOR_FLAGS_WORD0, CONNECTOR_FLAG_HOLD);
    connector_clearflags(cc->connector, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_FORCED_CLOSED);
  }
}

// A delivery report with REMOTEIP_OUT goes to the session at that address; one for another
// session of the same user is left to that session; an unknown address does not hold it back.
TEST_F(Select, DeliveryReportAddressPin) {
  connectorchild_t *here = Cc("in", 0);
  connectorchild_t *there = Cc("in", 1);
  Login(here, "alice", "", 0, "10.0.0.1");
  Login(there, "alice", "", 0, "10.0.0.2");
  cc_add_session(here);
  cc_add_session(there);
  struct Case {
    const char *ip;
    bool taken;
  } cases[] = {{"10.0.0.1", true}, {"10.0.0.2", false}, {"10.0.0.9", true}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.ip);
    QE *qe = Entry();
    qe_option_add(qe, OZM_KEY_XUSERNAME, "alice");
    qe_option_add(qe, OZM_KEY_REMOTEIP_OUT, k.ip);
    const std::string id = Put(here, qe);
    EXPECT_EQ(Take(here), k.taken ? id : "");
    Drain(here->connector);
  }
  const std::string text = EventLog("in");  // the connector's log file holds its debug lines
  EXPECT_NE(text.find("is my dlr!"), std::string::npos);
  EXPECT_NE(text.find("is for another connection"), std::string::npos);
  cc_remove_session(here);
  cc_remove_session(there);
}

// ONE is cleared by the entry it let out; ALL when nothing is left.
TEST_F(Select, OneAndAllRequestsEnd) {
  connectorchild_t *cc = Cc("in", 0);
  Login(cc, "alice", "", ACCESSUSER_FLAG_RECEIVEONLY);
  for (int i = 0; i < 2; i++) {
    QE *qe = Entry();
    qe_option_add(qe, OZM_KEY_XUSERNAME, "alice");
    Put(cc, qe);
  }
  cc->flags |= CC_FLAG_ONE;
  EXPECT_NE(Take(cc), "");
  EXPECT_FALSE(cc->flags & CC_FLAG_ONE);
  EXPECT_EQ(Take(cc), "");  // an RX user again
  cc->flags |= CC_FLAG_ALL;
  EXPECT_NE(Take(cc), "");
  EXPECT_TRUE(cc->flags & CC_FLAG_ALL);
  EXPECT_EQ(Take(cc), "");
  EXPECT_FALSE(cc->flags & CC_FLAG_ALL);
}

// An entry held 0.4 s makes an idle instance wait just past its time, not a full second.
TEST_F(Select, WaitEndsJustAfterTheEarliestHold) {
  connectorchild_t *cc = Cc("out", 0);
  multitime_t now = Now();
  QE *qe = Entry();
  qe->holduntil = Plus(now.wall, 400000);
  Put(cc, qe);
  struct timeval next = Plus(now.wall, 1000000);
  EXPECT_EQ(connector_getqeorwait(cc, 0, nullptr, &now, nullptr, &next), nullptr);
  EXPECT_EQ(connector_waitmsecs(&now, &next), 401);
  EXPECT_NE(Take(cc, QE_MATCH_IGNORE_HOLD), "");

  // The wait itself, loosely bounded.
  now = Now();
  qe = Entry();
  qe->holduntil = Plus(now.wall, 400000);
  const std::string id = Put(cc, qe);
  next = Plus(now.wall, 1000000);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(connector_getqeorwait(cc, QE_MATCH_WAIT, nullptr, &now, nullptr, &next), nullptr);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
  EXPECT_GE(waited, 250);
  EXPECT_LT(waited, 950);
  EXPECT_EQ(Take(cc), id);

  // Through the thread context, whose wake-up time is on the monotonic clock.
  connectorthread_t *ct = connectorthread_create(cc, CT_FLAG_WRITER);
  ct_update2(ct, CT_UPDATE_INSTANCE);
  QE *held = Entry();
  held->holduntil = Plus(ct->now.wall, 400000);
  Put(cc, held);
  EXPECT_EQ(ct_getqeorwait(ct, 0, nullptr), nullptr);
  const struct timeval expected = Plus(ct->now.monotonic, 400000);
  EXPECT_EQ(ct->next.tv_sec, expected.tv_sec);
  EXPECT_EQ(ct->next.tv_usec, expected.tv_usec);
  connectorthread_free(ct);
}

// Four instances draining one connector's queue in parallel take every entry exactly once.
TEST_F(Select, ParallelInstancesTakeEachEntryOnce) {
  constexpr int kEntries = 100000;
  connector_t *c = Conn("out");
  connector_set_loglevels(c, XLOG_WARNING, XLOG_WARNING);
  connectorchild_t *dummy = connector_getdummychild(c);
  for (int i = 1; i <= kEntries; i++) {
    QE *qe = qe_create();  // ids given here: the id source syncs its state file as it goes
    qe->id_private = i;
    snprintf(qe->id_s, sizeof(qe->id_s), "%d", i);
    ASSERT_EQ(connector_add_to_list(dummy, qe, nullptr, 0, 0), 0);
  }
  std::vector<std::vector<int64_t>> taken(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      connectorchild_t *cc = connector_getchild(c, t);
      for (;;) {
        multitime_t now = Now();
        struct timeval next = Plus(now.wall, 1000000);
        QE *qe = connector_getqeorwait(cc, 0, nullptr, &now, nullptr, &next);
        if (qe == nullptr) break;
        taken[t].push_back(qe_id_i(qe));
        qe_free(qe);
      }
    });
  }
  for (std::thread &t : threads) t.join();
  std::vector<int64_t> all;
  for (const auto &v : taken) all.insert(all.end(), v.begin(), v.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kEntries));
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  for (const auto &v : taken) EXPECT_GT(v.size(), 0u);  // every instance took part
}

// A re-queue from inside a selection wakes an instance of the connector that is parked (not the
// selecting one, which must not lock its own condition again) whose condition is held meanwhile
// by a thread that waits for this re-queue (as two instances selecting at once and re-queuing to
// each other's connector would): that wake-up must not wait for the condition. The selection
// ends, bounded in time, with its entry.
TEST_F(Select, RequeueInsideASelectionDoesNotDeadlock) {
  connector_t *c = Conn("tout");
  connectorchild_t *cc = connector_getchild(c, 0);
  connectorchild_t *busy = connector_createchild(c);  // a second instance of the connector
  ASSERT_NE(busy, nullptr);
  QE *again = Entry();
  std::promise<void> requeued;
  g_throttle.during = [&](QE *) {
    if (again == nullptr) return;
    QE *qe = again;
    again = nullptr;
    connector_addqe(c, qe);  // wakes the connector's instances
    requeued.set_value();
  };
  EXPECT_EQ(Take(busy), "");  // found nothing: parked, so the re-queue wakes it
  const std::string id = Put(cc, Entry());
  std::promise<void> locked;
  bool requeue_waited = false;
  std::thread holder([&] {
    zrtcond_lock(&busy->cond);  // as if that instance were selecting
    locked.set_value();
    requeue_waited = requeued.get_future().wait_for(std::chrono::seconds(5)) !=
                     std::future_status::ready;
    zrtcond_unlock(&busy->cond);
  });
  locked.get_future().wait();
  auto done = std::async(std::launch::async, [&] { return Take(cc); });
  const bool finished = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  holder.join();
  EXPECT_FALSE(requeue_waited) << "the wake-up inside the selection waited for a busy condition";
  if (!finished) {
    ADD_FAILURE() << "the selection is stuck";
    _exit(1);  // a stuck thread cannot be joined
  }
  EXPECT_EQ(done.get(), id);
  g_throttle.during = nullptr;
  EXPECT_NE(Take(cc), "");  // the re-queued entry
  connector_childexit(busy);
}

// An entry that came to a connector of a failover group past its preferred members goes back to
// the first of them that is usable again (connected, idle or bound, and not forced closed).
TEST_F(Select, PreferredRouteTakesTheEntryBack) {
  struct Case {
    const char *what;
    std::function<void()> setup;
    bool back;
  } cases[] = {
      {"preferred member idle", [] {}, true},
      {"preferred member forced closed",
       [] {
         connector_setflags(Conn("other"), CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_FORCED_CLOSED);
       },
       false},
      {"preferred member on hold",
       [] { connector_setflags(Conn("other"), CONNECTOR_FLAGS_WORD0, CONNECTOR_FLAG_HOLD); },
       false},
  };
  connectorchild_t *cc = Cc("out", 0);
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    k.setup();
    QE *qe = Entry();
    pbuf_append(&qe_more(qe)->preferredroute, Conn("other"));
    const std::string id = Put(cc, qe);
    EXPECT_EQ(Take(cc), k.back ? "" : id);
    EXPECT_EQ(connector_queuesize(Conn("other"), 0, 0), k.back ? 1 : 0);
    Drain(Conn("other"));
    connector_clearflags(Conn("other"), CONNECTOR_FLAGS_WORD0, CONNECTOR_FLAG_HOLD);
    connector_clearflags(Conn("other"), CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_FORCED_CLOSED);
  }
  // The connector itself first in the list: it stays.
  QE *qe = Entry();
  pbuf_append(&qe_more(qe)->preferredroute, Conn("out"));
  pbuf_append(&qe_more(qe)->preferredroute, Conn("other"));
  const std::string id = Put(cc, qe);
  EXPECT_EQ(Take(cc), id);
}

// Parts of a concatenated message are collected by the selection: the part taken first waits in
// its slot, and the same selection goes on to its companion and hands out the joined message.
TEST_F(Select, PartsLeaveJoined) {
  connectorchild_t *cc = Cc("join", 0);
  for (int seq : {2, 1}) {
    QE *part = Entry();
    qe_option_add(part, OZM_KEY_SOURCEADDR, "4930123");
    qe_option_add(part, OZM_KEY_MESSAGE, seq == 1 ? "first " : "second");
    part->udh = udh_create(0);
    part->udh->concatref = 9;
    part->udh->concatseq = seq;
    part->udh->concatmax = 2;
    Put(cc, part);
  }
  multitime_t now = Now();
  struct timeval next = Plus(now.wall, 1000000);
  QE *joined = connector_getqeorwait(cc, 0, nullptr, &now, nullptr, &next);
  ASSERT_NE(joined, nullptr);
  const qe_more_t *more = qe_more_ro(joined);
  EXPECT_EQ(pbuf_size(more->parts), 2);
  slice_t text = qe_text_slice(&joined->message);
  EXPECT_EQ(std::string(text.ptr, text.len), "first second");
  for (int i = 0; i < pbuf_size(more->parts); i++)
    qe_free(static_cast<QE *>(pbuf_getat(more->parts, i)));
  qe_free(joined);
  EXPECT_EQ(connector_queuesize(cc->connector, 0, 0), 0);
}

// The outbound throttle: a reroute to the connector itself passes, to another connector moves
// the entry there, to a missing one rejects it as "throttled"; a reject ends it with the rule's
// text; a delay puts it back, held.
TEST_F(Select, OutboundThrottleVerdicts) {
  struct Case {
    const char *what;
    throttling_verdict_t verdict;
    const char *reroute_to, *text;
    int delay;
    bool sent;
    const char *ended_text;  // null: not ended
    int left_here, left_other;
  } cases[] = {
      {"reroute to itself", THROTTLING_REROUTE, "tout", "", 0, true, nullptr, 0, 0},
      {"reroute to another", THROTTLING_REROUTE, "other", "", 0, false, nullptr, 0, 1},
      {"reroute to a missing one", THROTTLING_REROUTE, "nowhere", "", 0, false, "throttled", 0, 0},
      {"reject with text", THROTTLING_REJECT, "", "too fast", 0, false, "too fast", 0, 0},
      {"drop", THROTTLING_DROP, "", "", 0, false, "throttled", 0, 0},
      {"pass after a delay", THROTTLING_PASS, "", "", 5, false, nullptr, 1, 0},
      {"pass", THROTTLING_PASS, "", "", 0, true, nullptr, 0, 0},
  };
  connectorchild_t *cc = Cc("tout", 0);
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    g_ended.clear();
    g_throttle.verdict = k.verdict;
    g_throttle.reroute_to = k.reroute_to;
    g_throttle.text = k.text;
    g_throttle.delay = k.delay;
    const std::string id = Put(cc, Entry());
    EXPECT_EQ(Take(cc), k.sent ? id : "");
    if (k.ended_text != nullptr) {
      EXPECT_EQ(g_ended.size(), 1u);
      for (const Ended &e : g_ended) {
        EXPECT_EQ(e.status, OZM_STATUS_REJECTED);
        EXPECT_EQ(e.error, 0);
        EXPECT_EQ(e.text, k.ended_text);
      }
    } else {
      EXPECT_TRUE(g_ended.empty());
    }
    EXPECT_EQ(connector_queuesize(cc->connector, 0, 0), k.left_here);
    EXPECT_EQ(connector_queuesize(Conn("other"), 0, 0), k.left_other);
    Drain(cc->connector);
    Drain(Conn("other"));
  }
}

// A joined message that the throttle keeps goes back (held) or over (rerouted) as its parts: the
// queues never hold a joined record beside its parts.
TEST_F(Select, ThrottleKeepsAJoinedMessageAsItsParts) {
  struct Case {
    const char *what;
    throttling_verdict_t verdict;
    const char *reroute_to;
    int delay;
    const char *where;
  } cases[] = {
      {"held for a delay", THROTTLING_PASS, "", 5, "tout"},
      {"rerouted to another", THROTTLING_REROUTE, "other", 0, "other"},
  };
  connectorchild_t *cc = Cc("tout", 0);
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    g_throttle.verdict = k.verdict;
    g_throttle.reroute_to = k.reroute_to;
    g_throttle.delay = k.delay;
    QE *parts[2] = {Entry(), Entry()};
    QE *joined = qe_duplicate(parts[0]);
    ASSERT_EQ(qe_db_getid(joined), 0);
    qe_more(joined)->parts = pbuf_create(2, 0, PBUF_NOFREE);
    for (QE *part : parts) pbuf_append(qe_more(joined)->parts, part);
    Put(cc, joined);
    EXPECT_EQ(Take(cc), "");
    EXPECT_TRUE(g_ended.empty());
    vbuf_t key;
    vbuf_init0(&key);
    list_t *list = connector_getqueue_for(Conn(k.where), 0, &key, nullptr);
    ASSERT_EQ(list_size(list), 2);
    for (QE *part : parts) {
      EXPECT_EQ(list_extract(list, part), part);
      EXPECT_EQ(part->holduntil.tv_sec > Now().wall.tv_sec, k.delay > 0);
      qe_free(part);
    }
  }
}

}  // namespace
