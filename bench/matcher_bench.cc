// The matcher's cost beside a raw pcre2_match of the same pattern and subject, in the same run.
// Raw/<case> is pcre2_match alone (match data made once, anchored); Matcher/<case> is
// matcher_match2, which also resets the sixteen result buffers and copies the groups out.
// The goal is Matcher at most 1.2 times Raw.
#include <benchmark/benchmark.h>
#include <string.h>

#include "base/matcher.h"

namespace {

struct MatchCase {
  int pattern;
  const char *subject;
};

// A routing line, a key=value pair, a user list line and a host:port value.
const MatchCase kCases[] = {
    {REGEXP_MATCHER_ROUTE_LIST, "@0049171 smpp-out-1 PRIORITY=2 VP=1440"},
    {REGEXP_MATCHER_KEY_EQ_VALUE, "  LOGLEVEL = DEBUG  "},
    {REGEXP_MATCHER_USERLIST, "alice s3cret 100 ROUTE=smpp-out-1"},
    {REGEXP_MATCHER_HOST_PORT, "[2001:db8::1]:2775"},
};

// The pattern text of a built-in pattern, taken from a matcher so that both sides match the same.
pcre2_code *compile_like(int pattern) {
  regexp_matcher_t m;
  if (matcher_init(&m, pattern) != 0) return nullptr;
  pcre2_code *copy = pcre2_code_copy(m.regexp);
  matcher_destroy(&m);
  return copy;
}

void Raw(benchmark::State &state) {
  const MatchCase &c = kCases[state.range(0)];
  pcre2_code *code = compile_like(c.pattern);
  pcre2_match_data *md = pcre2_match_data_create(30, nullptr);
  size_t len = strlen(c.subject);
  for (auto _ : state) {
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(c.subject), len, 0, PCRE2_ANCHORED, md,
                         nullptr);
    benchmark::DoNotOptimize(rc);
  }
  matcher_free_match_data_ptr(&md);
  matcher_pcre2_code_free_ptr(&code);
}

void Matcher(benchmark::State &state) {
  const MatchCase &c = kCases[state.range(0)];
  regexp_matcher_t m;
  matcher_init(&m, c.pattern);
  int len = static_cast<int>(strlen(c.subject));
  for (auto _ : state) benchmark::DoNotOptimize(matcher_match2(&m, c.subject, len));
  matcher_destroy(&m);
}

// Argument: 0 route list, 1 key=value, 2 user list, 3 host:port.
BENCHMARK(Raw)->DenseRange(0, 3);
BENCHMARK(Matcher)->DenseRange(0, 3);

}  // namespace
