// vbuf_t appends beside std::string appends of the same bytes, measured in the same run.
// Each case runs as a pair, Vbuf/<case> and String/<case>; compare their times per iteration.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "base/vbuftype.h"

namespace {

// The pieces of a typical log or PDU line: short texts and numbers.
const char *const kPieces[] = {"connector_send: ", "(smpp-out,3) ", "id=", "msg-000123", " src=",
                               "+491711234567", " dst=", "+441632960123", " dcs=", "0",
                               " status=", "ok", "\n"};
constexpr int kRounds = 4;  // the reused line: about 400 bytes

// rounds of the pieces: 1 gives a line of about 100 bytes.
void build_line_vbuf(vbuf_t *v, int rounds = kRounds) {
  for (int r = 0; r < rounds; r++)
    for (const char *p : kPieces) vbuf_append(v, p);
}

void build_line_string(std::string *s, int rounds = kRounds) {
  for (int r = 0; r < rounds; r++)
    for (const char *p : kPieces) s->append(p);
}

// A fresh value per line (argument: rounds of pieces), growing from the inline store each time.
// A default vbuf's size grows in 32-byte chunks, but once on the heap its block is allocated ahead,
// so a fresh value moves about as often as a std::string; FreshLineSized is the form callers use
// when they know the length.
void Vbuf_FreshLine(benchmark::State &state) {
  const int rounds = static_cast<int>(state.range(0));
  for (auto _ : state) {
    vbuf_t v;
    vbuf_init0(&v);
    build_line_vbuf(&v, rounds);
    benchmark::DoNotOptimize(v.ptr);
    vbuf_freeptr(&v);
  }
}
void String_FreshLine(benchmark::State &state) {
  const int rounds = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::string s;
    build_line_string(&s, rounds);
    benchmark::DoNotOptimize(s.data());
  }
}
void Vbuf_FreshLineSized(benchmark::State &state) {
  const int rounds = static_cast<int>(state.range(0));
  for (auto _ : state) {
    vbuf_t v;
    vbuf_init3(&v, 128 * rounds, 0);
    build_line_vbuf(&v, rounds);
    benchmark::DoNotOptimize(v.ptr);
    vbuf_freeptr(&v);
  }
}

// One value reset and refilled: the steady state of a buffer held by a connection or a logger.
void Vbuf_ReusedLine(benchmark::State &state) {
  vbuf_t v;
  vbuf_init0(&v);
  for (auto _ : state) {
    vbuf_init(&v);
    build_line_vbuf(&v);
    benchmark::DoNotOptimize(v.ptr);
  }
  vbuf_freeptr(&v);
}
void String_ReusedLine(benchmark::State &state) {
  std::string s;
  for (auto _ : state) {
    s.clear();
    build_line_string(&s);
    benchmark::DoNotOptimize(s.data());
  }
}

// Single bytes, as encoders write them.
void Vbuf_Bytes(benchmark::State &state) {
  vbuf_t v;
  vbuf_init0(&v);
  for (auto _ : state) {
    vbuf_init(&v);
    for (int i = 0; i < 1000; i++) vbuf_appendbyte(&v, 'a' + (i & 15));
    benchmark::DoNotOptimize(v.ptr);
  }
  vbuf_freeptr(&v);
}
void String_Bytes(benchmark::State &state) {
  std::string s;
  for (auto _ : state) {
    s.clear();
    for (int i = 0; i < 1000; i++) s.push_back(static_cast<char>('a' + (i & 15)));
    benchmark::DoNotOptimize(s.data());
  }
}

// A large value built from 64-byte blocks; the vbuf is sized for large values as its callers do
// (initial size 4096, so chunks of 2048).
void Vbuf_LargeValue(benchmark::State &state) {
  const std::string block(64, 'x');
  const int blocks = static_cast<int>(state.range(0)) / 64;
  for (auto _ : state) {
    vbuf_t v;
    vbuf_init3(&v, 4096, 0);
    for (int i = 0; i < blocks; i++) vbuf_append2(&v, block.data(), 64);
    benchmark::DoNotOptimize(v.ptr);
    vbuf_freeptr(&v);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
void String_LargeValue(benchmark::State &state) {
  const std::string block(64, 'x');
  const int blocks = static_cast<int>(state.range(0)) / 64;
  for (auto _ : state) {
    std::string s;
    for (int i = 0; i < blocks; i++) s.append(block.data(), 64);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The fresh line of about 400 bytes, vbuf and std::string alternating in batches inside one
// benchmark, so that both see the same machine load; "ratio" is vbuf time over string time.
void Ratio_FreshLine(benchmark::State &state) {
  using clock = std::chrono::steady_clock;
  constexpr int kBatch = 256;
  const int rounds = static_cast<int>(state.range(0));
  clock::duration vbuf_time{}, string_time{};
  int64_t lines = 0;
  for (auto _ : state) {
    auto t0 = clock::now();
    for (int i = 0; i < kBatch; i++) {
      vbuf_t v;
      vbuf_init0(&v);
      build_line_vbuf(&v, rounds);
      benchmark::DoNotOptimize(v.ptr);
      vbuf_freeptr(&v);
    }
    auto t1 = clock::now();
    for (int i = 0; i < kBatch; i++) {
      std::string s;
      build_line_string(&s, rounds);
      benchmark::DoNotOptimize(s.data());
    }
    auto t2 = clock::now();
    vbuf_time += t1 - t0;
    string_time += t2 - t1;
    lines += kBatch;
  }
  double v = std::chrono::duration<double, std::nano>(vbuf_time).count() / lines;
  double s = std::chrono::duration<double, std::nano>(string_time).count() / lines;
  state.counters["vbuf_ns"] = v;
  state.counters["string_ns"] = s;
  state.counters["ratio"] = s > 0 ? v / s : 0;
}

BENCHMARK(Vbuf_FreshLine)->Arg(1)->Arg(4);
BENCHMARK(String_FreshLine)->Arg(1)->Arg(4);
BENCHMARK(Vbuf_FreshLineSized)->Arg(4);
BENCHMARK(Vbuf_ReusedLine);
BENCHMARK(String_ReusedLine);
BENCHMARK(Vbuf_Bytes);
BENCHMARK(String_Bytes);
BENCHMARK(Vbuf_LargeValue)->Arg(4096)->Arg(65536);
BENCHMARK(String_LargeValue)->Arg(4096)->Arg(65536);
BENCHMARK(Ratio_FreshLine)->Arg(1)->Arg(4);

}  // namespace
