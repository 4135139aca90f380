// Both roads of the incoming HTTP connectors in one test: a fixture parameterised by the CSM key
// (0: one connection per instance thread, 1: the connection state machine), whose HttpConfig and
// HttpConnector give every incoming connector of their text that key. A test suite on this
// fixture runs once per road (KIV_HTTP_ROADS), its runs named Blocking and StateMachine.
#ifndef KIV_TESTS_E2E_E2E_ROADS_H
#define KIV_TESTS_E2E_E2E_ROADS_H

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "tests/e2e/e2e_http.h"

namespace e2e {

// config with "CSM=<csm>" in every incoming connector's section.
inline std::string OnRoad(std::string config, int csm) {
  static const std::string kIncoming = "TYPE=INCOMING\n";
  const std::string keyed = kIncoming + "CSM=" + std::to_string(csm) + "\n";
  for (size_t at = config.find(kIncoming); at != std::string::npos;
       at = config.find(kIncoming, at + keyed.size()))
    config.replace(at, kIncoming.size(), keyed);
  return config;
}

class HttpRoads : public HttpPeers, public ::testing::WithParamInterface<int> {
 protected:
  int Csm() const { return GetParam(); }
  std::string OnRoad(const std::string &config) const { return e2e::OnRoad(config, Csm()); }
  template <class... Args>
  std::string HttpConfig(Args &&...args) const {
    return OnRoad(e2e::HttpConfig(std::forward<Args>(args)...));
  }
  template <class... Args>
  std::string HttpConnector(Args &&...args) const {
    return OnRoad(e2e::HttpConnector(std::forward<Args>(args)...));
  }
};

inline std::string RoadName(const ::testing::TestParamInfo<int> &info) {
  return info.param != 0 ? "StateMachine" : "Blocking";
}

}  // namespace e2e

#define KIV_HTTP_ROADS(suite) \
  INSTANTIATE_TEST_SUITE_P(Roads, suite, ::testing::Values(0, 1), e2e::RoadName)

#endif  // KIV_TESTS_E2E_E2E_ROADS_H
