// The adaptive window on an injected clock: responses are fed with the thread context's time set
// by the test, so ten-second measurements run instantly and exactly.
#include "connector/send/windowsize.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "connector/send/qepdu.h"

namespace {

constexpr long kStartMs = 1000 * 1000L;  // the monotonic clock at the first response, 1000 s

class WindowTest : public ::testing::Test {
 protected:
  WindowTest() {
    connector_ = connector_create("smsc1");
    connector_setflags(connector_, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_ADAPTIVE_WINDOW);
    cc_ = connectorchild_create(connector_, 0);
    ct_.cc = cc_;
    op_.created = 1;
  }
  ~WindowTest() override {
    connectorchild_destroy(cc_);
    connector_free(connector_);
  }

  // A connection starts: the window search begins again at 1.
  cc_windowsize_t *connect() { return cc_windowsize_init(cc_, cc_windowsize_flags(connector_)); }
  void respond_at(long ms) {
    ct_.now.monotonic.tv_sec = ms / 1000;
    ct_.now.monotonic.tv_usec = (ms % 1000) * 1000;
    ct_update_windowsize(&ct_, &op_);
  }
  // n responses spread evenly over exactly 10 s from start_ms: one measurement of n / 10 per
  // second.
  void measure(long start_ms, int n) {
    for (int i = 0; i < n; i++) respond_at(start_ms + 10000L * i / (n - 1));
  }

  connector_t *connector_ = nullptr;
  connectorchild_t *cc_ = nullptr;
  connectorthread_t ct_{};
  opsent_t op_{};
};

struct StepCase {
  const char *name;
  int ws, delta;       // the search before the measurement
  int from_mps;        // throughput stored for ws - delta
  int responses;       // over exactly 10 s
  int want_ws, want_delta;
  int want_mps;        // stored for the measured size
};

const StepCase kSteps[] = {
    // At size 1 the search always moves up, even when the measurement gives nothing.
    {"FirstMeasurementAtOneMovesToTwo", 1, 1, 0, 2, 2, 1, 0},
    // Four responses in 10 s are 0.4 per second: 0 as a whole number.
    {"FourResponsesMeasureZero", 1, 1, 0, 4, 2, 1, 0},
    // Only a strictly lower throughput turns the search back.
    {"ConstantThroughputKeepsClimbing", 5, 1, 50, 500, 6, 1, 50},
    {"LowerThroughputTurnsBack", 5, 1, 50, 490, 4, -1, 49},
    // At the top the search stays until 99 does worse than 98.
    {"At99EqualStays", 99, 1, 100, 1000, 99, 1, 100},
    {"At99LowerStepsDown", 99, 1, 100, 900, 98, -1, 90},
    // A slow link measures its real rate (5 per second), not 0, so it does not climb blindly.
    {"SlowLinkMeasuresItsRate", 3, 1, 10, 50, 2, -1, 5},
};

class WindowStepTest : public WindowTest, public ::testing::WithParamInterface<StepCase> {};

TEST_P(WindowStepTest, OneMeasurementMovesTheSearch) {
  const StepCase &c = GetParam();
  cc_windowsize_t *w = connect();
  ASSERT_NE(w, nullptr);
  w->ws = c.ws;
  w->wsmax = c.ws;
  w->delta = c.delta;
  w->mps[c.ws - c.delta] = c.from_mps;
  measure(kStartMs, c.responses);
  EXPECT_EQ(w->ws, c.want_ws);
  EXPECT_EQ(w->delta, c.want_delta);
  EXPECT_EQ(w->mps[c.ws], c.want_mps);
  EXPECT_EQ(w->usage[c.ws], 1);
  EXPECT_EQ(w->start, 0);  // the next response starts a new measurement
}

INSTANTIATE_TEST_SUITE_P(Cases, WindowStepTest, ::testing::ValuesIn(kSteps),
                         [](const ::testing::TestParamInfo<StepCase> &info) {
                           return std::string(info.param.name);
                         });

TEST_F(WindowTest, UnderTenSecondsLeavesTheWindowAlone) {
  cc_windowsize_t *w = connect();
  respond_at(kStartMs);
  respond_at(kStartMs + 9999);  // 9 whole seconds on the monotonic clock
  EXPECT_EQ(w->ws, 1);
  EXPECT_EQ(w->nops, 2);
  EXPECT_EQ(w->start, kStartMs / 1000);
}

// Steady traffic keeps its measurement running across responses: a response does not restart it.
TEST_F(WindowTest, ResponsesEveryTenthOfASecondClimbOneSizePerMeasurement) {
  cc_windowsize_t *w = connect();
  std::vector<int> seen = {w->ws};
  for (long ms = 0; ms <= 35000; ms += 100) {
    respond_at(kStartMs + ms);
    if (w->ws != seen.back()) seen.push_back(w->ws);
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(w->wsmax, 4);

  // A new connection measures afresh from window 1.
  EXPECT_EQ(connect(), w);
  EXPECT_EQ(w->ws, 1);
  EXPECT_EQ(w->nops, 0);
  EXPECT_EQ(w->start, 0);
  EXPECT_EQ(w->mps[2], 0);
}

// The writer takes the window the search found into its context at each refresh; without an
// adaptive state it takes the connector's fixed window.
TEST_F(WindowTest, ContextTakesTheWindowInForce) {
  connector_->opsmaxoutstanding = 7;
  connector_->opsmaxpending = 9;
  struct {
    bool adaptive;
    int ws;
    int want_outstanding, want_pending;
  } const cases[] = {{true, 1, 1, 1}, {true, 4, 4, 4}, {false, 0, 7, 9}};
  for (const auto &k : cases) {
    if (k.adaptive) {
      connector_setflags(connector_, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_ADAPTIVE_WINDOW);
      cc_windowsize_t *w = cc_windowsize_init(cc_, cc_windowsize_flags(connector_));
      ASSERT_NE(w, nullptr);
      w->ws = k.ws;
    } else {
      connector_clearflags(connector_, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_ADAPTIVE_WINDOW);
      EXPECT_EQ(cc_windowsize_init(cc_, cc_windowsize_flags(connector_)), nullptr);
    }
    connectorthread_t writer;
    ct_init(&writer, cc_, CT_FLAG_WRITER);
    ct_update(&writer);
    EXPECT_EQ(writer.opsmaxoutstanding, k.want_outstanding) << k.ws;
    EXPECT_EQ(writer.opsmaxpending, k.want_pending) << k.ws;
    ct_destroy(&writer);
  }
}

TEST_F(WindowTest, FixedWindowAndUntimedOperationsKeepNoState) {
  op_.created = 0;
  respond_at(kStartMs);
  EXPECT_EQ(cc_->wsinfo, nullptr);  // an operation without a creation time counts for nothing
  op_.created = 1;
  ASSERT_NE(connect(), nullptr);
  connector_clearflags(connector_, CONNECTOR_FLAGS_WORD1, CONNECTOR_FLAG2_ADAPTIVE_WINDOW);
  respond_at(kStartMs);  // no longer adaptive: the state goes
  EXPECT_EQ(cc_->wsinfo, nullptr);
  EXPECT_EQ(connect(), nullptr);
}

TEST_F(WindowTest, KeepLockHoldsTheInstanceLockOnReturn) {
  cc_windowsize_t *w = cc_windowsize_init(cc_, CC_WINDOWSIZE_ADAPTIVE | CC_WINDOWSIZE_KEEPLOCK);
  EXPECT_NE(w, nullptr);
  EXPECT_NE(pthread_mutex_trylock(&cc_->threadlock.mutex), 0);
  mutex_unlock(&cc_->threadlock);
  EXPECT_EQ(cc_windowsize_get(cc_, 0), nullptr);
  EXPECT_EQ(pthread_mutex_trylock(&cc_->threadlock.mutex), 0);
  pthread_mutex_unlock(&cc_->threadlock.mutex);
}

}  // namespace
