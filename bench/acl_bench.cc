// Address list look-ups in a list of 1,000,000 numbers beside std::unordered_set::find of the same
// numbers, in the same run. The list is one run of exact numbers as a file of numbers gives it,
// with a wildcard entry after it (so a number that is not listed is tested against that too).
// Known/List and Known/Set look up listed numbers in a shuffled order; Unknown/* numbers that are
// not listed. The table after the runs gives both and their ratio beside the goal (within 3x).
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/log.h"
#include "bench/fastest_reporter.h"
#include "policy/acl.h"

namespace {

constexpr size_t kNumbers = 1000000;
constexpr size_t kProbes = 1 << 16;

struct Data {
  std::vector<std::string> listed;   // the numbers on the list
  std::vector<std::string> known;    // probes among them, shuffled
  std::vector<std::string> unknown;  // probes not on the list
  acl_t *acl = nullptr;
  std::unordered_set<std::string> set;
};

const Data &data() {
  static const Data *d = [] {
    thread_loglevel = XLOG_ERROR;
    auto *out = new Data;
    std::mt19937_64 rng(42);
    std::uniform_int_distribution<uint64_t> digits(0, 99999999);
    std::unordered_set<std::string> seen;
    while (out->listed.size() < kNumbers) {
      std::string n = "467" + std::to_string(10000000 + digits(rng));
      if (seen.insert(n).second) out->listed.push_back(n);
    }
    out->acl = acl_create(ACL_TYPE_BLACK);
    for (const std::string &n : out->listed) {
      acl_add(out->acl, slice_from_str(n.c_str()), ACL_ACCESS_REJECT, ACL_USER_SOURCEADDR);
      out->set.insert(n);
    }
    acl_add(out->acl, slice_from_str("999*"), ACL_ACCESS_LOG, ACL_USER_SOURCEADDR);
    for (size_t i = 0; i < kProbes; i++) out->known.push_back(out->listed[rng() % kNumbers]);
    while (out->unknown.size() < kProbes) {
      std::string n = "468" + std::to_string(10000000 + digits(rng));
      out->unknown.push_back(n);
    }
    return out;
  }();
  return *d;
}

void List(benchmark::State &state, const std::vector<std::string> &probes, acl_action_t want) {
  const Data &d = data();
  size_t i = 0;
  for (auto _ : state) {
    const std::string &n = probes[i++ & (kProbes - 1)];
    const acl_action_t a =
        xacl_get(d.acl, slice_t{static_cast<uint32_t>(n.size()), n.data()}, ACL_USER_SOURCEADDR);
    if (a != want) {
      state.SkipWithError("a look-up gave the wrong action");
      break;
    }
    benchmark::DoNotOptimize(a);
  }
}

void Set(benchmark::State &state, const std::vector<std::string> &probes, bool want) {
  const Data &d = data();
  size_t i = 0;
  for (auto _ : state) {
    const std::string &n = probes[i++ & (kProbes - 1)];
    const bool found = d.set.find(n) != d.set.end();
    if (found != want) {
      state.SkipWithError("a look-up gave the wrong answer");
      break;
    }
    benchmark::DoNotOptimize(found);
  }
}

const char *const kCases[] = {"Known", "Unknown"};

class SideBySide : public FastestReporter {
 protected:
  void PrintTable() override {
    printf("\n%-10s %12s %12s %7s  %s\n", "case", "set ns", "list ns", "ratio", "goal");
    for (const char *c : kCases) {
      const double *set = Fastest(std::string(c) + "/Set");
      const double *list = Fastest(std::string(c) + "/List");
      if (set == nullptr || list == nullptr) continue;
      const double ratio = *list / *set;
      printf("%-10s %12.1f %12.1f %7.2f  within 3x: %s\n", c, *set, *list, ratio,
             ratio <= 3.0 ? "met" : "NOT MET");
    }
  }
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::RegisterBenchmark("Known/Set", [](benchmark::State &s) { Set(s, data().known, true); });
  benchmark::RegisterBenchmark("Known/List",
                               [](benchmark::State &s) { List(s, data().known, ACL_ACCESS_REJECT); });
  benchmark::RegisterBenchmark("Unknown/Set",
                               [](benchmark::State &s) { Set(s, data().unknown, false); });
  benchmark::RegisterBenchmark("Unknown/List",
                               [](benchmark::State &s) { List(s, data().unknown, ACL_ACCESS_NONE); });
  return bench_run_with<SideBySide>(argc, argv);
}
