// Routing a received message: the precedence of the route sources and its edge cases, the
// hand-off (routing loop, refusing route plug-ins, the route workers' queue), routing for a
// connector without a session and the permission test.
//
// Connectors and the scripted fixed points of later subsystems come from route_fixture.h.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/connector/receive/route_fixture.h"

namespace {

// ---- the precedence of the route sources ----

struct PrecedenceCase {
  const char *what;
  const char *receiver;
  int msgtype;
  const char *route;         // ROUTE on the message
  const char *routedlr;      // ROUTEDLR on the message
  const char *global_dlr;    // the general ROUTEDLR
  const char *throttling;    // THROTTLING_ROUTE; null: absent
  const char *auroute;       // the user's route
  const char *auroutelist;   // the user's routing file
  PluginAnswer plugin;
  bool multipart;
  const char *remembered;    // what the concatenated-message memory names
  int use_connector_route;
  const char *want;          // "-": no target
  int want_err;
  std::vector<std::string> want_recorded;
};

TEST_F(Route, PrecedenceOfTheRouteSources) {
  const PluginAnswer none{};
  const PluginAnswer to_plug{0, 0, "plug"};
  const PrecedenceCase cases[] = {
      // Delivery reports go by their own routes only.
      {"dlr: ROUTE on the report first", "own", 5, "dlrmsg", "dlr2", "globaldlr", "thr", nullptr,
       nullptr, to_plug, false, "", 1, "dlrmsg", 0, {}},
      {"dlr: connector ROUTEDLR", "own", 5, nullptr, "dlr2", "globaldlr", nullptr, nullptr,
       nullptr, none, false, "", 1, "owndlr", 0, {}},
      {"dlr: general ROUTEDLR", "in", 5, nullptr, "dlr2", "globaldlr", nullptr, nullptr, nullptr,
       none, false, "", 1, "globaldlr", 0, {}},
      {"dlr: ROUTEDLR on the report last", "in", 5, nullptr, "dlr2", nullptr, nullptr, nullptr,
       nullptr, none, false, "", 1, "dlr2", 0, {}},
      {"dlr without routes is unroutable though the files match", "in", 5, nullptr, nullptr,
       nullptr, nullptr, "user", "user.rt", to_plug, false, "", 1, "-", 0, {}},
      // A throttle's reroute comes before everything else.
      {"throttling route", "in", 1, "msg", nullptr, nullptr, "thr", "user", nullptr, to_plug,
       false, "", 1, "thr", 0, {"thr"}},
      {"missing throttling target: none, still recorded", "in", 1, "msg", nullptr, nullptr,
       "nosuch", nullptr, nullptr, none, false, "", 1, "-", 0, {"-"}},
      {"empty throttling route is no route", "in", 1, "msg", nullptr, nullptr, "", nullptr,
       nullptr, none, false, "", 1, "msg", 0, {"msg"}},
      // Route plug-ins.
      {"plug-in route over the message's", "in", 1, "msg", nullptr, nullptr, nullptr, "user",
       nullptr, to_plug, false, "", 1, "plug", 0, {"plug"}},
      {"plug-in names a missing connector", "in", 1, "msg", nullptr, nullptr, nullptr, nullptr,
       nullptr, {0, 0, "nosuch"}, false, "", 1, "-", 0, {"-"}},
      {"plug-in refuses with a code", "in", 1, "msg", nullptr, nullptr, nullptr, nullptr, nullptr,
       {1, 33, ""}, false, "", 1, "-", 33, {}},
      {"plug-in result without code goes on", "in", 1, "msg", nullptr, nullptr, nullptr, nullptr,
       nullptr, {5, 0, ""}, false, "", 1, "msg", 0, {"msg"}},
      // The message's, the user's and the connector's routes; the routing files.
      {"message route over the user's", "own", 1, "msg", nullptr, nullptr, nullptr, "user",
       nullptr, none, false, "", 1, "msg", 0, {"msg"}},
      {"user route over the connector's", "own", 1, nullptr, nullptr, nullptr, nullptr, "user",
       nullptr, none, false, "", 1, "user", 0, {"user"}},
      {"user routing file only, connector ROUTE not asked", "own", 1, nullptr, nullptr, nullptr,
       nullptr, nullptr, "user.rt", none, false, "", 1, "rt_user", 0, {}},
      {"connector route", "own", 1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, none,
       false, "", 1, "ownroute", 0, {"ownroute"}},
      {"connector routing file without the connector route", "own", 1, nullptr, nullptr, nullptr,
       nullptr, nullptr, nullptr, none, false, "", 0, "rt_own", 0, {}},
      {"general routing file last", "in", 1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
       none, false, "", 1, "rt_general", 0, {}},
      {"a group name gives its member", "in", 1, "grp", nullptr, nullptr, nullptr, nullptr,
       nullptr, none, false, "", 1, "member", 0, {"member"}},
      // The concatenated-message memory keeps the parts together, and is not recorded again.
      {"remembered route of a long message", "cmrin", 1, "msg", nullptr, nullptr, nullptr,
       nullptr, nullptr, none, true, "cmr", 1, "cmr", 0, {}},
      {"a single part is not remembered", "cmrin", 1, "msg", nullptr, nullptr, nullptr, nullptr,
       nullptr, none, false, "cmr", 1, "msg", 0, {"msg"}},
  };
  for (const PrecedenceCase &tc : cases) {
    SCOPED_TRACE(tc.what);
    script_.answers["router"] = tc.plugin;
    script_.cmr_remembered = tc.remembered;
    script_.cmr_added.clear();
    connector_set_global_routedlr(slice_from_str(tc.global_dlr != nullptr ? tc.global_dlr : ""));
    QE *qe = NewQE(1);
    qe_option_replaceint(qe, OZM_KEY_MSGTYPE, tc.msgtype);
    const std::pair<int, const char *> options[] = {
        {OZM_KEY_ROUTE, tc.route},           {OZM_KEY_ROUTEDLR, tc.routedlr},
        {OZM_KEY_THROTTLING_ROUTE, tc.throttling}, {OZM_KEY_AUROUTE, tc.auroute}};
    for (const auto &[key, value] : options)
      if (value != nullptr) qe_option_replace(qe, key, value);
    // The user's routing file comes from the logged-in account only.
    connectorchild_t *cc = Dummy(tc.receiver);
    accessuser_t *au = nullptr;
    if (tc.auroutelist != nullptr) {
      au = test_accessuser("bob");
      au->routelist = routelist_load(nullptr, slice_from_str(tc.auroutelist));
      cc->au = au;
    }
    if (tc.multipart) {
      qe->udh = udh_create(0);
      qe->udh->concatref = 7;
      qe->udh->concatmax = 2;
      qe->udh->concatseq = 1;
    }
    int err = -1;
    connector_t *got = connector_xroute2(cc, qe, tc.use_connector_route, &err);
    if (au != nullptr) {
      cc->au = nullptr;
      au->routelist = nullptr;
      accessuser_free(au);
    }
    EXPECT_STREQ(name_of(got), tc.want);
    EXPECT_EQ(err, tc.want_err);
    EXPECT_EQ(script_.cmr_added, tc.want_recorded);
    if (tc.multipart) {
      EXPECT_STREQ(qe_option_get(qe, OZM_KEY_ROUTE), "cmr");
    }
    qe_free0(qe);
  }
}

// A routing file named on the message by anything but the logged-in account (a peer, an import,
// a plug-in) is dropped: the message goes by the routes it would have without it.
TEST_F(Route, RoutingFileNamedOnTheMessageAloneIsIgnored) {
  for (const char *file : {"user.rt", "/etc/passwd"}) {
    SCOPED_TRACE(file);
    QE *qe = NewQE(9);
    qe_option_replace(qe, OZM_KEY_AUROUTELIST, file);
    int err = -1;
    EXPECT_STREQ(name_of(connector_xroute2(Dummy("own"), qe, 1, &err)), "ownroute");
    EXPECT_EQ(qe_option_get_slice(qe, OZM_KEY_AUROUTELIST).len, 0u);
    qe_free0(qe);
  }
}

// ---- the hand-off ----


TEST_F(Route, HandOffLoopRefusalAndNoRoute) {
  LogLines log;
  // A ROUTE-protocol connector routing to itself: killed with 20, never handed off.
  EXPECT_EQ(connector_doroute(Dummy("loop"), NewQE(2), 0, nullptr), 20);
  // A refusing route plug-in: its code, the message freed, nothing handed off.
  script_.answers["router"] = {1, 33, ""};
  QE *refused = NewQE(3);
  qe_option_replace(refused, OZM_KEY_ROUTE, "msg");
  EXPECT_EQ(connector_doroute(Dummy("in"), refused, 0, nullptr), 33);
  EXPECT_TRUE(script_.handed.empty());
  // A message route goes to the hand-off with its id; no route at all reaches it with none.
  script_.answers["router"] = {};
  QE *routed = NewQE(4);
  qe_option_replace(routed, OZM_KEY_ROUTE, "msg");
  qeid_t id{};
  EXPECT_EQ(connector_doroute(Dummy("in"), routed, 0, &id), 0);
  EXPECT_STREQ(id.s, "4");
  script_.file_targets["general.rt"] = "";
  EXPECT_EQ(connector_doroute(Dummy("in"), NewQE(5), 0, nullptr), 20);
  EXPECT_EQ(script_.handed, (std::vector<std::string>{"msg", "-"}));
  EXPECT_EQ(log.count("message `2' routed back to the same connector and is therefore killed to "
                      "avoid a loop"),
            1);
  EXPECT_EQ(log.count("plugin rejected the message with error code 33"), 1);
  // A null message is no error.
  EXPECT_EQ(connector_routeto(Dummy("in"), nullptr, 0, nullptr, nullptr), 0);
}

// Each line of the road is written at its own level: shown at that level, hidden one below.
TEST_F(Route, LinesAreWrittenAtTheirLevels) {
  struct LevelCase {
    const char *what;
    const char *connector;
    bool dlr_trace;  // the connector's DLR trace level decides, not its log level
    int level;
    const char *line;
    void (*run)(Script &);
  };
  const LevelCase cases[] = {
      {"routing loop", "loop", false, 2, "routed back to the same connector",
       [](Script &) { connector_doroute(Dummy("loop"), NewQE(2), 0, nullptr); }},
      {"refusing route plug-in", "in", false, 3, "plugin rejected the message with error code 33",
       [](Script &s) {
         s.answers["router"] = {1, 33, ""};
         QE *qe = NewQE(3);
         connector_xroute2(Dummy("in"), qe, 1, nullptr);
         qe_free0(qe);
       }},
      {"plug-in names a missing connector", "in", false, 3,
       "plugin routed to nosuch, which doesn't exist",
       [](Script &s) {
         s.answers["router"] = {0, 0, "nosuch"};
         QE *qe = NewQE(3);
         connector_xroute2(Dummy("in"), qe, 1, nullptr);
         qe_free0(qe);
       }},
      {"unroutable report", "in", true, 5, "unroutable dlr",
       [](Script &) {
         QE *qe = NewQE(3);
         qe_option_replaceint(qe, OZM_KEY_MSGTYPE, OZM_MSGTYPE_DLR);
         connector_xroute2(Dummy("in"), qe, 1, nullptr);
         qe_free0(qe);
       }},
      {"routed report", "in", true, 5, "dlr routed to dlrmsg, ROUTE on dlr",
       [](Script &) {
         QE *qe = NewQE(3);
         qe_option_replaceint(qe, OZM_KEY_MSGTYPE, OZM_MSGTYPE_DLR);
         qe_option_replace(qe, OZM_KEY_ROUTE, "dlrmsg");
         connector_xroute2(Dummy("in"), qe, 1, nullptr);
         qe_free0(qe);
       }},
      {"throttle's reroute", "in", false, 6, "routed by throttling, out='not found'",
       [](Script &) {
         QE *qe = NewQE(3);
         qe_option_replace(qe, OZM_KEY_THROTTLING_ROUTE, "nosuch");
         connector_xroute2(Dummy("in"), qe, 1, nullptr);
         qe_free0(qe);
       }},
      {"after_send", "in", false, 5, "enter function 3 qe 4 status 8",
       [](Script &) {
         QE *qe = NewQE(4);
         connector_plugin_result(Dummy("in"), CONNECTOR_PLUGIN_AFTER_SEND, qe, 8, "");
         qe_free0(qe);
       }},
      {"permission", "in", false, 6, "got permission mask 0x05 want bit 0x04",
       [](Script &s) {
         s.permission = 5;
         connector_havepermission(Dummy("in"), 4);
       }},
      {"soft limit", "in", false, 5, "Total size 11, sleeping 0.1 second",
       [](Script &s) {
         connector_totalqueuesize_setlimits(-1, 10);
         connector_set_totalqueuesize_pause(count_pause);
         s.total = 11;
         connectors_totalqueuesizeexceeded(connector_getbyname("in"), nullptr);
         connector_totalqueuesize_setlimits(-1, -1);
         connector_totalqueuesize_clear();  // counted again next time
       }},
  };
  for (const LevelCase &tc : cases) {
    SCOPED_TRACE(tc.what);
    connector_t *c = connector_getbyname(tc.connector);
    ASSERT_NE(c, nullptr);
    int *level = tc.dlr_trace ? &c->dlr_loglevel : &c->loglevel;
    const int saved = *level;
    for (int shown = tc.level - 1; shown <= tc.level; shown++) {
      *level = shown;
      LogLines log;
      thread_loglevel = XLOG_FATAL;  // the connector's level alone decides
      tc.run(script_);
      EXPECT_EQ(log.count(tc.line), shown == tc.level ? 1 : 0) << "at level " << shown;
    }
    *level = saved;
  }
}

TEST_F(Route, ProxiedSessionGoesToItsPartner) {
  script_.partner = "msg";
  script_.partner_instance = 3;
  QE *qe = NewQE(9);
  qe_option_replace(qe, OZM_KEY_ROUTE, "plug");  // not consulted for a proxied session
  EXPECT_EQ(connector_doroute(Dummy("in"), qe, 0, nullptr), 0);
  // A delivery report of a proxied session on a connector with ROUTEDLR takes that route.
  QE *dlr = NewQE(10);
  qe_option_replaceint(dlr, OZM_KEY_MSGTYPE, OZM_MSGTYPE_DLR);
  EXPECT_EQ(connector_doroute(Dummy("own"), dlr, 0, nullptr), 0);
  EXPECT_EQ(script_.handed, (std::vector<std::string>{"msg", "owndlr"}));
  // The partner's instance and the partner mark go with the message, not with the report.
  EXPECT_EQ(script_.handed_marks, (std::vector<std::string>{"3:1", "-1:0"}));
  EXPECT_TRUE(script_.calls.empty());  // no route plug-in was asked
}

TEST_F(Route, RemovedTargetIsNoTargetAndRedirectIsFollowed) {
  connector_t *msg = connector_getbyname("msg");
  QE *qe = NewQE(12);
  qe_option_replace(qe, OZM_KEY_ROUTE, "msg");
  mutex_lock(msg->flaglock);
  vbuf_append(&msg->redirect, "user");
  mutex_unlock(msg->flaglock);
  EXPECT_STREQ(name_of(connector_xroute(Dummy("in"), qe, 1)), "user");
  // A routing file may still name a connector a reload is removing: no target then.
  qe_option_delete(qe, OZM_KEY_ROUTE);
  script_.file_targets["general.rt"] = "msg";
  __atomic_fetch_or(&msg->flags2, CONNECTOR_FLAG2_REMOVED, __ATOMIC_RELAXED);
  EXPECT_EQ(connector_xroute2(Dummy("in"), qe, 1, nullptr), msg);
  EXPECT_EQ(connector_xroute(Dummy("in"), qe, 1), nullptr);
  __atomic_fetch_and(&msg->flags2, ~CONNECTOR_FLAG2_REMOVED, __ATOMIC_RELAXED);
  qe_free0(qe);
}

TEST_F(Route, SendAndReceiptPluginsGetTheirInput) {
  // after_send: the final status and text reach the request.
  connector_plugin_result(Dummy("in"), CONNECTOR_PLUGIN_AFTER_SEND, nullptr, 8, "delivered");
  EXPECT_EQ(script_.request_texts, (std::vector<std::string>{"8:delivered"}));
  // before_dlr: the receipt reaches the request.
  dlrinfo_t info{};
  connector_plugin_dlr(Dummy("in"), CONNECTOR_PLUGIN_BEFORE_DLR, &info);
  ASSERT_EQ(script_.request_dlrs.size(), 2u);
  EXPECT_EQ(script_.request_dlrs[1], &info);
  // A refused before_send fails the message with the plug-in's code and text.
  script_.answers["router"] = {1, 45, ""};
  QE *qe = NewQE(13);
  EXPECT_EQ(connector_plugin_before_send2(Dummy("in"), qe), 45);
  // With a text, the text goes with the failure; a result without code is the status itself.
  script_.answers["router"] = {1, 46, ""};
  script_.errormessages["router"] = "no credit";
  EXPECT_EQ(connector_plugin_before_send2(Dummy("in"), NewQE(15)), 46);
  script_.answers["router"] = {7, 0, ""};
  script_.errormessages["router"] = "ignored";
  EXPECT_EQ(connector_plugin_before_send2(Dummy("in"), NewQE(16)), 7);
  EXPECT_EQ(script_.failed,
            (std::vector<std::string>{"11:12:45:-", "11:12:46:no credit", "11:12:7:-"}));
  // An accepting one leaves the message alone.
  script_.answers["router"] = {};
  QE *kept = NewQE(14);
  EXPECT_EQ(connector_plugin_before_send2(Dummy("in"), kept), 0);
  EXPECT_EQ(script_.failed.size(), 3u);
  qe_free0(kept);
  EXPECT_EQ(script_.calls, (std::vector<std::string>{"router:3", "router:8", "router:2",
                                                     "router:2", "router:2", "router:2"}));
}

void free_qe(void *qe) { qe_free0(static_cast<QE *>(qe)); }

TEST_F(Route, RouteWorkerConnectorAnswersAtOnce) {
  // A before_route plug-in makes the connector route by workers, which read its unrouted list.
  script_.before_route = true;
  const char *const section =
      "CONNECTOR workers <\nPROTOCOL=UCP\nADDRESS=127.0.0.1:17104\nPLUGIN=router\n>\n";
  Reload("", section);
  connector_t *c = connector_getbyname("workers");
  ASSERT_NE(c, nullptr);
  EXPECT_NE(connector_getflags(c, CONNECTOR_FLAGS_WORD1) & CONNECTOR_FLAG2_ROUTE_WORKERS, 0);
  c->unrouted = list_create(LISTTYPE_LL, nullptr, free_qe);  // as the workers' start does

  // Ids are counted, and the message saved before it waits, in the test's own directory.
  struct Spool {
    char *saved = spooldir;
    explicit Spool(const std::string &dir) { spooldir = strdup(dir.c_str()); }
    ~Spool() {
      qe_db_shutdown();
      qe_seqno_shutdown();
      free(spooldir);
      spooldir = saved;
    }
  } spool(dir_.path());
  ASSERT_EQ(qe_seqno_init(conf_, BACKEND_LEVELDB), 0);
  qe_db_setbackend(BACKEND_LEVELDB);
  ASSERT_EQ(qe_db_init(), 0);
  LogLines log;
  QE *qe = qe_create();  // no id yet: the sender still gets one
  qeid_t id{};
  EXPECT_EQ(connector_doroute(Dummy("workers"), qe, 0, &id), 0);
  EXPECT_NE(id.s[0], 0);
  EXPECT_STREQ(id.s, qe_id_s(qe));
  EXPECT_EQ(list_size(c->unrouted), 1);
  EXPECT_TRUE(script_.calls.empty());   // no plug-in ran: routing waits for the workers
  EXPECT_TRUE(script_.handed.empty());
  EXPECT_EQ(log.count(std::string("Queueing ") + id.s + " for routing"), 1);
}

TEST_F(Route, ConnectorWithoutSessionRoutesByTheMessagesUser) {
  accessuser_t *alice = test_accessuser("alice");
  vbuf_append(&alice->route, "user");
  script_.user = alice;
  connector_t *own = connector_getbyname("own");
  QE *qe = NewQE(6);
  qe_option_replace(qe, OZM_KEY_USERNAME, "alice");
  EXPECT_STREQ(name_of(connector_route2(own, qe, 1)), "user");
  EXPECT_EQ(connector_getdummychild(own)->au, nullptr);  // detached again
  // Another user's message goes by the connector's own route.
  QE *other = NewQE(7);
  qe_option_replace(other, OZM_KEY_USERNAME, "bob");
  EXPECT_STREQ(name_of(connector_route2(own, other, 1)), "ownroute");
  EXPECT_EQ(connector_route2(nullptr, other, 1), nullptr);
  EXPECT_EQ(connector_route2(own, nullptr, 1), nullptr);
  qe_free0(qe);
  qe_free0(other);
  accessuser_free(alice);
}

TEST_F(Route, ConcurrentCallersKeepTheirOwnUser) {
  // The dummy instance is shared: two threads routing for different users at once must each get
  // their own user's route.
  accessuser_t *alice = test_accessuser("alice");
  accessuser_t *carol = test_accessuser("carol");
  vbuf_append(&alice->route, "user");
  vbuf_append(&carol->route, "msg");
  script_.user = alice;
  script_.user2 = carol;
  connector_t *own = connector_getbyname("own");
  std::atomic<int> wrong{0};
  auto caller = [&](const char *username, const char *want) {
    for (int i = 0; i < 300; i++) {
      QE *qe = NewQE(100 + i);
      qe_option_replace(qe, OZM_KEY_USERNAME, username);
      if (strcmp(name_of(connector_route2(own, qe, 1)), want) != 0) wrong++;
      qe_free0(qe);
    }
  };
  std::thread a(caller, "alice", "user");
  std::thread c(caller, "carol", "msg");
  a.join();
  c.join();
  EXPECT_EQ(wrong.load(), 0);
  accessuser_free(alice);
  accessuser_free(carol);
}

TEST_F(Route, PermissionNeedsEveryWantedBit) {
  const struct {
    int mask, wanted;
    bool want;
  } cases[] = {{0x05, 0x04, true}, {0x05, 0x05, true}, {0x05, 0x06, false}, {0x00, 0x01, false}};
  for (const auto &tc : cases) {
    script_.permission = tc.mask;
    EXPECT_EQ(connector_havepermission(Dummy("in"), tc.wanted), tc.want) << tc.mask << tc.wanted;
  }
  EXPECT_FALSE(connector_havepermission(nullptr, 0));
}

}  // namespace
