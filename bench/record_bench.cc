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

namespace {

struct Fixture {
  QE *qe;
  vbuf_t packed;
  Fixture() {
    ozm_init_options();
    qe = qe_create_at(1700000000);
    qe_option_add(qe, OZM_KEY_ID, "100000000000123");
    qe_option_add(qe, OZM_KEY_CONNECTOR, "smsc-in");
    qe_option_add(qe, OZM_KEY_SOURCEADDR, "4915112345678");
    qe_option_add(qe, OZM_KEY_DESTADDR, "4917098765432");
    qe_option_add(qe, OZM_KEY_MESSAGE, std::string(160, 'm').c_str());
    qe_option_addint(qe, OZM_KEY_DLR, 1);
    qe_option_add(qe, OZM_KEY_USERNAME, "customer1");          // 1
    qe_option_addint(qe, OZM_KEY_SOURCEADDRTON, 1);           // 2
    qe_option_addint(qe, OZM_KEY_DESTADDRTON, 1);             // 3
    qe_option_addint(qe, OZM_KEY_CHARCODE, 1);                // 4
    qe_option_addint(qe, OZM_KEY_STARTSECS, 1700000000);      // 5
    qe_option_addint(qe, OZM_KEY_STARTMSECS, 250);            // 6
    qe_option_addint(qe, OZM_KEY_VP, 86400);                  // 7
    qe_option_add(qe, OZM_KEY_REMOTEIP, "192.0.2.10");        // 8
    qe_option_add(qe, OZM_KEY_MESSAGEIDIN, "client-ref-42");  // 9
    qe_option_add(qe, OZM_KEY_SERVICETYPE, "CMT");            // 10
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
