// Durable hand-off throughput: typical messages handed from receiving instances of "in" to the
// queue of "out" with PERSISTFILES on, on the LevelDB store, each acknowledged only once its
// synced write has completed. Two producer shapes: 64 threads with the blocking hand-off, and one
// thread keeping 100 hand-offs in flight with the completion form. Beside them, in the same run,
// the raw rate of one writer doing synced LevelDB puts of the same records, and the store alone
// (64 blocking savers through the group commit, the same writing on their own threads with
// LevelDB's grouping of concurrent synced writers, one saver with 100 in flight). Goal: at least
// 100,000 acknowledged entries/s and at least 25x the raw synced single writer. The rates are
// bound by the disk's sync time (puts_per_s of the raw writer shows it for the run): the writer
// waits up to one write's length for the savers of its last write to come back, so a batch holds
// most of the entries in flight and the rate is near in_flight / (write time + the producers' way
// back). The disk's sync time varies a lot, even within a run: so every benchmark also times a
// burst of raw synced puts right before and after itself (raw_synced_puts_per_s), and x_raw_synced
// is its rate over that one. BM_RawSyncedPutOneWriter gives the longer raw figure of the run.
// entries_per_sync counts the saves the group commit wrote per synced write
// (LevelDB's own grouping is not counted: 0 there).
//
// The configuration sets IDWINDOW 100000, as an operator would for throughput: with the default of
// 1 the id source syncs its state file for every id handed out.
//
// The queue is emptied after each benchmark without timing (the stored copies are left: the
// removal at termination belongs to the cost benchmark).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "bench/queue_bench_gateway.h"
#include "message/store/ldb.h"
#include "message/store/qe_commit.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kProducers = 64;
constexpr int kInFlight = 100;

struct Shared {
  Gateway *gw = nullptr;
  std::vector<connectorchild_t *> producers;
  double raw_rate = 0;  // synced puts/s of the raw single writer, from this run
  // The raw single writer beside each benchmark: its database, options and record.
  leveldb_t *raw = nullptr;
  leveldb_writeoptions_t *sync = nullptr;
  std::string value;
  long raw_keys = 0;
  double raw_seconds = 0;  // of the bursts around the current benchmark
  long raw_puts = 0;
};

Shared &shared() {
  static std::once_flag once;
  static Shared s;
  std::call_once(once, [] {
    s.gw = new Gateway(true);  // lives until the process ends
    for (int i = 0; i < kProducers; i++) s.producers.push_back(s.gw->Producer());
    s.raw = ldb_open("rawbeside");
    s.sync = leveldb_writeoptions_create();
    leveldb_writeoptions_set_sync(s.sync, 1);
    QE *qe = Gateway::Typical(s.producers[0]);
    qe_db_getid(qe);
    s.value = gateway_packed(s.gw->out(), qe);
    qe_free(qe);
  });
  return s;
}

// The disk's sync time changes from one second to the next: every benchmark times a burst of
// raw synced puts right before and right after itself, and its ratio is to their rate.
constexpr int kRawBurst = 200;

void raw_burst(bool first) {
  Shared &s = shared();
  if (first) s.raw_seconds = 0, s.raw_puts = 0;
  if (!s.raw) return;
  auto start = Clock::now();
  for (int i = 0; i < kRawBurst; i++) {
    std::string key = std::to_string(8000000000000 + s.raw_keys++);
    char *err = nullptr;
    leveldb_put(s.raw, s.sync, key.data(), key.size(), s.value.data(), s.value.size(), &err);
    leveldb_free(err);
  }
  s.raw_seconds += std::chrono::duration<double>(Clock::now() - start).count();
  s.raw_puts += kRawBurst;
}

// Rate and its ratio to the raw single writer (the bursts around this benchmark).
void report(benchmark::State &state, long entries, double seconds, long syncs, long committed) {
  Shared &s = shared();
  double rate = seconds > 0 ? entries / seconds : 0;
  double raw = s.raw_seconds > 0 ? s.raw_puts / s.raw_seconds : 0;
  state.counters["acked_per_s"] = rate;
  state.counters["raw_synced_puts_per_s"] = raw;
  if (raw > 0) state.counters["x_raw_synced"] = rate / raw;
  state.counters["entries_per_sync"] = syncs > 0 ? (double)committed / syncs : 0;
}

void BM_RawSyncedPutOneWriter(benchmark::State &state) {
  Shared &s = shared();
  leveldb_t *db = ldb_open("raw");
  if (!db) {
    state.SkipWithError("raw database does not open");
    return;
  }
  QE *qe = Gateway::Typical(s.producers[0]);
  qe_db_getid(qe);
  std::string value = gateway_packed(s.gw->out(), qe);
  leveldb_writeoptions_t *wo = leveldb_writeoptions_create();
  leveldb_writeoptions_set_sync(wo, 1);
  long n = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    std::string key = std::to_string(5000000000000 + n++);
    char *err = nullptr;
    leveldb_put(db, wo, key.data(), key.size(), value.data(), value.size(), &err);
    if (err) {
      state.SkipWithError(err);
      leveldb_free(err);
      break;
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  s.raw_rate = secs > 0 ? n / secs : 0;
  state.counters["puts_per_s"] = s.raw_rate;
  state.counters["record_bytes"] = (double)value.size();
  leveldb_writeoptions_destroy(wo);
  ldb_close(db);
  qe->flags &= ~QE_FLAG_STORED_LEVELDB;
  qe_free(qe);
}

// ---- the store alone ----

// Per thread: one message whose id changes at every save (a new record each time).
struct StoreRun {
  std::atomic<long> entries{0};
  Clock::time_point start;
  long syncs0 = 0, committed0 = 0;
};
StoreRun store_run;

// native: past the group commit, each thread writing its own synced put (LevelDB's own grouping
// of concurrent synced writers).
void store_save_threads(benchmark::State &state, bool native) {
  Shared &s = shared();
  if (state.thread_index() == 0) {
    raw_burst(true);
    store_run.entries = 0;
    store_run.syncs0 = qe_db_commit_syncs();
    store_run.committed0 = qe_db_commit_entries();
  }
  QE *qe = Gateway::Typical(s.producers[state.thread_index()]);
  long n = 0;
  vbuf_t scratch;
  vbuf_init3(&scratch, 4096, 0);
  auto start = Clock::now();
  for (auto _ : state) {
    snprintf(qe->id_s, sizeof qe->id_s, "%d%09ld", 600 + state.thread_index(), n++);
    int rc = native ? qe_db_save_here(s.gw->out(), qe, &scratch)
                    : qe_db_save(s.gw->out(), qe, &scratch);
    if (rc != 0) state.SkipWithError("save failed");
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  store_run.entries += n;
  vbuf_freeptr(&scratch);
  qe->flags &= ~QE_FLAG_STORED_LEVELDB;
  qe_free(qe);
  if (state.thread_index() == 0) {
    // The other threads finished their loops together with this one (the loop ends on a barrier).
    raw_burst(false);
    report(state, n * state.threads(), secs, qe_db_commit_syncs() - store_run.syncs0,
           qe_db_commit_entries() - store_run.committed0);
  }
}

void BM_StoreSave64Threads(benchmark::State &state) { store_save_threads(state, false); }
void BM_StoreSaveNativeGroups64Threads(benchmark::State &state) { store_save_threads(state, true); }

// Waits until fewer than limit are in flight.
void wait_below(std::atomic<int> &inflight, int limit) {
  for (int v = inflight.load(); v >= limit; v = inflight.load()) inflight.wait(v);
}

void BM_StoreAsync100InFlight(benchmark::State &state) {
  Shared &s = shared();
  std::vector<QE *> ring;
  for (int i = 0; i < kInFlight; i++) ring.push_back(Gateway::Typical(s.producers[0]));
  std::atomic<int> inflight{0};
  auto done = [](void *arg, int rc) {
    if (rc != 0) abort();
    auto *f = static_cast<std::atomic<int> *>(arg);
    f->fetch_sub(1);
    f->notify_one();
  };
  raw_burst(true);
  long syncs0 = qe_db_commit_syncs(), committed0 = qe_db_commit_entries();
  long n = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    // The slot's previous save is complete once fewer than kInFlight are in flight.
    wait_below(inflight, kInFlight);
    QE *qe = ring[n % kInFlight];
    snprintf(qe->id_s, sizeof qe->id_s, "7%012ld", n++);
    inflight.fetch_add(1);
    qe_db_save_async(s.gw->out(), qe, done, &inflight);
  }
  wait_below(inflight, 1);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  raw_burst(false);
  report(state, n, secs, qe_db_commit_syncs() - syncs0, qe_db_commit_entries() - committed0);
  for (QE *qe : ring) {
    qe->flags &= ~QE_FLAG_STORED_LEVELDB;
    qe_free(qe);
  }
}

// ---- through the connector queues ----

struct HandoffRun {
  Clock::time_point start;
  long syncs0 = 0, committed0 = 0;
};
HandoffRun handoff_run;

void BM_Handoff64Producers(benchmark::State &state) {
  Shared &s = shared();
  if (state.thread_index() == 0) {
    raw_burst(true);
    handoff_run.syncs0 = qe_db_commit_syncs();
    handoff_run.committed0 = qe_db_commit_entries();
  }
  connectorchild_t *cc = s.producers[state.thread_index()];
  long n = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    qeid_t id;
    if (connector_addqe_and_log(cc, s.gw->out(), Gateway::Typical(cc), 0, &id) != 0) {
      state.SkipWithError("hand-off refused");
      break;
    }
    n++;
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (state.thread_index() == 0) {
    raw_burst(false);
    report(state, n * state.threads(), secs, qe_db_commit_syncs() - handoff_run.syncs0,
           qe_db_commit_entries() - handoff_run.committed0);
    state.counters["queued"] = s.gw->Drain();
  }
}

void BM_HandoffAsync100InFlight(benchmark::State &state) {
  Shared &s = shared();
  connectorchild_t *cc = s.producers[0];
  struct Flight {
    std::atomic<int> inflight{0};
    std::atomic<long> refused{0};
  } f;
  auto done = [](void *arg, int result, const qeid_t *) {
    Flight *f = static_cast<Flight *>(arg);
    if (result != 0) f->refused++;
    f->inflight.fetch_sub(1);
    f->inflight.notify_one();
  };
  raw_burst(true);
  long syncs0 = qe_db_commit_syncs(), committed0 = qe_db_commit_entries();
  long n = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    wait_below(f.inflight, kInFlight);
    f.inflight.fetch_add(1);
    connector_addqe_and_log_async(cc, s.gw->out(), Gateway::Typical(cc), 0, done, &f);
    n++;
  }
  wait_below(f.inflight, 1);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  raw_burst(false);
  if (f.refused > 0) state.SkipWithError("hand-offs refused");
  report(state, n, secs, qe_db_commit_syncs() - syncs0, qe_db_commit_entries() - committed0);
  state.counters["queued"] = s.gw->Drain();
}

}  // namespace

BENCHMARK(BM_RawSyncedPutOneWriter)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_StoreSave64Threads)->Threads(kProducers)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_StoreSaveNativeGroups64Threads)->Threads(kProducers)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_StoreAsync100InFlight)->Iterations(100000)->UseRealTime();
BENCHMARK(BM_Handoff64Producers)->Threads(kProducers)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_HandoffAsync100InFlight)->Iterations(100000)->UseRealTime();
