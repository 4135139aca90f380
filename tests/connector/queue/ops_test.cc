// Operations on waiting entries, on connectors from a server.cfg with the LevelDB store
// (PERSISTFILES on): the expiry pass, the failover target and the queue re-route with its guard,
// moving entries, query / delete / reschedule by id, and the listing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/accessuser_fixture.h"
#include "base/thread/deadline.h"
#include "base/list.h"
#include "base/tree.h"
#include "connector/connector.h"
#include "connector/core/connector_int.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "connector/queue/queue.h"
#include "message/store/qe-db.h"
#include "message/option/qeops.h"
#include "policy/accesstype.h"
#include "services/orphans.h"
#include "tests/connector/connectors_fixture.h"
#include "tests/connector/queue_fixture.h"
#include "tests/support/serving_loops.h"

namespace {

// Drives the connector queue operations in-process and checks their outcome in three places: the
// entries in memory, the stored records and the log files. A test builds an entry, queues it on
// one of the connectors configured here, runs an operation, then compares the ids found by walking
// the queue with the id to connector map of the store. Operations done on behalf of a requester go
// through an instance of "in" obtained with connector_getdummychild, often with a user attached
// for the length of a scope. Timing is steered by shifting the clock or editing the re-route
// timestamp, so limits of seconds are tested without waiting for them.
const char kConfig[] =
    "PERSISTFILES=1\n"
    "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n"
    "FAILOVER_ALL=backup\n>\n"
    "CONNECTOR backup <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2776\n>\n"
    "CONNECTOR self <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2777\n"
    "FAILOVER_ALL_TO_SELF=1\n>\n"
    "CONNECTOR viahop <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2778\n"
    "FAILOVER_ALL=hop\n>\n"
    "CONNECTOR hop <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2779\n"
    "REDIRECT=backup\n>\n"
    "CONNECTOR plain <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2780\n>\n"
    "CONNECTOR in <\nPROTOCOL=OZM\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:17301\n"
    "ROUTE=backup\n>\n";

// Several callers dereference the result unchecked, so a name passed here should be one that
// kConfig defines.
connector_t *C(const char *name) { return connector_getbyname2(name, 1); }

// The id is set by hand instead of being drawn from the store, which lets a test name its entries
// and predict the ids it will read back. A null user or xuser leaves that option out altogether.
// On "in", XUSERNAME picks the user's list the entry waits in, while USERNAME names its owner.
QE *Entry(const std::string &id, const char *user, const char *xuser = nullptr) {
  QE *qe = qe_create();
  qe_option_replace(qe, OZM_KEY_ID, id.c_str());
  if (user != nullptr) qe_option_replace(qe, OZM_KEY_USERNAME, user);
  if (xuser != nullptr) qe_option_replace(qe, OZM_KEY_XUSERNAME, xuser);
  qe_option_replace(qe, OZM_KEY_DESTADDR, "4917612345678");
  return qe;
}

// With save at 1 the entry is written to the store as well; with 0 it exists in memory alone,
// which tests use to see whether a later operation stores it. The ASSERT leaves this helper and
// not the calling test, so a failed add is reported but the test goes on.
void Queue(const char *connector, QE *qe, int save = 1) {
  ASSERT_EQ(connector_add_to_user(C(connector), qe, save, 0), 0) << connector;
}

// The ids waiting on a connector: lists in trie order, each in queue order.
std::vector<std::string> Ids(const char *name) {
  std::vector<std::string> ids;
  QueueForEach(C(name), [&ids](QE *qe) { ids.push_back(qe_id_s(qe)); });
  return ids;
}

// The entry still belongs to the queue: the pointer is good only until something removes or moves
// it. The walk does not stop at a match, so with duplicate ids the last one would be returned, and
// null means the id is not waiting there.
QE *Find(const char *name, const std::string &id) {
  QE *found = nullptr;
  QueueForEach(C(name), [&](QE *qe) {
    if (id == qe_id_s(qe)) found = qe;
  });
  return found;
}

// A logged-in user with a permission mask on an instance (released with the fixture).
class User {
 public:
  // The instance borrows the access user, which this object owns. The pointer is set under
  // userlock, the same lock the destructor takes to clear it.
  User(connectorchild_t *cc, const char *name, int perms) : cc_(cc) {
    au_ = test_accessuser(name);
    au_->perms = perms;
    mutex_lock(&cc->userlock);
    cc->au = au_;
    mutex_unlock(&cc->userlock);
    connector_set_username(cc, name);
  }
  // The order matters: the instance's pointer is cleared under the lock before the access user is
  // freed, so the instance is never left pointing at freed memory.
  ~User() {
    mutex_lock(&cc_->userlock);
    cc_->au = nullptr;
    mutex_unlock(&cc_->userlock);
    connector_set_username(cc_, "");
    accessuser_free(au_);
  }
  // A copy would free the same access user twice and detach it from the instance too early.
  User(const User &) = delete;
  User &operator=(const User &) = delete;

 private:
  // Borrowed from the connector; the object must not outlive it.
  connectorchild_t *cc_;
  accessuser_t *au_;
};

class QueueOps : public QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    connector_install_hooks();
    ASSERT_EQ(Create(kConfig), 0);
    for (const char *n : {"out", "backup", "self", "viahop", "hop", "plain", "in"}) Instance(n);
  }
  void TearDown() override {
    // The expiry test leaves the clock one second ahead; without this reset the shift would carry
    // over into the tests that follow.
    set_time_offset(0);
    QueueTest::TearDown();
  }
  // Stored records: id -> connector name.
  static std::map<std::string, std::string> Stored() { return StoredConnectors(); }
  // Every log line written so far.
  std::string Logs() const {
    // Directory iteration has no defined order, so the joined text is fit for counting lines but
    // not for checking which file's line came first.
    std::string out;
    for (const auto &e : std::filesystem::recursive_directory_iterator(spool_.path("log"))) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path());
      out.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
  }
};

// ---- expiry ----

TEST_F(QueueOps, ExpiryPassEndsOnlyEntriesPastTheirValidity) {
  // An entry with a positive VP ends once STARTSECS + VP is strictly below the current second. Row
  // 3 gives now - 10 + 10 = now and survives the first pass; one second later the same sum is
  // below the clock. Row 4 gives now - 11 + 10 = now - 1 and goes at once. The next_pass flag is
  // cumulative, so it stays true for an entry already gone.
  const struct {
    const char *id;
    int vp;
    int start;  // STARTSECS relative to the second of the pass
    bool this_pass, next_pass;
  } cases[] = {
      {"1", 0, -1000, false, false},   // VP 0: never
      {"2", -5, -1000, false, false},  // negative VP: never
      {"3", 10, -10, false, true},     // STARTSECS + VP == now: next pass
      {"4", 10, -11, true, true},      // a second earlier: this pass
      {"5", 3600, 0, false, false},
  };
  for (const auto &tc : cases) {
    QE *qe = Entry(tc.id, "alice");
    qe_option_replaceint(qe, OZM_KEY_VP, tc.vp);
    Queue("out", qe);
  }
  // The start times are set early in a second, right before the pass of that second.
  time_t secs = 0;
  int usecs = 0;
  xgettime2(&secs, &usecs);
  // Leaves at least 700 ms of the current second for the pass. At 750000 microseconds the pause is
  // 1000 - 750 = 250 ms, up to the start of the next second. If the second changed between reading
  // now and the pass, row 3 would expire one pass early.
  if (usecs > 300000) xpause(1000 - usecs / 1000);
  const time_t now = xgetsecs2("test");
  // The start times are written on entries already queued, so the time spent queueing and storing
  // them does not count against the second.
  for (const auto &tc : cases)
    qe_option_replaceint(Find("out", tc.id), OZM_KEY_STARTSECS, static_cast<int>(now + tc.start));
  connector_checkexpire();
  std::set<std::string> left;
  for (const std::string &id : Ids("out")) left.insert(id);
  for (const auto &tc : cases) EXPECT_EQ(left.count(tc.id), tc.this_pass ? 0u : 1u) << tc.id;

  set_time_offset(1);  // the next pass, one second later
  connector_checkexpire();
  left.clear();
  for (const std::string &id : Ids("out")) left.insert(id);
  const auto stored = Stored();
  const std::string events = EventLog("out");
  for (const auto &tc : cases) {
    EXPECT_EQ(left.count(tc.id), tc.next_pass ? 0u : 1u) << tc.id;
    EXPECT_EQ(stored.count(tc.id), tc.next_pass ? 0u : 1u) << tc.id;  // the stored copy goes
  }
  // One event each for rows 3 and 4 over both passes; an entry reported again in the second pass
  // would raise the count.
  EXPECT_EQ(CountOf(events, "EXPIRE"), 2) << events;
}

// ---- failover target and re-route ----

TEST_F(QueueOps, FailoverTarget) {
  // Row order matters for "plain": the last row overwrites its failover setting and nothing
  // restores it, so the row expecting no target has to come first.
  const struct {
    const char *connector;
    const char *failover_all;  // replaces the configured FAILOVER_ALL when not null
    const char *want;          // null: none
  } cases[] = {
      {"out", nullptr, "backup"},     // FAILOVER_ALL
      {"self", nullptr, "self"},      // FAILOVER_ALL_TO_SELF
      {"viahop", nullptr, "backup"},  // the REDIRECT of the target is followed
      {"plain", nullptr, nullptr},    // none configured
      {"plain", "nosuch", nullptr},   // unknown: logged
  };
  for (const auto &tc : cases) {
    connector_t *c = C(tc.connector);
    if (tc.failover_all != nullptr) {
      // Empties the buffer the connector already has, so that the append replaces the configured
      // name instead of extending it.
      vbuf_init(&c->failover_all);
      vbuf_append(&c->failover_all, tc.failover_all);
    }
    connector_t *got = connector_failover_target(c);
    EXPECT_STREQ(got != nullptr ? got->name : "(none)", tc.want != nullptr ? tc.want : "(none)")
        << tc.connector;
  }
  EXPECT_EQ(connector_failover_target(nullptr), nullptr);
  EXPECT_EQ(CountOf(Logs(), "connector plain has invalid failover_all connector `nosuch'"), 1);
}

TEST_F(QueueOps, RerouteMovesTheQueueAndIsStoredUnderTheNewConnector) {
  // In the "plain" rows the receiving connector decides: "in" has ROUTE=backup, so the entry lands
  // there, but since no failover took place "plain" is not noted as a preferred route. "self" ends
  // where it began and is not noted either.
  const struct {
    const char *from;
    const char *received_on;  // CONNECTOR of the entry
    const char *want;         // "" = orphan
    bool preferred;           // the failed connector remembered
  } cases[] = {
      {"out", "in", "backup", true},
      {"self", "in", "self", false},
      {"viahop", "in", "backup", true},
      {"plain", "in", "backup", false},  // no failover: routed again on behalf of "in"
      {"plain", nullptr, "", false},     // ... without receiving connector: an orphan
  };
  int n = 0;
  for (const auto &tc : cases) {
    const std::string id = std::to_string(100 + n++);
    QE *qe = Entry(id, "alice");
    if (tc.received_on != nullptr) qe_option_replace(qe, OZM_KEY_CONNECTOR, tc.received_on);
    Queue(tc.from, qe);
    // Clears the guard against a second re-route within four seconds. "plain" appears in two rows,
    // and without this the later one would find its queue left alone.
    C(tc.from)->last_reroute = 0;
    connector_reroute_queue(C(tc.from), 0);
    const auto stored = Stored();
    ASSERT_EQ(stored.count(id), 1u) << id;
    EXPECT_EQ(stored.at(id), tc.want) << tc.from;
    // An orphan is stored under an empty connector name and waits on no connector, so there is no
    // queue to search for it.
    if (*tc.want == 0) continue;
    QE *moved = Find(tc.want, id);
    ASSERT_NE(moved, nullptr) << tc.from;
    // The list holds connector pointers, hence the comparison by address and not by name.
    const pbuf_t *pref = &qe_more_ro(moved)->preferredroute;
    EXPECT_EQ(pbuf_find(pref, pbuf_cmp_pointer, C(tc.from)) != nullptr, tc.preferred) << tc.from;
  }
}

TEST_F(QueueOps, SecondRerouteWithinFourSecondsDoesNothing) {
  Queue("out", Entry("1", "alice"));
  connector_reroute_queue(C("out"), 0);
  EXPECT_EQ(Ids("backup"), std::vector<std::string>{"1"});
  Queue("out", Entry("2", "alice"));
  // The guard holds with 1 as the second argument too: entry 2 stays on "out" and the early leave
  // is logged.
  connector_reroute_queue(C("out"), 1);
  EXPECT_EQ(Ids("out"), std::vector<std::string>{"2"});
  EXPECT_EQ(CountOf(Logs(), "out leave early, we've recently rerouted"), 1);
  // Ages the timestamp instead of sleeping; five seconds lies just outside the guard of four.
  C("out")->last_reroute -= 5;  // five seconds later
  connector_reroute_queue(C("out"), 0);
  EXPECT_TRUE(Ids("out").empty());
  EXPECT_EQ(Ids("backup"), (std::vector<std::string>{"1", "2"}));
}

// A second connector_createall, with a configuration that lacks "out", plays the reload. The whole
// section is cut, FAILOVER_ALL included, so the target can come only from the connector as it was
// set up before.
TEST_F(QueueOps, ReloadWithoutAConnectorMovesItsQueueToTheFailoverTarget) {
  Queue("out", Entry("61", "alice"));
  Queue("out", Entry("62", "alice"));
  std::string text = kConfig;
  // Has to match the text in kConfig byte for byte; a change to that section must be made here
  // too, or the check below stops the test.
  const std::string section =
      "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n"
      "FAILOVER_ALL=backup\n>\n";
  ASSERT_NE(text.find(section), std::string::npos);
  text.erase(text.find(section), section.size());
  WriteConfig(text);
  use_process_environment();
  dynconf3_t *conf = dynconf3_new();
  ASSERT_NE(conf, nullptr);
  dynconf3_use(conf);
  conf_keep_ = conf;
  ASSERT_EQ(connector_createall(conf, 1, 0), 0);
  EXPECT_TRUE(Ids("out").empty());
  EXPECT_EQ(Ids("backup"), (std::vector<std::string>{"61", "62"}));
  const auto stored = Stored();
  EXPECT_EQ(stored.at("61"), "backup");
  EXPECT_EQ(stored.at("62"), "backup");
}

// ---- move ----

TEST_F(QueueOps, MoveTakesTheRequestersEntriesAndStopsOnceEveryIdWasFound) {
  // Expected values per request. In the first row 11 is found in list a and 21 in list b, so the
  // scan stops after 2 of the 4 lists. With no ids there is nothing to tick off and all 4 are
  // read. In the last row 12 belongs to bob and does not count as found, so the scan runs to the
  // end although 21 turned up in list b.
  struct Case {
    const char *what;
    int perms;
    std::vector<std::string> ids;
    std::vector<std::string> moved;
    int lists_scanned;
  };
  const Case cases[] = {
      {"admin, two ids in the first two lists", 0xbffff, {"11", "21"}, {"11", "21"}, 2},
      {"admin, all", 0xbffff, {}, {"11", "12", "21", "31", "41"}, 4},
      {"user, another's id is not moved", 0x1, {"12", "21"}, {"21"}, 4},
  };
  connectorchild_t *cc = connector_getdummychild(C("in"));
  for (const Case &tc : cases) {
    // Lists a, b, c, d of the incoming connector; alice owns 11, 21 and 41.
    const struct {
      const char *id, *user, *list;
    } entries[] = {{"11", "alice", "a"},
                   {"12", "bob", "a"},
                   {"21", "alice", "b"},
                   {"31", "bob", "c"},
                   {"41", "alice", "d"}};
    // The third argument is the list name and differs from the owner here: entry 21 is alice's
    // although it waits in list b, so a move has to judge by USERNAME and not by the list.
    for (const auto &e : entries) Queue("in", Entry(e.id, e.user, e.list));
    User user(cc, "alice", tc.perms);
    pbuf_t ids;
    // The list owns its buffers: pbuf_destroy hands each one to vbuf_destroy. An empty list asks
    // for every entry the requester may move.
    pbuf_init(&ids, 0, 0, reinterpret_cast<pbuf_func_free_t>(vbuf_destroy));
    for (const std::string &id : tc.ids) pbuf_append(&ids, vbuf_createbuf(id.c_str()));
    // One such line is logged per list scanned. The logs keep growing over the cases, so the count
    // from before the call is subtracted afterwards.
    const int before =
        CountOf(Logs(), "connector_movemessages: " + std::string(cc->nameno) + " queuesize=");
    EXPECT_EQ(connector_movemessages(cc, C("in"), C("backup"), &ids),
              static_cast<int>(tc.moved.size()))
        << tc.what;
    pbuf_destroy(&ids);
    const int scanned =
        CountOf(Logs(), "connector_movemessages: " + std::string(cc->nameno) + " queuesize=") -
        before;
    EXPECT_EQ(scanned, tc.lists_scanned) << tc.what;
    EXPECT_EQ(Ids("backup"), tc.moved) << tc.what;
    const auto stored = Stored();
    for (const std::string &id : tc.moved) EXPECT_EQ(stored.at(id), "backup") << tc.what;
    // Both queues are emptied, whoever owns the entries, because the next case queues the same ids
    // again.
    connector_deletemessages(C("in"), nullptr, 1);
    connector_deletemessages(C("backup"), nullptr, 1);
  }
}

TEST_F(QueueOps, MovedEntryWhoseSaveFailsStaysQueued) {
  Queue("in", Entry("51", "alice", "alice"));
  connectorchild_t *cc = connector_getdummychild(C("in"));
  User user(cc, "alice", 0xbffff);
  qe_db_shutdown();  // every save fails now
  // The move still counts the entry, returning 1: a failed save does not undo the change of queue
  // in memory.
  EXPECT_EQ(connector_movemessages(cc, C("in"), C("backup"), nullptr), 1);
  EXPECT_EQ(Ids("backup"), std::vector<std::string>{"51"});
  // Opens the store again before the fixture is torn down.
  ASSERT_EQ(qe_db_init(), 0);
}

// ---- query, delete, reschedule ----

TEST_F(QueueOps, QueryAndDeleteById) {
  // Rows share one entry and run in order, so the successful delete has to stay last. Code 7 is
  // returned both for an unknown id and for an entry of another user, so a requester cannot learn
  // from it that a foreign id exists.
  enum Op { QUERY, DELETE };
  const struct {
    const char *what;
    Op op;
    const char *user;
    int isadmin;
    const char *id;
    int want;
    bool still_queued;
  } cases[] = {
      {"own entry", QUERY, "alice", 0, "1", 0, true},
      {"another user's entry", QUERY, "bob", 0, "1", 7, true},
      {"no user name", QUERY, "", 0, "1", 7, true},
      {"administrator", QUERY, "", 1, "1", 0, true},
      {"unknown id", QUERY, "alice", 0, "99", 7, true},
      {"delete another user's", DELETE, "bob", 0, "1", 7, true},
      {"delete own", DELETE, "alice", 0, "1", 0, false},
  };
  Queue("out", Entry("1", "alice"), 0);  // not stored: a query must not store it either
  connectorchild_t *cc = connector_getdummychild(C("in"));
  for (const auto &tc : cases) {
    vbuf_t id, user;
    vbuf_init0(&id);
    vbuf_init0(&user);
    vbuf_append(&id, tc.id);
    vbuf_append(&user, tc.user);
    // Fresh options for each row: a status left over from an earlier query cannot satisfy the
    // checks, and a missing one reads as -1.
    ozm_oh_t *oh = ozm_options_alloc(0);
    const int got = tc.op == QUERY ? connector_query(cc, &id, oh, &user, tc.isadmin)
                                   : connector_delete_message(cc, &id, &user, tc.isadmin);
    EXPECT_EQ(got, tc.want) << tc.what;
    if (tc.op == QUERY && got == 0) {
      EXPECT_EQ(ozm_oh_getint(oh, OZM_KEY_STATUS, -1), OZM_STATUS_QUEUED) << tc.what;
      EXPECT_STREQ(ozm_oh_get(oh, OZM_KEY_DESTADDR), "4917612345678") << tc.what;
    }
    EXPECT_EQ(Ids("out") == std::vector<std::string>{"1"}, tc.still_queued) << tc.what;
    EXPECT_EQ(Stored().count("1"), 0u) << tc.what;
    ozm_options_free(oh);
    vbuf_freeptr(&id);
    vbuf_freeptr(&user);
  }
  // The deletion is logged on the connector of the requesting instance, "in", not on "out" where
  // the entry waited. The refused attempt leaves no event, hence a count of 1.
  const std::string events = EventLog("in");
  EXPECT_EQ(CountOf(events, "DELETE"), 1) << events;
  EXPECT_EQ(connector_deletemessages(nullptr, nullptr, 1), -1);
}

TEST_F(QueueOps, QueryFindsAnOrphanAndPutsItBack) {
  // No connector holds this entry, so the query has to fall back on the orphans and reports
  // ORPHANED where a waiting entry gives QUEUED.
  orphan_add(Entry("5", "alice"), 0);
  connectorchild_t *cc = connector_getdummychild(C("in"));
  vbuf_t id, user;
  vbuf_init0(&id);
  vbuf_init0(&user);
  vbuf_append(&id, "5");
  vbuf_append(&user, "alice");
  for (int round = 0; round < 2; round++) {  // still there the second time
    ozm_oh_t *oh = ozm_options_alloc(0);
    EXPECT_EQ(connector_query(cc, &id, oh, &user, 0), 0);
    EXPECT_EQ(ozm_oh_getint(oh, OZM_KEY_STATUS, -1), OZM_STATUS_ORPHANED);
    ozm_options_free(oh);
  }
  vbuf_freeptr(&id);
  vbuf_freeptr(&user);
}

TEST_F(QueueOps, RescheduleHoldsTheEntryAndStoresItAgain) {
  // In row 2 DELTIME starts at now + 30 and the delay is 60, so both the hold and DELTIME end at
  // now + 60. In row 3 a delay of 0 sets the hold to now and drops DELTIME. An unknown connector
  // name yields 5 and the entry stays queued.
  const struct {
    const char *what;
    int deltime;  // seconds after now; 0 = no DELTIME
    int delay;
    const char *connector_name;
    int want;
    bool deltime_after;  // DELTIME present afterwards (then equal to the hold second)
  } cases[] = {
      {"no DELTIME", 0, 60, "", 0, false},
      {"DELTIME follows the hold", 30, 60, "out", 0, true},
      {"no delay removes DELTIME", 30, 0, "", 0, false},
      {"unknown connector", 0, 60, "nosuch", 5, false},
  };
  connectorchild_t *cc = connector_getdummychild(C("in"));
  User user(cc, "alice", 0);
  connectorthread_t *ct = connectorthread_create(cc, 0);
  int n = 0;
  for (const auto &tc : cases) {
    const std::string id = std::to_string(200 + n++);
    QE *qe = Entry(id, "alice");
    if (tc.deltime > 0) qe_option_replacetime(qe, OZM_KEY_DELTIME, xgetsecs2("test") + tc.deltime);
    // Queued without saving, so the record found in the store further down can only come from the
    // reschedule.
    Queue("out", qe, 0);
    // Refreshes the thread's time. The hold is computed from it, and the check below compares with
    // that same value and not with a new clock reading, so a change of second in between does no
    // harm.
    ct_update(ct);
    vbuf_t idv, name;
    vbuf_init0(&idv);
    vbuf_init0(&name);
    vbuf_append(&idv, id.c_str());
    vbuf_append(&name, tc.connector_name);
    EXPECT_EQ(ct_reschedule_message(ct, 0, &idv, tc.delay, &name), tc.want) << tc.what;
    vbuf_freeptr(&idv);
    vbuf_freeptr(&name);
    QE *held = Find("out", id);
    ASSERT_NE(held, nullptr) << tc.what;
    if (tc.want != 0) continue;
    EXPECT_EQ(held->holduntil.tv_sec, ct->now.wall.tv_sec + tc.delay) << tc.what;
    const time_t deltime = qe_option_gettime(held, OZM_KEY_DELTIME, 0);
    EXPECT_EQ(deltime > 0, tc.deltime_after) << tc.what;
    if (tc.deltime_after) {
      EXPECT_EQ(deltime, held->holduntil.tv_sec) << tc.what;
    }
    const auto stored = Stored();
    ASSERT_EQ(stored.count(id), 1u) << tc.what;
    EXPECT_EQ(stored.at(id), "out") << tc.what;
  }
  vbuf_t idv;
  vbuf_init0(&idv);
  vbuf_append(&idv, "999");
  // An id that is not waiting gives 7, as in the query and delete calls; a null connector name is
  // accepted.
  EXPECT_EQ(ct_reschedule_message(ct, 0, &idv, 10, nullptr), 7);
  vbuf_freeptr(&idv);
  connectorthread_free(ct);
}

TEST_F(QueueOps, InstanceTakesOnlyItsUsersEntryById) {
  Queue("in", Entry("601", "alice", "alice"), 0);
  Queue("in", Entry("602", "bob", "bob"), 0);
  connectorchild_t *cc = connector_getdummychild(C("in"));
  User user(cc, "alice", 0);
  vbuf_t id;
  vbuf_init0(&id);
  vbuf_append(&id, "602");
  EXPECT_EQ(connector_getqefromid(cc, &id), nullptr);
  // Empties the buffer for reuse; without it the append would make "602601".
  vbuf_init(&id);
  vbuf_append(&id, "601");
  QE *qe = connector_getqefromid(cc, &id);
  ASSERT_NE(qe, nullptr);
  EXPECT_STREQ(qe_id_s(qe), "601");
  // The entry was taken off the queue when it was returned, so the caller now owns it and has to
  // free it.
  qe_free(qe);
  EXPECT_EQ(Ids("in"), std::vector<std::string>{"602"});
  vbuf_freeptr(&id);
}

// ---- listing ----

void Collect(QE *qe, void *arg) {
  // Copies the id and does not keep the pointer, since the entry is held for the callback only
  // while the listing runs.
  static_cast<std::vector<std::string> *>(arg)->push_back(qe_id_s(qe));
}

TEST_F(QueueOps, ListingCountsEveryMatchAndCallsBackForTheLastMaxsize) {
  for (int i = 0; i < 10; i++) Queue("in", Entry(std::to_string(300 + i), "alice", "alice"), 0);
  for (int i = 0; i < 3; i++) Queue("in", Entry(std::to_string(400 + i), "bob", "bob"), 0);
  // Delivery reports belong to their XUSERNAME: 310 is alice's, 403 bob's.
  const struct {
    const char *id, *user, *xuser;
  } reports[] = {{"310", "carol", "alice"}, {"403", "alice", "bob"}};
  for (const auto &r : reports) {
    QE *qe = Entry(r.id, r.user, r.xuser);
    qe_option_replaceint(qe, OZM_KEY_MSGTYPE, OZM_MSGTYPE_DLR);
    Queue("in", qe, 0);
  }
  orphan_add(Entry("500", "alice"), 0);
  // On "in" alice's list holds 300 to 309 and 310, 11 entries, and bob's holds 400 to 403, which
  // makes 15 for every user. The return value counts all matches while maxsize limits the
  // callbacks to the tail, so 11 matches with a maxsize of 3 give 308, 309 and 310. The row naming
  // bob expects 3 without 403, a report whose USERNAME is alice. An empty connector name lists the
  // orphans.
  const struct {
    const char *what;
    int perms;
    const char *connector, *user;
    int maxsize;
    int want;
    std::vector<std::string> called;
  } cases[] = {
      {"own entries", 0, "in", "", 3, 11, {"308", "309", "310"}},
      {"a user cannot list another's", 0, "in", "bob", 3, 0, {}},
      {"administrator, every user", 64, "in", "", 3, 15, {"401", "402", "403"}},
      {"administrator, one user's list", 64, "in", "bob", 5, 3, {"400", "401", "402"}},
      {"unknown connector", 64, "nosuch", "", 3, 0, {}},
      {"orphans", 0, "", "", 3, 1, {"500"}},
  };
  connectorchild_t *cc = connector_getdummychild(C("in"));
  for (const auto &tc : cases) {
    User user(cc, "alice", tc.perms);
    connectorthread_t *ct = connectorthread_create(cc, 0);
    vbuf_t name, requser;
    vbuf_init0(&name);
    vbuf_init0(&requser);
    vbuf_append(&name, tc.connector);
    vbuf_append(&requser, tc.user);
    std::vector<std::string> called;
    EXPECT_EQ(connectorqueue_collect(ct, &name, &requser, tc.maxsize, Collect, &called), tc.want)
        << tc.what;
    EXPECT_EQ(called, tc.called) << tc.what;
    vbuf_freeptr(&name);
    vbuf_freeptr(&requser);
    connectorthread_free(ct);
  }
}

// The callback sees the entries while they are still queued: a deletion that starts meanwhile
// waits until the listing is over, so no callback reads an entry that was freed.
TEST_F(QueueOps, ListingHoldsItsEntriesWhileTheCallbackRuns) {
  for (int i = 0; i < 3; i++) Queue("in", Entry(std::to_string(700 + i), "alice", "alice"), 0);
  connectorchild_t *cc = connector_getdummychild(C("in"));
  User user(cc, "alice", 64);
  connectorthread_t *ct = connectorthread_create(cc, 0);
  struct Seen {
    std::promise<void> started;
    bool signalled = false;
    std::vector<std::string> ids;
  } seen;
  std::thread deleter([&seen] {
    // Waits for the first callback, so that the deletion starts while the listing is under way and
    // not before it.
    seen.started.get_future().wait();
    connector_deletemessages(C("in"), nullptr, 1);
  });
  vbuf_t name, requser;
  vbuf_init0(&name);
  vbuf_init0(&requser);
  vbuf_append(&name, "in");
  vbuf_append(&requser, "alice");  // one user's list: its own lock alone guards the entries
  auto slow = [](QE *qe, void *arg) {
    auto *s = static_cast<Seen *>(arg);
    // A promise can be fulfilled once only; a second set_value would throw, so later callbacks
    // skip it.
    if (!s->signalled) {
      s->signalled = true;
      s->started.set_value();
    }
    // Gives the deleter time to get in before the id is read. If the listing did not hold its lock
    // across the callbacks, the read after the pause would touch a freed entry.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s->ids.push_back(qe_id_s(qe));
  };
  EXPECT_EQ(connectorqueue_collect(ct, &name, &requser, 10, slow, &seen), 3);
  // The deletion may still be running when the listing returns; joining first makes the check for
  // an empty queue reliable and keeps seen alive for as long as the thread uses it.
  deleter.join();
  EXPECT_EQ(seen.ids, (std::vector<std::string>{"700", "701", "702"}));
  EXPECT_TRUE(Ids("in").empty());
  vbuf_freeptr(&name);
  vbuf_freeptr(&requser);
  connectorthread_free(ct);
}

}  // namespace
