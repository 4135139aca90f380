// Test support for the connector tests that run creation on a whole server.cfg: a configuration
// test with the message store open on a spool directory (which is the product directory too), the
// connectors created from a configuration that stays current until the test ends, and a look-up of
// a connector's dummy instance with its log levels set.
#ifndef KIV_TESTS_CONNECTOR_CONNECTORS_FIXTURE_H
#define KIV_TESTS_CONNECTOR_CONNECTORS_FIXTURE_H

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "base/log.h"
#include "config/dynconf3.h"
#include "connector/connector.h"
#include "connector/creation.h"
#include "message/backend.h"
#include "message/ozm.h"
#include "message/qe-db.h"
#include "tests/config/conf_fixture.h"
#include "tests/message/store_fixture.h"

class ConnectorsTest : public ConfTest {
 protected:
  void SetUp() override {
    ConfTest::SetUp();
    ozm_init_options();
    qe_db_setbackend(BACKEND_LEVELDB);
    ASSERT_EQ(qe_db_init(), 0);
  }
  void TearDown() override {
    connectors_free();
    qe_db_shutdown();
    conf_keep_ = nullptr;  // the current configuration goes with the module
    ConfTest::TearDown();
  }
  // Write server.cfg, build it, make it current and create every connector from it; the result of
  // creation (-99 when nothing was built).
  int Create(const std::string &text) {
    dir_.write("server.cfg", text);
    spool_.write("server.cfg", text);  // the spool fixture is the product directory too
    use_process_environment();
    conf_keep_ = dynconf3_new();
    EXPECT_NE(conf_keep_, nullptr);
    if (conf_keep_ == nullptr) return -99;
    dynconf3_use(conf_keep_);
    return connector_createall(conf_keep_, 0, 0);
  }
  // The dummy instance of the named connector, its event and PDU log levels set.
  static connectorchild_t *Instance(const char *name, int loglevel = XLOG_DEBUG2) {
    connector_t *c = connector_find(slice_t{(uint32_t)strlen(name), name});
    EXPECT_NE(c, nullptr) << name;
    if (c == nullptr) return nullptr;
    connector_set_loglevels(c, loglevel, loglevel);
    return connector_getdummychild(c);
  }
  // The event log of the named connector, as written so far.
  std::string EventLog(const std::string &name) const {
    return spool_.read("log/connector." + name);
  }

  SpoolDir spool_;
  dynconf3_t *conf_keep_ = nullptr;  // current, so freed with the configuration module
};

#endif  // KIV_TESTS_CONNECTOR_CONNECTORS_FIXTURE_H
