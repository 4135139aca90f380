// The gates around routing a received message: the gateway-wide queue limit (hard and soft,
// per connector and from the general section, counted at most once a second) and the plug-in
// chain (each plug-in sees the route of the one before, the first non-zero result stops it).
//
// Connectors and the scripted fixed points of later subsystems come from route_fixture.h.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/connector/receive/route_fixture.h"

namespace {

// ---- the gateway-wide queue limit ----

TEST_F(Route, TotalQueueLimit) {
  const struct {
    const char *what;
    int max, soft, total;
    const char *connector;
    bool refused;
    int paused;
  } cases[] = {
      {"no limits", -1, -1, 1000000, "in", false, 0},
      {"exactly at the limit", 100, -1, 100, "in", false, 0},
      {"one above it", 100, -1, 101, "in", true, 0},
      {"above the soft limit", -1, 50, 51, "in", false, 1},
      {"at the soft limit", -1, 50, 50, "in", false, 0},
      {"hard before soft", 100, 50, 101, "in", true, 0},
  };
  connector_set_totalqueuesize_pause(count_pause);
  time_t second = 1000;
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.what);
    connector_totalqueuesize_setlimits(tc.max, tc.soft);
    script_.total = tc.total;
    script_.paused = 0;
    connectorthread_t ct{};
    ct.cc = Dummy(tc.connector);
    ct.now.monotonic.tv_sec = ++second;  // a new second: counted again
    EXPECT_EQ(connectors_totalqueuesizeexceeded(ct.cc->connector, &ct), tc.refused);
    EXPECT_EQ(script_.paused, tc.paused);
  }
}

TEST_F(Route, IgnoringConnectorIsNeverRefused) {
  Reload("",
         "CONNECTOR big <\nPROTOCOL=UCP\nADDRESS=127.0.0.1:17105\n"
         "IGNOREMAXTOTALQUEUESIZE=1\n>\n");
  connector_totalqueuesize_setlimits(100, 50);
  connector_set_totalqueuesize_pause(count_pause);
  script_.total = 1000000;
  connector_t *big = connector_getbyname("big");
  EXPECT_FALSE(connectors_totalqueuesizeexceeded(big, nullptr));
  EXPECT_EQ(script_.paused, 0);
  EXPECT_EQ(script_.counted, 0);
  EXPECT_TRUE(connectors_totalqueuesizeexceeded(connector_getbyname("in"), nullptr));
}

TEST_F(Route, LimitsComeFromTheGeneralSection) {
  Reload("MAXTOTALQUEUESIZE=100\n", "");
  script_.total = 101;
  EXPECT_TRUE(connectors_totalqueuesizeexceeded(connector_getbyname("in"), nullptr));
}

TEST_F(Route, TotalIsCountedAtMostOnceASecond) {
  connector_totalqueuesize_setlimits(100, -1);
  connectorthread_t ct{};
  ct.cc = Dummy("in");
  ct.now.monotonic.tv_sec = 5000;
  script_.total = 100;
  EXPECT_FALSE(connectors_totalqueuesizeexceeded(ct.cc->connector, &ct));
  script_.total = 101;  // grows within the same second: the cached total still holds
  EXPECT_FALSE(connectors_totalqueuesizeexceeded(ct.cc->connector, &ct));
  EXPECT_EQ(script_.counted, 1);
  ct.now.monotonic.tv_sec = 5001;
  EXPECT_TRUE(connectors_totalqueuesizeexceeded(ct.cc->connector, &ct));
  EXPECT_EQ(script_.counted, 2);
}

TEST_F(Route, SoftLimitPausesTheCaller) {
  LogLines log;
  connector_totalqueuesize_setlimits(-1, 10);
  script_.total = 11;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(connectors_totalqueuesizeexceeded(connector_getbyname("in"), nullptr));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
  EXPECT_EQ(log.count("Total size 11, sleeping 0.1 second"), 1);
}

// ---- the plug-in chain ----

TEST_F(Route, PluginChainStopsAtTheFirstNonZeroResult) {
  Reload("", "CONNECTOR two <\nPROTOCOL=UCP\nADDRESS=127.0.0.1:17106\n"
             "PLUGIN=first\nPLUGIN=second\n>\n");
  QE *qe = NewQE(8);
  // The first answers with a route and 0: the second runs and sees that route.
  script_.answers["first"] = {0, 0, "plug"};
  script_.answers["second"] = {0, 0, ""};
  vbuf_t route;
  vbuf_init0(&route);
  EXPECT_EQ(connector_plugin_route(Dummy("two"), qe, &route), 0);
  EXPECT_STREQ(vbuf_notnull(&route), "plug");  // the earlier route when the last gave none
  EXPECT_EQ(script_.calls, (std::vector<std::string>{"first:5", "second:5"}));
  EXPECT_EQ(script_.request_routes, (std::vector<std::string>{"", "plug"}));
  // The first answers non-zero: the second is not called.
  script_.calls.clear();
  script_.answers["first"] = {4, 0, ""};
  EXPECT_EQ(connector_plugin(Dummy("two"), CONNECTOR_PLUGIN_BEFORE_RECEIVE, qe, nullptr), 4);
  EXPECT_EQ(script_.calls, (std::vector<std::string>{"first:1"}));
  // before_send: the refusing plug-in's error code.
  script_.answers["first"] = {1, 45, ""};
  EXPECT_EQ(connector_plugin_before_send(Dummy("two"), qe, &route), 45);
  // Without plug-ins nothing is called.
  script_.calls.clear();
  EXPECT_EQ(connector_plugin(Dummy("msg"), CONNECTOR_PLUGIN_BEFORE_RECEIVE, qe, nullptr), 0);
  EXPECT_TRUE(script_.calls.empty());
  vbuf_freeptr(&route);
  qe_free0(qe);
}

}  // namespace
