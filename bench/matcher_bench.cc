// The matcher's cost beside a raw pcre2_match of the same compiled pattern and subject, in the same
// run. <case>/Raw is what a caller of PCRE2 needs at least: pcre2_match (match data made once,
// anchored) and a read of the offset pairs of every group. <case>/Matcher is matcher_match2, which
// also resets the result buffers of the last match and copies the groups out.
// The goal is Matcher at most 1.2 times Raw; the table after the runs shows both side by side.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "base/matcher.h"
#include "bench/fastest_reporter.h"

namespace {

struct MatchCase {
  const char *name;
  int pattern;
  const char *subject;
};

// A routing line, a key=value pair, a user list line and a host:port value.
const MatchCase kCases[] = {
    {"RouteList", REGEXP_MATCHER_ROUTE_LIST, "@0049171 smpp-out-1 PRIORITY=2 VP=1440"},
    {"KeyEqValue", REGEXP_MATCHER_KEY_EQ_VALUE, "  LOGLEVEL = DEBUG  "},
    {"UserList", REGEXP_MATCHER_USERLIST, "alice s3cret 100 ROUTE=smpp-out-1"},
    {"HostPort", REGEXP_MATCHER_HOST_PORT, "[2001:db8::1]:2775"},
};

// The compiled pattern of a built-in pattern, copied from a matcher so that both sides match the
// same code.
pcre2_code *compile_like(int pattern) {
  regexp_matcher_t m;
  if (matcher_init(&m, pattern) != 0) return nullptr;
  pcre2_code *copy = pcre2_code_copy(m.regexp);
  matcher_destroy(&m);
  return copy;
}

void Raw(benchmark::State &state, const MatchCase *c) {
  pcre2_code *code = compile_like(c->pattern);
  pcre2_match_data *md = pcre2_match_data_create(30, nullptr);
  const PCRE2_SIZE *ovector = pcre2_get_ovector_pointer(md);
  size_t len = strlen(c->subject);
  for (auto _ : state) {
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(c->subject), len, 0, PCRE2_ANCHORED,
                         md, nullptr);
    size_t taken = 0;  // the groups a caller would look at
    for (int i = 0; i < rc; i++)
      if (ovector[2 * i] != PCRE2_UNSET) taken += ovector[2 * i + 1] - ovector[2 * i];
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(taken);
  }
  matcher_free_match_data_ptr(&md);
  matcher_pcre2_code_free_ptr(&code);
}

void Matcher(benchmark::State &state, const MatchCase *c) {
  regexp_matcher_t m;
  matcher_init(&m, c->pattern);
  int len = static_cast<int>(strlen(c->subject));
  for (auto _ : state) benchmark::DoNotOptimize(matcher_match2(&m, c->subject, len));
  matcher_destroy(&m);
}

// A table of Raw and Matcher per case with their ratio, after the console output.
class SideBySide : public FastestReporter {
 protected:
  void PrintTable() override {
    printf("\n%-12s %12s %12s %7s\n", "case", "raw ns", "matcher ns", "ratio");
    for (const MatchCase &c : kCases) {
      const double *raw = Fastest(std::string(c.name) + "/Raw");
      const double *matcher = Fastest(std::string(c.name) + "/Matcher");
      if (raw == nullptr || matcher == nullptr) continue;
      printf("%-12s %12.1f %12.1f %7.3f\n", c.name, *raw, *matcher, *matcher / *raw);
    }
  }
};

}  // namespace

int main(int argc, char **argv) {
  for (const MatchCase &c : kCases) {
    benchmark::RegisterBenchmark((std::string(c.name) + "/Raw").c_str(), Raw, &c);
    benchmark::RegisterBenchmark((std::string(c.name) + "/Matcher").c_str(), Matcher, &c);
  }
  return bench_run_with<SideBySide>(argc, argv);
}
