// Routing a received message: the precedence of the route sources and its edge cases, the
// hand-off (routing loop, refusing route plug-ins, the route workers' queue), routing for a
// connector without a session, the permission test, the gateway-wide queue limit and the plug-in
// chain.
//
// Connectors come from a small server.cfg. The fixed points of later subsystems that routing
// consults (plug-ins, routing files, the concatenated-message memory, the user lookup, the queue
// hand-off, the total queue size) are scripted below by defining them.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/accessuser_fixture.h"
#include "base/text/util.h"
#include "config/dynconf3.h"
#include "connector/connector.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/config/creation.h"
#include "connector/receive/route.h"
#include "connector/receive/seams.h"
#include "message/backend.h"
#include "message/store/qe-db.h"
#include "message/ozm.h"
#include "message/queuetype.h"
#include "message/store/seqno.h"
#include "message/option/udh.h"
#include "plugin/plugintype.h"
#include "policy/access.h"
#include "policy/accesstype.h"
#include "policy/routelist.h"
#include "services/cmr.h"
#include "tests/config/conf_fixture.h"

// ---- scripted fixed points ----

namespace {

struct PluginAnswer {
  int result = 0;
  int errorcode = 0;
  std::string route;
};

struct Script {
  // Plug-ins by name: the functions they have and their answer; calls are recorded.
  std::map<std::string, http_pluginconfig_t *> plugins;
  std::map<const http_pluginconfig_t *, std::string> plugin_names;
  std::map<std::string, PluginAnswer> answers;
  std::map<std::string, std::string> errormessages;  // the answer's error text, by name
  std::vector<std::string> calls;          // "name:function"
  std::vector<std::string> request_routes;  // the route each request carried
  std::vector<std::string> request_texts;   // "status:text" of each request
  std::vector<const dlrinfo_t *> request_dlrs;
  bool before_route = false;               // plug-ins offer before_route (route workers)

  // Routing files by file name; routelist_route gives the connector named for that file.
  std::map<std::string, std::string> file_targets;

  // The concatenated-message memory: what it remembers, and what was recorded into it.
  std::string cmr_remembered;
  // A proxied session: the partner connector and its instance number.
  std::string partner;
  int partner_instance = -1;
  // The messages failed after a refused before_send: "operation:event:status:text".
  std::vector<std::string> failed;
  std::vector<std::string> cmr_added;  // "-" for a null choice

  // The hand-off: the targets it was given ("-" for none).
  std::vector<std::string> handed;
  std::vector<std::string> handed_marks;  // "INSTANCE:partner mark" of each

  // The total queue size and how often it was counted.
  int total = 0;
  int counted = 0;
  int paused = 0;

  int permission = 0;
  accessuser_t *user = nullptr;   // what accessuser_getau gives for "alice"
  accessuser_t *user2 = nullptr;  // and for "carol"
};
Script *script = nullptr;

const char *name_of(const connector_t *c) { return c != nullptr ? c->name : "-"; }

}  // namespace

http_pluginconfig_t *plugin_find(const char *name) {
  if (script == nullptr) return nullptr;
  http_pluginconfig_t *&p = script->plugins[name];
  if (p == nullptr) {
    p = http_pluginconfig_create();
    script->plugin_names[p] = name;
  }
  return p;
}

int pluginconfig_have(const http_pluginconfig_t * /*plugin*/, int function) {
  return function != CONNECTOR_PLUGIN_BEFORE_ROUTE || (script != nullptr && script->before_route);
}

int plugin_call(http_pluginconfig_t *plugin, pluginrequest_t *request,
                pluginresponse_t **responsep) {
  const std::string name = script->plugin_names[plugin];
  script->calls.push_back(name + ":" + std::to_string(request->function));
  script->request_routes.emplace_back(vbuf_notnull(&request->route));
  script->request_texts.push_back(std::to_string(request->result) + ":" +
                                  vbuf_notnull(&request->vbuf));
  script->request_dlrs.push_back(request->dlrinfo);
  pluginrequest_free(request);
  const PluginAnswer &a = script->answers[name];
  if (responsep != nullptr) {
    *responsep = pluginresponse_create();
    (*responsep)->result = a.result;
    (*responsep)->errorcode = a.errorcode;
    vbuf_append(&(*responsep)->route, a.route.c_str());
    vbuf_append(&(*responsep)->errormessage, script->errormessages[name].c_str());
  }
  return a.result;
}


connector_t *routelist_route(connectorchild_t * /*cc*/, routelist_t *list, QE * /*qe*/,
                             int * /*error*/) {
  if (script == nullptr || list == nullptr) return nullptr;
  std::string file = vbuf_notnull(routelist_filename(list));
  file = file.substr(file.rfind('/') + 1);
  return connector_getbyname2(script->file_targets[file].c_str(), 1);  // removed ones too
}

void cmr_add(QE * /*qe*/, connector_t * /*in*/, connector_t *chosen) {
  if (script != nullptr) script->cmr_added.emplace_back(name_of(chosen));
}

connector_t *cmr_route(connectorchild_t * /*cc*/, QE * /*qe*/) {
  return script != nullptr ? connector_getbyname(script->cmr_remembered.c_str()) : nullptr;
}

int connector_addqe_and_log(connectorchild_t * /*cc*/, connector_t *connector, QE *qe,
                            int /*flags*/, qeid_t *id) {
  script->handed.emplace_back(name_of(connector));
  script->handed_marks.push_back(std::to_string(qe_option_getint(qe, OZM_KEY_INSTANCE, -1)) + ":" +
                                 std::to_string((qe->flags & QE_FLAG_PROXY_PARTNER) != 0));
  if (id != nullptr) snprintf(id->s, sizeof id->s, "%s", qe_id_s(qe));
  qe_free0(qe);
  return connector != nullptr ? 0 : 20;
}

connector_t *proxy_nextroutingtarget(connectorchild_t * /*cc*/, QE * /*qe*/, int *instance,
                                     connector_t * /*wanted*/) {
  if (script == nullptr || script->partner.empty()) return nullptr;
  if (instance != nullptr) *instance = script->partner_instance;
  return connector_getbyname(script->partner.c_str());
}

void connector_retry_or_terminate(connectorchild_t * /*cc*/, QE *qe, ozm_operation_t operation,
                                  connector_event_t event, int /*event_flags*/, int status,
                                  const char *errortext) {
  script->failed.push_back(std::to_string(operation) + ":" + std::to_string(event) + ":" +
                           std::to_string(status) + ":" + (errortext != nullptr ? errortext : "-"));
  qe_free0(qe);
}

int connectors_totalqueuesize(time_t /*now*/) {
  script->counted++;
  return script->total;
}

int access_getpermission(connectorchild_t * /*cc*/) { return script->permission; }

accessuser_t *accessuser_getau(connectorchild_t * /*cc*/, const vbuf_t *user) {
  const char *username = vbuf_notnull(user);
  if (script->user != nullptr && strcmp(username, "alice") == 0) return script->user;
  if (script->user2 != nullptr && strcmp(username, "carol") == 0) return script->user2;
  return nullptr;
}

namespace {

// Receivers: "in" (a route plug-in), "own" (a route plug-in, its own ROUTE, ROUTEDLR and routing
// file), "cmrin" (the concatenated-message memory), "loop" (ROUTE protocol routing to itself).
// Everything else is a target; "grp" is a group of "member".
const char kConfig[] = R"(ROUTING=general.rt
CONNECTOR in <
PROTOCOL=UCP
ADDRESS=127.0.0.1:17101
PLUGIN=router
>
CONNECTOR own <
PROTOCOL=UCP
ADDRESS=127.0.0.1:17102
PLUGIN=router
ROUTE=ownroute
ROUTEDLR=owndlr
ROUTING=own.rt
>
CONNECTOR cmrin <
PROTOCOL=UCP
ADDRESS=127.0.0.1:17103
CMR=1
>
CONNECTOR loop <
PROTOCOL=ROUTE
ROUTE=loop
>
CONNECTORGROUP grp <
TYPE=LB
CONNECTOR=member
>
)";

const char *const kTargets[] = {"dlrmsg", "owndlr", "globaldlr", "dlr2",    "thr",
                                "plug",   "msg",    "user",      "ownroute", "rt_general",
                                "rt_own", "rt_user", "cmr",      "member"};

class Route : public ConfTest {
 protected:
  void SetUp() override {
    ConfTest::SetUp();
    ozm_init_options();
    connector_totalqueuesize_init();  // no total counted yet
    script = &script_;
    script_.file_targets = {
        {"general.rt", "rt_general"}, {"own.rt", "rt_own"}, {"user.rt", "rt_user"}};
    config_ = kConfig;
    for (const char *t : kTargets)
      config_ += std::string("CONNECTOR ") + t + " <\nPROTOCOL=UCP\nTYPE=OUTGOING\n" +
                 "ADDRESS=127.0.0.1:17200\n>\n";
    for (const char *f : {"general.rt", "own.rt", "user.rt"}) dir_.write(f, "");
    ASSERT_NE(build(config_), nullptr);
    ASSERT_EQ(connector_createall(conf_, 0, 0), 0);
  }
  void TearDown() override {
    connector_set_global_routedlr(slice_from_str(""));
    connector_totalqueuesize_setlimits(-1, -1);
    connector_set_totalqueuesize_pause(nullptr);
    connector_totalqueuesize_clear();
    connectors_free();
    for (dynconf3_t *c : older_) dynconf3_discard(c);
    for (auto &[name, p] : script_.plugins) http_pluginconfig_free(p);
    script = nullptr;
    ConfTest::TearDown();
  }
  // Run creation again (a reload) with general keys before and sections after the fixture's; the
  // earlier configurations live until the test ends.
  void Reload(const std::string &general, const std::string &sections) {
    older_.push_back(conf_);
    conf_ = nullptr;
    dir_.write("server.cfg", general + config_ + sections);
    use_process_environment();
    conf_ = dynconf3_new();
    ASSERT_NE(conf_, nullptr);
    ASSERT_EQ(connector_createall(conf_, 1, 0), 0);
  }
  static connectorchild_t *Dummy(const char *name) {
    connector_t *c = connector_getbyname(name);
    EXPECT_NE(c, nullptr) << name;
    return c != nullptr ? connector_getdummychild(c) : nullptr;
  }
  static QE *NewQE(int64_t id) {
    QE *qe = qe_create();
    qe->id_private = id;
    snprintf(qe->id_s, sizeof qe->id_s, "%lld", (long long)id);
    return qe;
  }

  Script script_;
  std::vector<dynconf3_t *> older_;
  std::string config_;
};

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

void count_pause() { script->paused++; }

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

// ---- the gateway-wide queue limit ----

TEST_F(Route, TotalQueueLimit) {
  const struct {
    const char *what;
    int max, soft, total;
    const char *connector;
    bool refused;
    int paused;
  } cases[] = {
      {"no limits", -1, -1, 1000000, "in", false, 0},
      {"exactly at the limit", 100, -1, 100, "in", false, 0},
      {"one above it", 100, -1, 101, "in", true, 0},
      {"above the soft limit", -1, 50, 51, "in", false, 1},
      {"at the soft limit", -1, 50, 50, "in", false, 0},
      {"hard before soft", 100, 50, 101, "in", true, 0},
  };
  connector_set_totalqueuesize_pause(count_pause);
  time_t second = 1000;
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.what);
    connector_totalqueuesize_setlimits(tc.max, tc.soft);
    script_.total = tc.total;
    script_.paused = 0;
    connectorthread_t ct{};
    ct.cc = Dummy(tc.connector);
    ct.now.monotonic.tv_sec = ++second;  // a new second: counted again
    EXPECT_EQ(connectors_totalqueuesizeexceeded(ct.cc->connector, &ct), tc.refused);
    EXPECT_EQ(script_.paused, tc.paused);
  }
}

TEST_F(Route, IgnoringConnectorIsNeverRefused) {
  Reload("",
         "CONNECTOR big <\nPROTOCOL=UCP\nADDRESS=127.0.0.1:17105\n"
         "IGNOREMAXTOTALQUEUESIZE=1\n>\n");
  connector_totalqueuesize_setlimits(100, 50);
  connector_set_totalqueuesize_pause(count_pause);
  script_.total = 1000000;
  connector_t *big = connector_getbyname("big");
  EXPECT_FALSE(connectors_totalqueuesizeexceeded(big, nullptr));
  EXPECT_EQ(script_.paused, 0);
  EXPECT_EQ(script_.counted, 0);
  EXPECT_TRUE(connectors_totalqueuesizeexceeded(connector_getbyname("in"), nullptr));
}

TEST_F(Route, LimitsComeFromTheGeneralSection) {
  Reload("MAXTOTALQUEUESIZE=100\n", "");
  script_.total = 101;
  EXPECT_TRUE(connectors_totalqueuesizeexceeded(connector_getbyname("in"), nullptr));
}

TEST_F(Route, TotalIsCountedAtMostOnceASecond) {
  connector_totalqueuesize_setlimits(100, -1);
  connectorthread_t ct{};
  ct.cc = Dummy("in");
  ct.now.monotonic.tv_sec = 5000;
  script_.total = 100;
  EXPECT_FALSE(connectors_totalqueuesizeexceeded(ct.cc->connector, &ct));
  script_.total = 101;  // grows within the same second: the cached total still holds
  EXPECT_FALSE(connectors_totalqueuesizeexceeded(ct.cc->connector, &ct));
  EXPECT_EQ(script_.counted, 1);
  ct.now.monotonic.tv_sec = 5001;
  EXPECT_TRUE(connectors_totalqueuesizeexceeded(ct.cc->connector, &ct));
  EXPECT_EQ(script_.counted, 2);
}

TEST_F(Route, SoftLimitPausesTheCaller) {
  LogLines log;
  connector_totalqueuesize_setlimits(-1, 10);
  script_.total = 11;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(connectors_totalqueuesizeexceeded(connector_getbyname("in"), nullptr));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
  EXPECT_EQ(log.count("Total size 11, sleeping 0.1 second"), 1);
}

// ---- the plug-in chain ----

TEST_F(Route, PluginChainStopsAtTheFirstNonZeroResult) {
  Reload("", "CONNECTOR two <\nPROTOCOL=UCP\nADDRESS=127.0.0.1:17106\n"
             "PLUGIN=first\nPLUGIN=second\n>\n");
  QE *qe = NewQE(8);
  // The first answers with a route and 0: the second runs and sees that route.
  script_.answers["first"] = {0, 0, "plug"};
  script_.answers["second"] = {0, 0, ""};
  vbuf_t route;
  vbuf_init0(&route);
  EXPECT_EQ(connector_plugin_route(Dummy("two"), qe, &route), 0);
  EXPECT_STREQ(vbuf_notnull(&route), "plug");  // the earlier route when the last gave none
  EXPECT_EQ(script_.calls, (std::vector<std::string>{"first:5", "second:5"}));
  EXPECT_EQ(script_.request_routes, (std::vector<std::string>{"", "plug"}));
  // The first answers non-zero: the second is not called.
  script_.calls.clear();
  script_.answers["first"] = {4, 0, ""};
  EXPECT_EQ(connector_plugin(Dummy("two"), CONNECTOR_PLUGIN_BEFORE_RECEIVE, qe, nullptr), 4);
  EXPECT_EQ(script_.calls, (std::vector<std::string>{"first:1"}));
  // before_send: the refusing plug-in's error code.
  script_.answers["first"] = {1, 45, ""};
  EXPECT_EQ(connector_plugin_before_send(Dummy("two"), qe, &route), 45);
  // Without plug-ins nothing is called.
  script_.calls.clear();
  EXPECT_EQ(connector_plugin(Dummy("msg"), CONNECTOR_PLUGIN_BEFORE_RECEIVE, qe, nullptr), 0);
  EXPECT_TRUE(script_.calls.empty());
  vbuf_freeptr(&route);
  qe_free0(qe);
}

}  // namespace
