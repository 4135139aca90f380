// The route workers' queue and the message store (PERSISTFILES on, LevelDB store in a temporary
// spool directory): a message acknowledged before it is routed is stored first without a
// connector name, so a restart finds it as an orphan; the worker's hand-off stores it under its
// target.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>

#include "base/list.h"
#include "config/dynconf3.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/config/creation.h"
#include "connector/receive/route.h"
#include "message/backend.h"
#include "message/ozm.h"
#include "message/store/qe-db.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "message/store/seqno.h"
#include "plugin/plugintype.h"
#include "tests/config/conf_fixture.h"
#include "tests/message/store_fixture.h"
#include "tests/support/serving_loops.h"

// A plug-in with a before_route function: its connector routes by workers. Its route answer is
// scripted (by default 0 without route).
namespace {
http_pluginconfig_t *the_plugin = nullptr;
int answer_result = 0;
int answer_errorcode = 0;
std::string answer_route;
}  // namespace

http_pluginconfig_t *plugin_find(const char * /*name*/) {
  if (the_plugin == nullptr) the_plugin = http_pluginconfig_create();
  return the_plugin;
}

int pluginconfig_have(const http_pluginconfig_t * /*plugin*/, int /*function*/) { return 1; }

int plugin_call(http_pluginconfig_t * /*plugin*/, pluginrequest_t *request,
                pluginresponse_t **responsep) {
  const bool route = request->function == CONNECTOR_PLUGIN_ROUTE;
  pluginrequest_free(request);
  if (!route) return 0;
  if (responsep != nullptr) {
    *responsep = pluginresponse_create();
    (*responsep)->result = answer_result;
    (*responsep)->errorcode = answer_errorcode;
    vbuf_append(&(*responsep)->route, answer_route.c_str());
  }
  return answer_result;
}

namespace {

const char kConfig[] =
    "PERSISTFILES=1\nORPHANSSIZE=-1\n"
    "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n>\n"
    "CONNECTOR workers <\nPROTOCOL=OZM\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:17300\n"
    "PLUGIN=router\nROUTE=out\n>\n"
    "CONNECTOR loop <\nPROTOCOL=ROUTE\nPLUGIN=router\nROUTE=loop\n>\n";

void free_qe(void *qe) { qe_free(static_cast<QE *>(qe)); }

// Stored records by id: the connector name each is stored under.
int collect(QE *qe, const char *connectorname, void *arg) {
  (*static_cast<std::map<std::string, std::string> *>(arg))[qe_id_s(qe)] =
      connectorname != nullptr ? connectorname : "";
  qe_free0(qe);
  return 0;
}

class RouteStore : public testing::Test {
 protected:
  void SetUp() override {
    setenv("KIVDIR", spool_.path().c_str(), 1);
    dynconf3_init();
    ozm_init_options();
    connector_install_hooks();  // the store names a record's connector through them
    spool_.write("server.cfg", kConfig);
    use_process_environment();
    conf_ = dynconf3_new();
    ASSERT_NE(conf_, nullptr);
    ASSERT_EQ(qe_seqno_init(conf_, BACKEND_LEVELDB), 0);
    ASSERT_EQ(connector_createall(conf_, 0, 0), 0);
    dynconf3_use(conf_);
    qe_db_setbackend(BACKEND_LEVELDB);
    ASSERT_EQ(qe_db_init(), 0);
    workers_ = connector_getbyname("workers");
    ASSERT_NE(workers_, nullptr);
    workers_->unrouted = list_create(LISTTYPE_LL, nullptr, free_qe);  // as the workers' start does
    loop_ = connector_getbyname("loop");
    ASSERT_NE(loop_, nullptr);
    loop_->unrouted = list_create(LISTTYPE_LL, nullptr, free_qe);
  }
  void TearDown() override {
    connector_t *out = connector_getbyname("out");
    if (out != nullptr && out->queue != nullptr)
      while (QE *qe = static_cast<QE *>(list_extractfirst(out->queue))) qe_free(qe);
    qe_db_shutdown();
    qe_db_setbackend(BACKEND_TC);
    connectors_free();
    qe_seqno_shutdown();
    dynconf3_destroy();
    http_pluginconfig_free(the_plugin);
    the_plugin = nullptr;
    answer_result = answer_errorcode = 0;
    answer_route.clear();
    unsetenv("KIVDIR");
  }
  static std::map<std::string, std::string> Stored() {
    std::map<std::string, std::string> records;
    qe_leveldb_loadall_with(collect, &records);
    return records;
  }

  SpoolDir spool_;
  dynconf3_t *conf_ = nullptr;
  connector_t *workers_ = nullptr;
  connector_t *loop_ = nullptr;
};

TEST_F(RouteStore, QueuedForWorkersIsStoredFirstWithoutConnector) {
  EXPECT_NE(connector_getflags(workers_, CONNECTOR_FLAGS_WORD1) & CONNECTOR_FLAG2_ROUTE_WORKERS,
            0);
  connectorchild_t *cc = connector_getdummychild(workers_);
  QE *qe = qe_create();
  qe_option_replace(qe, OZM_KEY_DESTADDR, "4917612345678");
  qeid_t id{};
  ASSERT_EQ(connector_doroute(cc, qe, 0, &id), 0);
  ASSERT_NE(id.s[0], 0);
  EXPECT_EQ(Stored(), (std::map<std::string, std::string>{{id.s, ""}}));

  // The worker routes it: stored again under its target, still once.
  QE *taken = static_cast<QE *>(list_extractfirst(workers_->unrouted));
  ASSERT_EQ(taken, qe);
  qeid_t again{};
  EXPECT_EQ(connector_doroute2(cc, taken, 0, &again), 0);
  EXPECT_STREQ(again.s, id.s);
  EXPECT_EQ(Stored(), (std::map<std::string, std::string>{{id.s, "out"}}));
}

// A message stored for the workers and refused when they route it leaves no record behind.
TEST_F(RouteStore, RefusedByTheWorkersLeavesNoRecord) {
  const struct {
    const char *what;
    const char *connector;
    int result, errorcode;
    const char *route;
    int want;
  } cases[] = {
      {"route plug-in refuses with a code", "workers", 1, 33, "", 33},
      {"plug-in names a missing connector, orphans off", "workers", 0, 0, "nosuch", 20},
      {"routed back to its own ROUTE-protocol connector", "loop", 0, 0, "", 20},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.what);
    connector_t *in = connector_getbyname(tc.connector);
    connectorchild_t *cc = connector_getdummychild(in);
    answer_result = tc.result;
    answer_errorcode = tc.errorcode;
    answer_route = tc.route;
    QE *qe = qe_create();
    qe_option_replace(qe, OZM_KEY_DESTADDR, "4917612345678");
    qeid_t id{};
    ASSERT_EQ(connector_doroute(cc, qe, 0, &id), 0);
    EXPECT_EQ(Stored().count(id.s), 1u);
    QE *taken = static_cast<QE *>(list_extractfirst(in->unrouted));
    ASSERT_EQ(taken, qe);
    EXPECT_EQ(connector_doroute2(cc, taken, 0, nullptr), tc.want);
    EXPECT_TRUE(Stored().empty());
  }
}

}  // namespace
