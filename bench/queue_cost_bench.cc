// CPU cost of an entry's way through the queue with PERSISTFILES on, on the LevelDB store: the
// hand-off (one producer, 100 in flight, each acknowledged after its synced write), the selection
// by the sending instance (connector_getqeorwait) and the termination (event, removal of the stored
// copy, free). Beside it, in the same run, an unsynced raw LevelDB put and delete of the same
// packed records. CPU time is the whole process's (the commit thread and LevelDB's included),
// divided by the entries; making the messages is not counted. One sending instance. Goal: at most
// 1.5x the raw put + delete.
//
// BM_Interleaved runs a batch of each side in turn, so that a change of load on the machine hits
// both alike.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/queue_bench_gateway.h"
#include "connector/core/core.h"
#include "message/store/ldb.h"
#include "message/store/qe_commit.h"

namespace {

constexpr int kBatch = 4000;
constexpr int kInFlight = 100;
constexpr int kSenders = 1;  // sending instances of "out"

double cpu_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e9 + ts.tv_nsec;
}

struct Road {
  Gateway gw{true};
  connectorchild_t *producer = gw.Producer();
  std::vector<connectorchild_t *> senders;
  leveldb_t *raw = ldb_open("raw");
  leveldb_writeoptions_t *wo = leveldb_writeoptions_create();
  std::vector<std::string> keys, values;
  std::atomic<int> inflight{0};
  std::atomic<long> refused{0};
  double handoff_cpu = 0, send_cpu = 0;  // of Ours, split

  Road() {
    if (!raw) abort();
    for (int i = 0; i < kSenders; i++) senders.push_back(connector_createchild(gw.out()));
    // The raw side writes the records of typical entries, each under its own id.
    for (int i = 0; i < kBatch; i++) {
      QE *qe = Gateway::Typical(producer);
      qe_db_getid(qe);
      keys.emplace_back(qe->id_s);
      values.push_back(gateway_packed(gw.out(), qe));
      qe_free(qe);
    }
  }
  ~Road() {
    leveldb_writeoptions_destroy(wo);
    ldb_close(raw);
  }

  static void done(void *arg, int result, const qeid_t *) {
    Road *r = static_cast<Road *>(arg);
    if (result != 0) r->refused++;
    r->inflight.fetch_sub(1);
    r->inflight.notify_one();
  }
  void wait_below(int limit) {
    for (int v = inflight.load(); v >= limit; v = inflight.load()) inflight.wait(v);
  }

  // Hand off a batch, then let the senders take and end every entry. False on a refusal.
  // The entries are made before the clock starts: making a message is the receiver's work.
  bool Ours() {
    std::vector<QE *> made;
    made.reserve(kBatch);
    for (int i = 0; i < kBatch; i++) made.push_back(Gateway::Typical(producer));
    double start = cpu_ns();
    for (QE *qe : made) {
      wait_below(kInFlight);
      inflight.fetch_add(1);
      connector_addqe_and_log_async(producer, gw.out(), qe, 0, done, this);
    }
    wait_below(1);
    double handed = cpu_ns();
    handoff_cpu += handed - start;
    std::atomic<int> left{kBatch};
    std::vector<std::thread> threads;
    for (connectorchild_t *cc : senders)
      threads.emplace_back([&, cc] {
        while (left.load() > 0) {
          QE *qe = connector_getqeorwait(cc, 0, nullptr, nullptr, nullptr, nullptr);
          if (qe == nullptr) {
            if (gw.Queued() == 0) break;
            continue;
          }
          left--;
          connector_terminateqe(cc, qe, CONNECTOR_EVENT_SEND, 0, OZM_STATUS_DELIVERED, 0);
        }
      });
    for (std::thread &t : threads) t.join();
    qe_db_commit_flush();  // the removals are written (and paid) within the batch
    send_cpu += cpu_ns() - handed;
    return refused.load() == 0 && left.load() == 0;
  }
  // The raw side: put every record unsynced, then delete every one.
  bool Raw() {
    char *err = nullptr;
    for (int i = 0; i < kBatch && !err; i++)
      leveldb_put(raw, wo, keys[i].data(), keys[i].size(), values[i].data(), values[i].size(),
                  &err);
    for (int i = 0; i < kBatch && !err; i++)
      leveldb_delete(raw, wo, keys[i].data(), keys[i].size(), &err);
    bool ok = err == nullptr;
    leveldb_free(err);
    return ok;
  }
};

void BM_Interleaved(benchmark::State &state) {
  Road road;
  double ours = 0, raw = 0;
  long batches = 0;
  long syncs0 = qe_db_commit_syncs(), committed0 = qe_db_commit_entries();
  for (auto _ : state) {
    for (int side = 0; side < 2; side++) {
      bool ours_now = (side == 0) == (batches % 2 == 0);
      double before = road.handoff_cpu + road.send_cpu, start = cpu_ns();
      bool ok = ours_now ? road.Ours() : road.Raw();
      if (ours_now)
        ours += road.handoff_cpu + road.send_cpu - before;
      else
        raw += cpu_ns() - start;
      if (!ok) state.SkipWithError(ours_now ? "entry refused or lost" : "raw write failed");
    }
    batches++;
  }
  if (batches == 0) return;
  double n = (double)batches * kBatch;
  state.counters["queue_cpu_ns_per_entry"] = ours / n;
  state.counters["raw_put_delete_cpu_ns"] = raw / n;
  state.counters["ratio"] = raw > 0 ? ours / raw : 0;
  state.counters["handoff_cpu_ns"] = road.handoff_cpu / n;
  state.counters["select_terminate_cpu_ns"] = road.send_cpu / n;
  long syncs = qe_db_commit_syncs() - syncs0;
  state.counters["entries_per_sync"] =
      syncs > 0 ? (double)(qe_db_commit_entries() - committed0) / syncs : 0;
}

}  // namespace

BENCHMARK(BM_Interleaved)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
