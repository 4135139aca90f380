// vbuf_t appends beside std::string appends of the same bytes, measured in the same run.
// Each case runs as a pair, Vbuf/<case> and String/<case>; compare their times per iteration.
#include <benchmark/benchmark.h>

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
// Growth is linear in 32-byte chunks for a default vbuf, so long fresh values pay more
// reallocations than std::string's doubling; FreshLineSized is the form callers use for those.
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

BENCHMARK(Vbuf_FreshLine)->Arg(1)->Arg(4);
BENCHMARK(String_FreshLine)->Arg(1)->Arg(4);
BENCHMARK(Vbuf_FreshLineSized)->Arg(4);
BENCHMARK(Vbuf_ReusedLine);
BENCHMARK(String_ReusedLine);
BENCHMARK(Vbuf_Bytes);
BENCHMARK(String_Bytes);
BENCHMARK(Vbuf_LargeValue)->Arg(4096)->Arg(65536);
BENCHMARK(String_LargeValue)->Arg(4096)->Arg(65536);

}  // namespace
