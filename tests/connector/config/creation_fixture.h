// A fixture for the tests of connector creation: server.cfg written from text, one creation run
// over it, and the configurations of earlier runs kept until the test ends (a reload reads the
// new one only). Connectors are freed at the end of each test.
#ifndef KIV_TESTS_CONNECTOR_CONFIG_CREATION_FIXTURE_H
#define KIV_TESTS_CONNECTOR_CONFIG_CREATION_FIXTURE_H

#include <string.h>

#include <string>
#include <vector>

#include "config/dynconf3.h"
#include "connector/config/creation.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "message/ozm.h"
#include "tests/config/conf_fixture.h"

class CreationTest : public ConfTest {
 protected:
  void SetUp() override {
    ConfTest::SetUp();
    ozm_init_options();
  }
  void TearDown() override {
    connectors_free();  // with the settings the last reload replaced
    for (dynconf3_t *c : older_) dynconf3_discard(c);
    ConfTest::TearDown();
  }
  // Build server.cfg from text and run creation over it; the result of the run.
  int Run(const std::string &text, int update = 0, int test = 0) {
    if (conf_ != nullptr) older_.push_back(conf_);
    conf_ = nullptr;
    dir_.write("server.cfg", text);
    use_process_environment();
    conf_ = dynconf3_new();
    EXPECT_NE(conf_, nullptr) << text;
    if (conf_ == nullptr) return -99;
    return connector_createall(conf_, update, test);
  }
  static connector_t *Find(const char *name) {
    return connector_find(slice_t{(uint32_t)strlen(name), name});
  }

  std::vector<dynconf3_t *> older_;
};

#endif  // KIV_TESTS_CONNECTOR_CONFIG_CREATION_FIXTURE_H
