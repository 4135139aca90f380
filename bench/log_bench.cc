// Log lines per second to a file, one and eight threads, beside plain buffered fwrite of the same
// bytes (a pre-formatted line of the same length) in the same run; and eight threads each writing
// a file of its own (the connectors of a busy gateway), where no thread should wait for another.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <barrier>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "base/log.h"
#include "bench/bench_logdir.h"

namespace {

std::string g_dir;
FILE *g_raw = nullptr;
std::once_flag g_once;

void Cleanup() {
  logserver_free();
  if (g_raw) fclose(g_raw);
  std::filesystem::remove_all(g_dir);
}

void SetUpOnce() {
  std::call_once(g_once, [] {
    g_dir = bench_logdir_start("kivlogbench");
    g_raw = fopen((g_dir + "/raw").c_str(), "w");
    atexit(Cleanup);
  });
}

// The same bytes as one general INFO line of the logger.
const std::string &RawLine() {
  static const std::string line = [] {
    std::string prefix = "2024-01-05 08:03:04.123456 |0123456789ABCDEF| INFO     ";
    char body[128];
    snprintf(body, sizeof body, "%s: message %d queued for `%s'\n", "connector_enqueue", 123456,
             "smsc-primary");
    return prefix + body;
  }();
  return line;
}

// Starts the baseline's file again at the logger's rotation size, as the logger does.
void RestartRawAtRotationSize() {
  flockfile(g_raw);
  if (ftello(g_raw) > kBenchRotateSize) {
    fflush(g_raw);
    if (ftruncate(fileno(g_raw), 0) != 0) abort();
    rewind(g_raw);
  }
  funlockfile(g_raw);
}

void BM_Xlog(benchmark::State &state) {
  SetUpOnce();
  int i = 0;
  for (auto _ : state) {
    xlog(XLOG_INFO, "%s: message %d queued for `%s'\n", "connector_enqueue", 100000 + (i++ % 900000),
         "smsc-primary");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * (int64_t)RawLine().size());
}

void BM_RawFwrite(benchmark::State &state) {
  SetUpOnce();
  const std::string &line = RawLine();
  int64_t n = 0;
  for (auto _ : state) {
    fwrite(line.data(), 1, line.size(), g_raw);
    if ((++n & 0xFFFF) == 0 && state.thread_index() == 0) RestartRawAtRotationSize();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * (int64_t)line.size());
}

// Each thread writes a named file of its own ("connector.bench<n>"): lines of different files
// share no lock.
void BM_XlogOwnFile(benchmark::State &state) {
  SetUpOnce();
  const std::string name = "bench" + std::to_string(state.thread_index());
  int i = 0;
  for (auto _ : state) {
    xlog_cb2(nullptr, nullptr, name.c_str(), XLOG_FAC_CONNECTOR | XLOG_INFO,
             "%s: message %d queued for `%s'\n", "connector_enqueue", 100000 + (i++ % 900000),
             "smsc-primary");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * (int64_t)RawLine().size());
}

// A line that fails the level test: one decision, no formatting.
void BM_XlogFiltered(benchmark::State &state) {
  SetUpOnce();
  for (auto _ : state) {
    xlog(XLOG_DEBUG2, "%s: not written %d\n", "bench", 1);
    benchmark::ClobberMemory();  // the level is read again each time, as between real lines
  }
  state.SetItemsProcessed(state.iterations());
}

// Both in one benchmark, alternating in batches, so that the logger and its baseline see the same
// machine load and the same state of the page cache; "ratio" is logger time over fwrite time.
// With several threads all of them are in the same phase (a barrier between phases), so each
// phase measures its own contention; xlog_ns and fwrite_ns are the wall time per line of all
// threads together.
void BM_Ratio(benchmark::State &state) {
  using clock = std::chrono::steady_clock;
  constexpr int kBatch = 512;
  SetUpOnce();
  static std::mutex bars_lock;
  static std::map<int, std::barrier<> *> bars;  // one per thread count, kept for the process
  std::barrier<> *bar;
  {
    std::lock_guard<std::mutex> hold(bars_lock);
    auto &slot = bars[state.threads()];
    if (!slot) slot = new std::barrier<>(state.threads());
    bar = slot;
  }
  const std::string &line = RawLine();
  clock::duration log_time{}, raw_time{};
  int64_t lines = 0;
  int i = 0;
  for (auto _ : state) {
    bar->arrive_and_wait();
    auto t0 = clock::now();
    for (int k = 0; k < kBatch; k++)
      xlog(XLOG_INFO, "%s: message %d queued for `%s'\n", "connector_enqueue",
           100000 + (i++ % 900000), "smsc-primary");
    bar->arrive_and_wait();
    auto t1 = clock::now();
    for (int k = 0; k < kBatch; k++) fwrite(line.data(), 1, line.size(), g_raw);
    bar->arrive_and_wait();
    auto t2 = clock::now();
    if (state.thread_index() == 0) RestartRawAtRotationSize();
    log_time += t1 - t0;
    raw_time += t2 - t1;
    lines += kBatch * state.threads();
  }
  double lg = std::chrono::duration<double, std::nano>(log_time).count() / lines;
  double raw = std::chrono::duration<double, std::nano>(raw_time).count() / lines;
  state.counters["xlog_ns"] = benchmark::Counter(lg, benchmark::Counter::kAvgThreads);
  state.counters["fwrite_ns"] = benchmark::Counter(raw, benchmark::Counter::kAvgThreads);
  state.counters["ratio"] =
      benchmark::Counter(raw > 0 ? lg / raw : 0, benchmark::Counter::kAvgThreads);
}

// A DEBUG2 line (off) whose argument is a look-up behind a lock, as the name of an instance or a
// message id is: with the level tested first, neither the look-up nor its lock is paid.
std::mutex g_name_lock;
std::string g_name = "smsc-primary";
const char *LockedName() {
  std::lock_guard<std::mutex> hold(g_name_lock);
  return g_name.c_str();
}

void BM_XlogFilteredLockedArg(benchmark::State &state) {
  SetUpOnce();
  for (auto _ : state) {
    xlog(XLOG_DEBUG2, "%s: not written for %s\n", "bench", LockedName());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Xlog)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_XlogOwnFile)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_RawFwrite)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_XlogFiltered)->Threads(1)->Threads(8);
BENCHMARK(BM_XlogFilteredLockedArg)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Ratio)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
