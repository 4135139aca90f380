// Parsing the Cookie field of a request into a jar: a few pairs as clients send them, and a field
// of 16 and 64 KiB (the header cap) filled with distinct short pairs, whose cost must stay linear
// in its length (each pair is looked up in the jar before it is added): 64 KiB about four times
// 16 KiB.
#include <benchmark/benchmark.h>

#include <string>

#include "base/vbuftype.h"
#include "web/cookie.h"

namespace {

std::string many_pairs(size_t bytes) {
  std::string s;
  for (int i = 0; s.size() < bytes; ++i) {
    s += 'c';
    s += std::to_string(i);
    s += "=1; ";
  }
  return s;
}

void Parse(benchmark::State &state, std::string text) {
  for (auto _ : state) {
    cookiejar_t *jar = cookiejar_create();
    cookieparse(jar, slice_t{static_cast<uint32_t>(text.size()), text.data()},
                slice_from_str("gw.example.com"), slice_from_str("/bin/send"));
    benchmark::DoNotOptimize(jar->cookies);
    cookiejar_free(jar);
  }
}

BENCHMARK_CAPTURE(Parse, ThreePairs, std::string("sid=abc123; lang=en; $Path=\"/\"; theme=dark"));
BENCHMARK_CAPTURE(Parse, Field64KiB, many_pairs(64 * 1024))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Parse, Field16KiB, many_pairs(16 * 1024))->Unit(benchmark::kMillisecond);

}  // namespace
