// Heap taken by queued messages: 100,000 entries of a typical queued message (source, destination,
// 160 characters of text, a delivery-report request and a dozen further options) are restored from
// their stored record and kept alive, and the heap in use is read with mallinfo2 before and after.
// Goal: under 1 KiB per message, the entry itself included. Printed beside the goal and two raw
// baselines from the same run: the stored record's size and a plain heap copy of that record.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/vbuftype.h"
#include "message/storage.h"
#include "tests/support/typical_qe.h"

namespace {

constexpr int kMessages = 100000;
constexpr double kGoalBytes = 1024;

// The typical message of the record benchmark, as its stored record.
std::string typical_record() {
  ozm_init_options();
  QE *qe = typical_qe();
  vbuf_t packed;
  vbuf_init0(&packed);
  storage_pack_qe(&packed, qe);
  std::string out(packed.ptr + 4, vbuf_length(&packed) - 4);  // without the reserved word
  vbuf_freeptr(&packed);
  qe_free0(qe);
  return out;
}

double heap_in_use() { return (double)mallinfo2().uordblks; }

void BM_QueuedMessageHeap(benchmark::State &state) {
  std::string record = typical_record();
  double per_message = 0, per_copy = 0;
  for (auto _ : state) {
    std::vector<QE *> held;
    held.reserve(kMessages);
    double before = heap_in_use();
    for (int i = 0; i < kMessages; i++) {
      QE *qe = qe_create_at(0);
      qe_unpack_options(qe, record.data(), (int)record.size());
      held.push_back(qe);
    }
    per_message = (heap_in_use() - before) / kMessages;
    for (QE *qe : held) qe_free0(qe);

    std::vector<char *> copies;
    copies.reserve(kMessages);
    before = heap_in_use();
    for (int i = 0; i < kMessages; i++) {
      char *c = (char *)malloc(record.size());
      memcpy(c, record.data(), record.size());
      copies.push_back(c);
    }
    per_copy = (heap_in_use() - before) / kMessages;
    for (char *c : copies) free(c);
  }
  state.counters["bytes_per_msg"] = per_message;
  state.counters["goal_bytes"] = kGoalBytes;
  state.counters["record_bytes"] = (double)record.size();
  state.counters["record_copy_bytes"] = per_copy;
  state.counters["sizeof_QE"] = (double)sizeof(QE);
  state.counters["goal_met"] = per_message < kGoalBytes ? 1 : 0;
}
BENCHMARK(BM_QueuedMessageHeap)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
