// Report requests of a burst of hand-offs made one after another on one thread, as the message
// store's completer runs them, with the delivery-report store on LevelDB in a directory under
// /var/tmp (a real disk, so a sync costs what it costs there): the synchronous form (dlr_add,
// one synced save per request in turn) beside the asynchronous one (dlr_add_async, whose
// committer writes the requests queued meanwhile in one synced batch). A burst of 200 requests
// counts as done once every record is on disk. The records stay in the store, so each form runs a
// fixed number of bursts (the store, and its database, the same size for both).
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "bench/bench_product.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "services/dlr.h"
#include "services/dlr_db.h"

namespace {

constexpr int kBurst = 200;

struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
};

void on_saved(void *arg, int) {
  Waiter *w = static_cast<Waiter *>(arg);
  std::lock_guard<std::mutex> lk(w->mu);
  w->done++;
  w->cv.notify_all();
}

void burst(benchmark::State &state, bool async) {
  BenchProduct product("/var/tmp/kiv-dlr-async-XXXXXX", "PERSISTDLRS=1\n", false);
  dlr_refresh(nullptr);  // PERSISTDLRS=1 read before the store starts, as the daemon reads it
  dlr_db_setbackend(BACKEND_LEVELDB);
  if (dlr_init() != 0) abort();
  long next = 0;
  long batches = dlr_db_batches();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<QE *> qes;
    for (int i = 0; i < kBurst; i++) {
      QE *qe = qe_create_at(1700000000);
      char id[32];
      snprintf(id, sizeof id, "b%ld", next++);
      qe_option_add(qe, OZM_KEY_ID, id);
      qe_option_add(qe, OZM_KEY_DESTADDR, "4917098765432");
      qes.push_back(qe);
    }
    state.ResumeTiming();
    Waiter w;
    int now = 0;
    for (QE *qe : qes) {
      if (!async)
        dlr_add(nullptr, qe, DLRVALUE_FINAL);
      else if (dlr_add_async(nullptr, qe, DLRVALUE_FINAL, on_saved, &w) == 0)
        now++;
    }
    if (async) {
      std::unique_lock<std::mutex> lk(w.mu);
      w.cv.wait(lk, [&] { return w.done + now == kBurst; });
    }
    state.PauseTiming();
    for (QE *qe : qes) qe_free(qe);
    state.ResumeTiming();
  }
  state.counters["requests/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kBurst,
                         benchmark::Counter::kIsRate);
  if (async)  // the synchronous saves go through the backend's own group commit, not counted
    state.counters["batches/burst"] =
        static_cast<double>(dlr_db_batches() - batches) / static_cast<double>(state.iterations());
  dlr_shutdown();
  dlr_db_setbackend(0);
}

void BM_DlrAddSync(benchmark::State &state) { burst(state, false); }
void BM_DlrAddAsync(benchmark::State &state) { burst(state, true); }

}  // namespace

BENCHMARK(BM_DlrAddSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_DlrAddAsync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
