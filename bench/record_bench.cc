// Stored record of a queued message: pack and unpack of a typical submitted message (source,
// destination, 160 characters of text, a DLR request and ten further options), beside a memcpy of
// the same number of bytes. Goal: at least 1 million pack+unpack pairs per second per core. The heap
// such a message takes once queued is measured in qe_bench.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/vbuftype.h"
#include "message/storage.h"
#include "tests/support/typical_qe.h"

namespace {

struct Fixture {
  QE *qe;
  vbuf_t packed;
  Fixture() {
    ozm_init_options();
    qe = typical_qe();
    vbuf_init0(&packed);
    storage_pack_qe(&packed, qe);
  }
};

Fixture &fixture() {
  static Fixture f;
  return f;
}

void BM_PackUnpackQe(benchmark::State &state) {
  Fixture &f = fixture();
  vbuf_t out;
  vbuf_init3(&out, 1024, 0);
  for (auto _ : state) {
    vbuf_init(&out);
    storage_pack_qe(&out, f.qe);
    QE *back = qe_create_at(0);
    int rc = qe_unpack_options(back, out.ptr + 4, (int)vbuf_length(&out) - 4);
    benchmark::DoNotOptimize(rc);
    qe_free0(back);
  }
  state.SetBytesProcessed(state.iterations() * vbuf_length(&f.packed));
  state.counters["record_bytes"] = vbuf_length(&f.packed);
  state.counters["pairs_per_s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
  state.counters["goal_pairs_per_s"] = 1e6;
  vbuf_freeptr(&out);
}
BENCHMARK(BM_PackUnpackQe)->MinWarmUpTime(0.3);

void BM_PackQe(benchmark::State &state) {
  Fixture &f = fixture();
  vbuf_t out;
  vbuf_init3(&out, 1024, 0);
  for (auto _ : state) {
    vbuf_init(&out);
    storage_pack_qe(&out, f.qe);
    benchmark::DoNotOptimize(out.ptr);
  }
  vbuf_freeptr(&out);
}
BENCHMARK(BM_PackQe);

void BM_UnpackQe(benchmark::State &state) {
  Fixture &f = fixture();
  for (auto _ : state) {
    QE *back = qe_create_at(0);
    int rc = qe_unpack_options(back, f.packed.ptr + 4, (int)vbuf_length(&f.packed) - 4);
    benchmark::DoNotOptimize(rc);
    qe_free0(back);
  }
}
BENCHMARK(BM_UnpackQe);

// The floor: copying the same number of bytes once each way.
void BM_MemcpySameBytes(benchmark::State &state) {
  Fixture &f = fixture();
  size_t n = vbuf_length(&f.packed);
  std::vector<char> a(f.packed.ptr, f.packed.ptr + n), b(n);
  for (auto _ : state) {
    memcpy(b.data(), a.data(), n);
    benchmark::ClobberMemory();
    memcpy(a.data(), b.data(), n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK(BM_MemcpySameBytes);

}  // namespace
