// Test support for the connector tests that run creation on a whole server.cfg: a configuration
// made current, and the connectors created from it; it stays current until the test ends (freed
// with the module). Look-ups of a connector by name, of its instances and of its dummy instance
// (with its log levels set), and, in ConnectorsTest, the message store open on a spool directory
// that is the product directory too, a message stored as a connector's instance took it, and
// freeing the messages a test left with a connector.
#ifndef KIV_TESTS_CONNECTOR_CONNECTORS_FIXTURE_H
#define KIV_TESTS_CONNECTOR_CONNECTORS_FIXTURE_H

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "base/list.h"
#include "base/log.h"
#include "config/dynconf3.h"
#include "connector/connector.h"
#include "connector/config/creation.h"
#include "connector/core/core.h"
#include "connector/queue/queue.h"
#include "message/backend.h"
#include "message/ozm.h"
#include "message/store/qe-db.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "tests/config/conf_fixture.h"
#include "tests/message/store_fixture.h"

// Connectors without a message store.
class ConnectorConfTest : public ConfTest {
 protected:
  void SetUp() override {
    ConfTest::SetUp();
    ozm_init_options();
  }
  void TearDown() override {
    connectors_free();
    conf_keep_ = nullptr;  // the current configuration goes with the module
    ConfTest::TearDown();
  }
  // Write server.cfg, build it and make it current, as start-up does before creation and the first
  // refresh; the configuration (freed with the module once it is current), null when nothing was
  // built.
  dynconf3_t *MakeCurrent(const std::string &text) {
    WriteConfig(text);
    use_process_environment();
    dynconf3_t *conf = dynconf3_new();
    EXPECT_NE(conf, nullptr);
    if (conf != nullptr) dynconf3_use(conf);
    return conf;
  }
  // MakeCurrent, then create every connector from it; the result of creation (-99 when nothing
  // was built).
  int Create(const std::string &text) {
    conf_keep_ = MakeCurrent(text);
    if (conf_keep_ == nullptr) return -99;
    return connector_createall(conf_keep_, 0, 0);
  }
  // The named connector (null when there is none) and its n-th instance.
  static connector_t *Conn(const char *name) {
    return connector_find(slice_t{static_cast<uint32_t>(strlen(name)), name});
  }
  static connectorchild_t *Cc(const char *name, int n = 0) {
    return connector_getchild(Conn(name), n);
  }
  // The dummy instance of the named connector, its event and PDU log levels set.
  static connectorchild_t *Instance(const char *name, int loglevel = XLOG_DEBUG2) {
    connector_t *c = Conn(name);
    EXPECT_NE(c, nullptr) << name;
    if (c == nullptr) return nullptr;
    connector_set_loglevels(c, loglevel, loglevel);
    return connector_getdummychild(c);
  }
  // Where server.cfg goes (the product directory).
  virtual void WriteConfig(const std::string &text) { dir_.write("server.cfg", text); }

  dynconf3_t *conf_keep_ = nullptr;  // current, so freed with the configuration module
};

// Connectors with the message store (LevelDB) open.
class ConnectorsTest : public ConnectorConfTest {
 protected:
  void SetUp() override {
    ConnectorConfTest::SetUp();
    qe_db_setbackend(BACKEND_LEVELDB);
    ASSERT_EQ(qe_db_init(), 0);
  }
  void TearDown() override {
    connectors_free();  // the connectors go before the store
    qe_db_shutdown();
    ConnectorConfTest::TearDown();
  }
  // The event log of the named connector, as written so far.
  std::string EventLog(const std::string &name) const {
    return spool_.read("log/connector." + name);
  }
  // Queue a message from 4930123 to 4915100000 with that text on the named connector, saved
  // first, as routing does (the instances are woken); its id text, "" when it was not queued.
  static std::string QueueStored(const char *connector, const char *text = "hello") {
    QE *qe = qe_create();
    qe_option_add(qe, OZM_KEY_SOURCEADDR, "4930123");
    qe_option_add(qe, OZM_KEY_DESTADDR, "4915100000");
    qe_option_add(qe, OZM_KEY_MESSAGE, text);
    EXPECT_EQ(qe_db_getid(qe), 0);
    std::string id = qe_id_s(qe);
    if (connector_add_to_user(Conn(connector), qe, 1, 1) != 0) return "";
    return id;
  }
  // A message from 4930123 to 4915100000 ("hello") with that many tries, stored under the named
  // connector as one of its instances took it from the queue.
  static QE *Taken(const char *connector, int tries = 0) {
    QE *qe = qe_create();
    qe_option_add(qe, OZM_KEY_SOURCEADDR, "4930123");
    qe_option_add(qe, OZM_KEY_DESTADDR, "4915100000");
    qe_option_add(qe, OZM_KEY_MESSAGE, "hello");
    qe->tries = tries;
    EXPECT_EQ(qe_db_getid(qe), 0);
    EXPECT_EQ(qe_db_save(connector_find(slice_from_str(connector)), qe, nullptr), 0);
    return qe;
  }
  // Free the messages left with the named connector: those in its main queue and its instances'
  // current ones (for a TearDown; none when there is no such connector).
  static void FreeQueuedMessages(const char *name) {
    connector_t *c = Conn(name);
    list_t *list = connector_getqueue_for(c, 0, nullptr, nullptr);
    while (QE *qe = static_cast<QE *>(list_extractfirst(list))) qe_free(qe);
    for (int i = 0; c != nullptr && i < c->instances; i++) {
      connectorchild_t *cc = connector_getchild(c, i);
      if (cc != nullptr) qe_free(cc_swap_qe(cc, nullptr));
    }
  }
  void WriteConfig(const std::string &text) override {
    ConnectorConfTest::WriteConfig(text);
    spool_.write("server.cfg", text);  // the spool fixture is the product directory too
  }

  SpoolDir spool_;
};

#endif  // KIV_TESTS_CONNECTOR_CONNECTORS_FIXTURE_H
