// Flood control beside a plain map, in the same run, with 100,000 destinations known to the filter.
// Round: each destination is checked in turn (FLOOD 1:1), one round of all of them per second of
// the clock, so every check is allowed and every entry stays in use: Flood/Round is flood_isok
// with its ring, its list move and its trimming pass (once a round), every message and entry cold
// in the cache; Map/Round finds the same keys, read from the same messages in the same order, in a
// std::unordered_map and counts them. Hot: one of the 100,000 is checked again and again within
// the same second (FLOOD 60:100000000, so it stays allowed), Map/Hot finds its key. The table
// after the runs gives each beside its map and the goal (a check under 200 ns).
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "bench/fastest_reporter.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "message/ozm.h"
#include "message/queuetype.h"
#include "policy/flood.h"

namespace {

constexpr int kDestinations = 100000;
constexpr double kGoalNs = 200;

// One message per destination, only its DESTADDR set; kept for the whole run.
std::vector<QE *> &messages() {
  static std::vector<QE *> *qes = new std::vector<QE *>([] {
    ozm_init_options();
    std::vector<QE *> v;
    for (int i = 0; i < kDestinations; i++) {
      const std::string dest = "4670" + std::to_string(1000000 + i);
      QE *qe = qe_create();
      qe_option_replace2(qe, OZM_KEY_DESTADDR, dest.data(), static_cast<int>(dest.size()));
      v.push_back(qe);
    }
    return v;
  }());
  return *qes;
}

flood_t *filter(const char *text) {
  vbuf_t *value = vbuf_create(16, 16);
  vbuf_set_slice(value, slice_from_str(text));
  flood_t *f = flood_from_string(value);
  vbuf_destroy(value);
  return f;
}

void FloodRound(benchmark::State &state) {
  thread_loglevel = XLOG_ERROR;
  std::vector<QE *> &qes = messages();
  connector_t *c = connector_create("in");
  connectorchild_t *cc = connectorchild_create(c, 1);
  c->flood_filter = filter("1:1");
  time_t now = 1000;
  for (QE *qe : qes) flood_isok(cc, qe, now);
  size_t i = 0;
  long refused = 0;
  for (auto _ : state) {
    if (i == qes.size()) {
      i = 0;
      now++;
    }
    if (i == 0 && now == 1000) now++;
    refused += flood_isok(cc, qes[i++], now) != 0;
  }
  if (refused != 0) state.SkipWithError("a check was refused");
  if (flood_size(static_cast<flood_t *>(c->flood_filter)) != kDestinations)
    state.SkipWithError("an entry in use was trimmed");
  connectorchild_destroy(cc);
  connector_free(c);
}

void FloodHot(benchmark::State &state) {
  thread_loglevel = XLOG_ERROR;
  std::vector<QE *> &qes = messages();
  connector_t *c = connector_create("in");
  connectorchild_t *cc = connectorchild_create(c, 1);
  c->flood_filter = filter("60:100000000");
  const time_t now = 1000;
  for (QE *qe : qes) flood_isok(cc, qe, now);
  QE *known = qes[qes.size() / 2];
  long refused = 0;
  for (auto _ : state) refused += flood_isok(cc, known, now) != 0;
  if (refused != 0) state.SkipWithError("a check was refused");
  connectorchild_destroy(cc);
  connector_free(c);
}

void MapHot(benchmark::State &state) {
  std::vector<QE *> &qes = messages();
  std::unordered_map<std::string, long> map;
  for (QE *qe : qes) {
    const slice_t d = qe_option_get_slice(qe, OZM_KEY_DESTADDR);
    map.emplace(std::string(d.ptr, d.len), 0);
  }
  QE *known = qes[qes.size() / 2];
  for (auto _ : state) {
    const slice_t d = qe_option_get_slice(known, OZM_KEY_DESTADDR);
    auto it = map.find(std::string(d.ptr, d.len));
    if (it != map.end()) it->second++;
    benchmark::DoNotOptimize(it);
  }
}

void MapRound(benchmark::State &state) {
  std::vector<QE *> &qes = messages();
  std::unordered_map<std::string, long> map;
  for (QE *qe : qes) {
    const slice_t d = qe_option_get_slice(qe, OZM_KEY_DESTADDR);
    map.emplace(std::string(d.ptr, d.len), 0);
  }
  size_t i = 0;
  for (auto _ : state) {
    if (i == qes.size()) i = 0;
    const slice_t d = qe_option_get_slice(qes[i++], OZM_KEY_DESTADDR);
    auto it = map.find(std::string(d.ptr, d.len));
    if (it != map.end()) it->second++;
    benchmark::DoNotOptimize(it);
  }
}

class SideBySide : public FastestReporter {
 protected:
  void PrintTable() override {
    printf("\n%-34s %10s %10s %7s\n", "among 100,000 known", "map ns", "flood ns", "ratio");
    const char *const rows[][2] = {{"Hot", "the same one again"}, {"Round", "each in turn (cold)"}};
    for (const auto &row : rows) {
      const double *map = Fastest(std::string("Map/") + row[0]);
      const double *check = Fastest(std::string("Flood/") + row[0]);
      if (map == nullptr || check == nullptr) continue;
      printf("%-34s %10.1f %10.1f %7.2f  goal: check under %.0f ns: %s\n", row[1], *map, *check,
             *check / *map, kGoalNs, *check < kGoalNs ? "met" : "NOT MET");
    }
  }
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::RegisterBenchmark("Map/Hot", MapHot);
  benchmark::RegisterBenchmark("Flood/Hot", FloodHot);
  benchmark::RegisterBenchmark("Map/Round", MapRound);
  benchmark::RegisterBenchmark("Flood/Round", FloodRound);
  return bench_run_with<SideBySide>(argc, argv);
}
