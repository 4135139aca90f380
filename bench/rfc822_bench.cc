// The header line split of the readers: the six header lines of a typical /bin/send request split
// into a list by the scanner (rfc822_addline) beside the same lines through the header pattern
// (rfc822_splitandadd), in the same run. Each iteration clears the list, so field allocation is
// counted on both sides.
#include <benchmark/benchmark.h>

#include "base/matcher.h"
#include "base/pbuf.h"
#include "base/vbuftype.h"
#include "web/rfc822.h"

namespace {

const char *const kLines[] = {
    "Host: 127.0.0.1:13013",
    "User-Agent: curl/7.88.1",
    "Accept: */*",
    "Content-Type: application/x-www-form-urlencoded",
    "Content-Length: 62",
    "Connection: keep-alive",
};

void Scanner(benchmark::State &state) {
  pbuf_t *list = pbuf_create(16, 0, rfc822_headerfield_free);
  for (auto _ : state) {
    pbuf_clear(list);
    for (const char *line : kLines) rfc822_addline(list, slice_from_str(line));
    benchmark::DoNotOptimize(pbuf_size(list));
  }
  pbuf_free(list);
  state.SetItemsProcessed(state.iterations());
}

void Pattern(benchmark::State &state) {
  pbuf_t *list = pbuf_create(16, 0, rfc822_headerfield_free);
  regexp_matcher_t matcher;
  matcher_init_regexp(&matcher, "([^:]+):\\s*(.+)");
  vbuf_t lines[6];
  for (int i = 0; i < 6; ++i) vbuf_init_slice(&lines[i], slice_from_str(kLines[i]));
  for (auto _ : state) {
    pbuf_clear(list);
    for (const vbuf_t &line : lines) rfc822_splitandadd(list, &line, &matcher);
    benchmark::DoNotOptimize(pbuf_size(list));
  }
  for (vbuf_t &line : lines) vbuf_freeptr(&line);
  matcher_destroy(&matcher);
  pbuf_free(list);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(Scanner);
BENCHMARK(Pattern);

}  // namespace
