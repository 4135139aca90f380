// The fixture of the routing tests (route_test.cc, route_gates_test.cc): a small server.cfg of
// receivers and targets, and the fixed points of later subsystems that routing consults
// (plug-ins, routing files, the concatenated-message memory, the user lookup, the queue hand-off,
// the total queue size), scripted by defining them.
//
// The scripted fixed points are strong definitions: include this header from exactly one file of
// a test program.
#ifndef KIV_TESTS_CONNECTOR_RECEIVE_ROUTE_FIXTURE_H
#define KIV_TESTS_CONNECTOR_RECEIVE_ROUTE_FIXTURE_H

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
#include "connector/core/core.h"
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

// The pause of the soft queue limit, counted instead of slept.
void count_pause() { script->paused++; }

}  // namespace

#endif  // KIV_TESTS_CONNECTOR_RECEIVE_ROUTE_FIXTURE_H
