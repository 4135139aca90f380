// Memory per queued entry: the heap growth (mallinfo2, bytes in use) of 100,000 typical entries
// handed off into the queue of "out", minus the growth of the same 100,000 QEs held in a plain
// array, per entry. PERSISTFILES is off, so that the store's own buffers do not count; the event
// and route logs are written as in the daemon. Goal: under 1 KiB per entry.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <vector>

#include "bench/queue_bench_gateway.h"

namespace {

constexpr int kEntries = 100000;

long in_use() {
  malloc_trim(0);
  return (long)mallinfo2().uordblks;
}

void BM_QueuedEntryMemory(benchmark::State &state) {
  Gateway gw(false);
  connectorchild_t *cc = gw.Producer();
  double array_growth = 0, queue_growth = 0;
  for (auto _ : state) {
    // The QEs alone, in a plain array.
    long before = in_use();
    std::vector<QE *> plain;
    plain.reserve(kEntries);
    for (int i = 0; i < kEntries; i++) {
      QE *qe = Gateway::Typical(cc);
      qe_db_getid(qe);
      plain.push_back(qe);
    }
    array_growth = (double)(in_use() - before);
    for (QE *qe : plain) qe_free(qe);
    plain = std::vector<QE *>();

    // The same QEs queued.
    before = in_use();
    for (int i = 0; i < kEntries; i++) {
      qeid_t id;
      if (connector_addqe_and_log(cc, gw.out(), Gateway::Typical(cc), 0, &id) != 0) {
        state.SkipWithError("hand-off refused");
        break;
      }
    }
    // Counted first: the count merges what the list's inbox still holds into the list itself.
    state.counters["queued"] = gw.Queued();
    queue_growth = (double)(in_use() - before);
    gw.Drain(false);
  }
  state.counters["array_bytes_per_qe"] = array_growth / kEntries;
  state.counters["queued_bytes_per_entry"] = queue_growth / kEntries;
  state.counters["queue_overhead_bytes_per_entry"] = (queue_growth - array_growth) / kEntries;
}

}  // namespace

BENCHMARK(BM_QueuedEntryMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
