// A console reporter that also keeps the fastest repetition of every benchmark by name, for the
// benchmarks that print a table of figures beside their baselines after the runs. With
// --benchmark_repetitions the table uses the fastest repetition, which a busy machine disturbs
// least.
#ifndef KIV_BENCH_FASTEST_REPORTER_H
#define KIV_BENCH_FASTEST_REPORTER_H

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

class FastestReporter : public benchmark::ConsoleReporter {
 public:
  FastestReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      const double ns = run.GetAdjustedRealTime();
      auto [it, fresh] = best_.emplace(run.run_name.str(), ns);
      if (!fresh && ns < it->second) it->second = ns;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    PrintTable();
    fflush(stdout);
  }

 protected:
  // The table printed after the console output.
  virtual void PrintTable() = 0;
  // The fastest time of a benchmark in nanoseconds; null when it did not run.
  const double *Fastest(const std::string &name) const {
    auto it = best_.find(name);
    return it == best_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, double> best_;  // fastest repetition by benchmark name
};

// The main of a benchmark program that prints its table through a reporter of type Reporter (a
// FastestReporter): runs the registered benchmarks; 0, or 1 for an argument the library does not
// know.
template <class Reporter>
int bench_run_with(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

#endif  // KIV_BENCH_FASTEST_REPORTER_H
