// The receive-side step of a server instance: the logged-in user's throttle paces that user's
// sessions only, then the connector's throttle paces every session; a user's pacing sleep holds
// neither the session's user lock nor the account's lock. Real sleeps, checked within bounds.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <thread>

#include "base/mutex.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "policy/accesstype.h"
#include "policy/throttling.h"
#include "tests/support/accessuser_fixture.h"

namespace {

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Seconds that n receive steps of cc take.
double Steps(connectorchild_t *cc, int n) {
  const double start = Now();
  for (int i = 0; i < n; i++) throttle_control_cc(cc);
  return Now() - start;
}

class ThrottleCc : public testing::Test {
 protected:
  void SetUp() override {
    c_ = connector_create("in");
    paced_ = connectorchild_create(c_, 0);
    other_ = connectorchild_create(c_, 1);
    paced_->au = test_accessuser("slow");
    paced_->au->throttle = throttle_setspeed(nullptr, THROTTLETYPE_RECEIVE, 2);
  }
  void TearDown() override {
    accessuser_free(paced_->au);  // frees the user's throttle
    paced_->au = nullptr;
    connectorchild_destroy(paced_);
    connectorchild_destroy(other_);
    connector_free(c_);
  }
  connector_t *c_ = nullptr;
  connectorchild_t *paced_ = nullptr, *other_ = nullptr;
};

TEST_F(ThrottleCc, AUsersRatePacesThatUserOnlyWithoutHoldingItsLocks) {
  EXPECT_LT(Steps(paced_, 2), 0.5);  // the user's two per second
  double locked_after = -1;
  std::thread third([&] { EXPECT_GE(Steps(paced_, 1), 0.7); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const double asked = Now();
  mutex_lock(&paced_->userlock);
  mutex_lock(&paced_->au->lock);
  locked_after = Now() - asked;
  mutex_unlock(&paced_->au->lock);
  mutex_unlock(&paced_->userlock);
  EXPECT_LT(Steps(other_, 50), 0.5);  // another session of the connector is not paced meanwhile
  third.join();
  EXPECT_LT(locked_after, 0.3) << "the pacing sleep held the user's locks";
}

TEST_F(ThrottleCc, TheConnectorsRatePacesEverySessionAfterTheUsers) {
  c_->throttle = throttle_create(3, -1);
  EXPECT_LT(Steps(other_, 2), 0.5);
  EXPECT_LT(Steps(paced_, 1), 0.5);  // the user's first, the connector's third
  EXPECT_GE(Steps(other_, 1), 0.7);  // the connector's fourth within the second
  throttle_destroy(c_->throttle);
  c_->throttle = nullptr;
}

}  // namespace
