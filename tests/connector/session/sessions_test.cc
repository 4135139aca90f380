// Session counts per user and peer address on an incoming connector, and the logout of a user.
#include "tests/support/accessuser_fixture.h"
#include "connector/session/sessions.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "connector/connector.h"
#include "connector/core/core.h"
#include "policy/accesstype.h"

namespace {

// The sessions of the cases: who is logged in where.
struct SessionSpec {
  const char *user;  // null: no logged-in user
  const char *ip;
};

const SessionSpec kSessions[] = {
    {"A", "10.0.0.1"},  // 0
    {"A", "10.0.0.1"},  // 1: a second session of A at the same address
    {"A", "10.0.0.2"},  // 2: A at another address
    {nullptr, "10.0.0.3"},  // 3: nobody logged in
    {"B", "10.0.0.4"},  // 4: another user
};

enum Op { ADD, REMOVE };
struct Step {
  Op op;
  int session;
};

struct Case {
  const char *name;
  std::vector<Step> steps;
  int probe;                        // the session whose other addresses are asked for
  std::vector<std::string> others;  // what it gets
  int count_a1;                     // the count of A at 10.0.0.1; -1 no record
};

const Case kCases[] = {
    {"TwoSessionsOneEndsOtherAddressSeesIt",
     {{ADD, 0}, {ADD, 1}, {REMOVE, 1}}, 2, {"10.0.0.1"}, 1},
    {"CountAtZeroIsNotReportedButStays", {{ADD, 0}, {REMOVE, 0}}, 2, {}, 0},
    {"OwnAddressIsNeverReported", {{ADD, 0}, {ADD, 2}}, 0, {"10.0.0.2"}, 1},
    {"SessionWithoutUserAddsAndFindsNothing", {{ADD, 3}, {ADD, 0}}, 3, {}, 1},
    {"OtherUsersAreNotReported", {{ADD, 4}}, 2, {}, -1},
    // An end that was never counted, or a second end, must not leave -1: that would hide the next
    // real session (count back to 0) and could be taken for a live one.
    {"RemoveWithoutAddLeavesNothing", {{REMOVE, 0}}, 2, {}, -1},
    {"DoubleRemoveStaysAtZero", {{ADD, 0}, {REMOVE, 0}, {REMOVE, 1}}, 2, {}, 0},
    {"AddAfterDoubleRemoveCountsOne",
     {{ADD, 0}, {REMOVE, 0}, {REMOVE, 0}, {ADD, 1}}, 2, {"10.0.0.1"}, 1},
};

class SessionsTest : public ::testing::TestWithParam<Case> {
 protected:
  SessionsTest() {
    connector_ = connector_create("in");
    users_[0] = test_accessuser("A");
    users_[1] = test_accessuser("B");
    int i = 0;
    for (const SessionSpec &s : kSessions) {
      connectorchild_t *cc = connectorchild_create(connector_, i++);
      if (s.user != nullptr) cc->au = users_[s.user[0] == 'A' ? 0 : 1];
      vbuf_append(&cc->remoteip_buf, s.ip);
      cc->remoteip = cc->remoteip_buf.ptr;
      ccs_.push_back(cc);
    }
  }
  ~SessionsTest() override {
    for (connectorchild_t *cc : ccs_) {
      cc->au = nullptr;
      connectorchild_destroy(cc);
    }
    connector_free(connector_);  // frees the session map
    for (accessuser_t *au : users_) accessuser_free(au);
  }

  std::vector<std::string> other_ips(int session) {
    pbuf_t *out = pbuf_create(4, 4, free);
    cc_get_other_ips(ccs_[session], out);
    std::vector<std::string> ips;
    for (int i = 0; i < pbuf_size(out); i++)
      ips.emplace_back(static_cast<const char *>(pbuf_getat(out, i)));
    pbuf_free(out);
    return ips;
  }
  int count_a1() {
    mutex_lock(connector_->sessions_lock);
    kivuser_ips_t *ips = kivuser_ips_lookup_or_create(ccs_[0], 0);
    int n = ips != nullptr ? ips->count : -1;
    mutex_unlock(connector_->sessions_lock);
    return n;
  }

  connector_t *connector_ = nullptr;
  accessuser_t *users_[2] = {};
  std::vector<connectorchild_t *> ccs_;
};

TEST_P(SessionsTest, CountsAndOtherAddresses) {
  const Case &c = GetParam();
  for (const Step &s : c.steps) {
    if (s.op == ADD)
      cc_add_session(ccs_[s.session]);
    else
      cc_remove_session(ccs_[s.session]);
  }
  EXPECT_EQ(other_ips(c.probe), c.others);
  EXPECT_EQ(count_a1(), c.count_a1);
}

INSTANTIATE_TEST_SUITE_P(Cases, SessionsTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                           return std::string(info.param.name);
                         });

TEST(SessionsLogout, GivesTheUserBackAndEmptiesTheName) {
  connector_t *connector = connector_create("in");
  connectorchild_t *cc = connectorchild_create(connector, 0);
  accessuser_t *au = test_accessuser("A");
  au->sessions = 1;
  cc->au = au;
  vbuf_append(&cc->username_buf, "A");
  cc->username = cc->username_buf.ptr;
  connector_logout(cc);
  EXPECT_EQ(cc->au, nullptr);
  EXPECT_EQ(au->sessions, 0);
  EXPECT_STREQ(cc->username, "");
  connector_logout(cc);  // nobody logged in any more: nothing changes
  EXPECT_EQ(au->sessions, 0);
  accessuser_free(au);
  connectorchild_destroy(cc);
  connector_free(connector);
}

}  // namespace
