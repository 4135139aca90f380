// A rate throttle's pacing step with no delay due beside an uncontended std::atomic increment, in
// the same run. Step/AtTime is the step of a 1999-slot ring at a given moment that moves a second
// on at every call (every slot is a period old, so nothing is delayed); Step/WithClock adds the
// monotonic clock read that throttle_control makes; Atomic/Increment is the baseline. The table
// after the runs gives each beside the baseline, and the goal of the step (under 100 ns).
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <atomic>
#include <string>

#include "bench/fastest_reporter.h"
#include "policy/throttle_int.h"
#include "policy/throttling.h"

namespace {

constexpr int64_t kSec = 1000000;
constexpr double kGoalNs = 100;

void StepAtTime(benchmark::State &state) {
  throttle_t *t = throttle_create(1999, -1);
  int64_t now = kSec;
  for (auto _ : state) {
    benchmark::DoNotOptimize(throttle_step(t, THROTTLETYPE_RECEIVE, "in", "connector", now, 1));
    now += kSec;
  }
  throttle_destroy(t);
}

void StepWithClock(benchmark::State &state) {
  throttle_t *t = throttle_create(1999, -1);
  int64_t ahead = 0;
  for (auto _ : state) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const int64_t now = static_cast<int64_t>(ts.tv_sec) * kSec + ts.tv_nsec / 1000 + ahead;
    benchmark::DoNotOptimize(throttle_step(t, THROTTLETYPE_RECEIVE, "in", "connector", now, 1));
    ahead += kSec;
  }
  throttle_destroy(t);
}

void AtomicIncrement(benchmark::State &state) {
  std::atomic<long> counter{0};
  for (auto _ : state) benchmark::DoNotOptimize(counter.fetch_add(1));
}

class SideBySide : public FastestReporter {
 protected:
  void PrintTable() override {
    const double *base = Fastest("Atomic/Increment");
    if (base == nullptr) return;
    printf("\n%-16s %10s %14s %8s  %s\n", "case", "ns", "baseline ns", "ratio", "goal");
    for (const char *c : {"Step/AtTime", "Step/WithClock"}) {
      const double *ns = Fastest(c);
      if (ns == nullptr) continue;
      printf("%-16s %10.1f %14.1f %8.1f  under %.0f ns: %s\n", c, *ns, *base, *ns / *base, kGoalNs,
             *ns < kGoalNs ? "met" : "NOT MET");
    }
  }
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::RegisterBenchmark("Step/AtTime", StepAtTime);
  benchmark::RegisterBenchmark("Step/WithClock", StepWithClock);
  benchmark::RegisterBenchmark("Atomic/Increment", AtomicIncrement);
  return bench_run_with<SideBySide>(argc, argv);
}
