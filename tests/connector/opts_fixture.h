// A connector as connector creation leaves it before its keys are read, with the "not set"
// values the keys default to, and its dummy instance to act through.
#ifndef KIV_TESTS_CONNECTOR_OPTS_FIXTURE_H
#define KIV_TESTS_CONNECTOR_OPTS_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "message/ozm.h"
#include "message/queuetype.h"

class ConnectorOpts : public testing::Test {
 protected:
  void SetUp() override {
    ozm_init_options();
    c_ = connector_create("smsc1");
    c_->protocol = PROTOCOL_SMPP;
    c_->type = 2;
    c_->default_msgtype = OZM_MSGTYPE_NORMAL;
    c_->force_dcs = -1;
    c_->force_dcs_text = -1;
    c_->force_dlr_in = -1;
    c_->default_dlr_in = 0;
    c_->force_vp = CONNECTOR_UNSET;
    cc_ = c_->dummychild;
    qe_ = qe_create();
  }
  void TearDown() override {
    qe_free0(qe_);
    connector_free(c_);
  }

  // A fresh connector, for table rows that each need their own.
  void Reset() {
    TearDown();
    SetUp();
  }

  connector_t *c_ = nullptr;
  connectorchild_t *cc_ = nullptr;
  QE *qe_ = nullptr;
};

inline std::string Text(const vbuf_t *v) { return std::string(vbuf_tostring(v), vbuf_length(v)); }
inline std::string Text(slice_t s) { return s.ptr ? std::string(s.ptr, s.len) : std::string(); }

#endif  // KIV_TESTS_CONNECTOR_OPTS_FIXTURE_H
