// Test support for the PDU log: connector "smsc1" logging at INFO with its instance 1, on the log
// fixture's directory, and what its PDU file "pdu.smsc1" holds. HIDE_PASSWORDS is back on after
// every test.
#ifndef KIV_TESTS_CONNECTOR_PDUFILE_FIXTURE_H
#define KIV_TESTS_CONNECTOR_PDUFILE_FIXTURE_H

#include <string>

#include "config/confmask.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "tests/base/log_fixture.h"

class PduFileTest : public LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    c_ = connector_create("smsc1");
    c_->loglevel = XLOG_INFO;
    cc_ = connectorchild_create(c_, 1);
  }
  void TearDown() override {
    hide_passwords = 1;
    connectorchild_destroy(cc_);
    connector_free(c_);
    LogFixture::TearDown();
  }
  // The PDU file as written so far; "" when there is none.
  std::string PduFile() { return Exists("pdu.smsc1") ? Read("pdu.smsc1") : ""; }

  connector_t *c_ = nullptr;
  connectorchild_t *cc_ = nullptr;
};

#endif  // KIV_TESTS_CONNECTOR_PDUFILE_FIXTURE_H
