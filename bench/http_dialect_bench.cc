// The request builders of two client dialects beside the least any builder does, in the same run:
// a typical message (a 49-character text, two addresses, a report request) on an outgoing HTTP
// connector. Dialect/OzmForm builds its OZM form query string (the message unpacked, the
// parameters URL-encoded), Dialect/Json its JSON body; Dialect/CopyOzmForm and Dialect/CopyJson
// are a memcpy of the very bytes each built. The table after the runs shows each builder beside its
// copy with their ratio. Bounded: each runs for about half a second.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "bench/bench_product.h"
#include "bench/fastest_reporter.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "message/queuetype.h"
#include "web/http.h"
#include "web/httpclient.h"

namespace {

const char kConfig[] =
    "CONNECTOR form <\nPROTOCOL=HTTP\nTYPE=OUTGOING\nINSTANCES=1\n"
    "ADDRESS=http://127.0.0.1:18099/mo\n>\n"
    "CONNECTOR json <\nPROTOCOL=HTTP-JSON\nTYPE=OUTGOING\nINSTANCES=1\n"
    "ADDRESS=http://127.0.0.1:18099/mo\nXAUTH=1\n>\n";

// What the runs' names carry after the registered name (their minimum time).
constexpr double kMinTime = 0.5;
const char kRunSuffix[] = "/min_time:0.500";

// The built request of the typical message on the named connector, kept for the copy runs.
std::string g_built[2];

void Build(benchmark::State &state, const char *name, int slot) {
  connector_t *c = connector_find(slice_from_str(name));
  if (c == nullptr) {
    state.SkipWithError("no connector");
    return;
  }
  connectorthread_t *ct = connectorthread_create(connector_getdummychild(c), CT_FLAG_WRITER);
  QE *qe = bench_typical_message(ct->cc);
  http_request_t req;
  http_request_init(&req);
  size_t bytes = 0;
  for (auto _ : state) {
    http_request_clear(&req);
    http_request_set_url(&req, nullptr, c);
    req.nmethod = HTTP_METHOD_GET;
    if (http_gendata(&req, ct, qe, nullptr, nullptr, nullptr) != 0) {
      state.SkipWithError("the builder failed");
      break;
    }
    bytes = vbuf_length(&req.url) + vbuf_length(&req.data);
    benchmark::DoNotOptimize(req.url.ptr);
  }
  g_built[slot] = std::string(vbuf_notnull(&req.url)) + vbuf_notnull(&req.data);
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes"] = static_cast<double>(bytes);
  http_request_destroy(&req);
  qe_free0(qe);
  connectorthread_free(ct);
}

void Copy(benchmark::State &state, int slot) {
  const std::string &from = g_built[slot];
  if (from.empty()) {
    state.SkipWithError("the builder did not run");
    return;
  }
  std::vector<char> to(from.size() + 1);
  for (auto _ : state) {
    memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void OzmForm(benchmark::State &state) { Build(state, "form", 0); }
void Json(benchmark::State &state) { Build(state, "json", 1); }
void CopyOzmForm(benchmark::State &state) { Copy(state, 0); }
void CopyJson(benchmark::State &state) { Copy(state, 1); }

class SideBySide : public FastestReporter {
 protected:
  void PrintTable() override {
    printf("\n%-14s %8s %12s %12s %14s %9s\n", "builder", "bytes", "ns", "memcpy ns",
           "per second", "ratio");
    const char *const rows[][2] = {{"Dialect/OzmForm", "Dialect/CopyOzmForm"},
                                   {"Dialect/Json", "Dialect/CopyJson"}};
    for (int i = 0; i < 2; i++) {
      const double *ns = Fastest(std::string(rows[i][0]) + kRunSuffix);
      const double *copy = Fastest(std::string(rows[i][1]) + kRunSuffix);
      if (ns == nullptr || copy == nullptr) continue;
      printf("%-14s %8zu %12.1f %12.1f %14.0f %9.1f\n", rows[i][0] + 8, g_built[i].size(), *ns,
             *copy, 1e9 / *ns, *ns / *copy);
    }
  }
};

}  // namespace

int main(int argc, char **argv) {
  BenchProduct product("/tmp/kiv-dialect-bench.XXXXXX", kConfig, true);
  (void)product;  // the connectors live as long as it does
  benchmark::RegisterBenchmark("Dialect/OzmForm", OzmForm)->MinTime(kMinTime);
  benchmark::RegisterBenchmark("Dialect/Json", Json)->MinTime(kMinTime);
  benchmark::RegisterBenchmark("Dialect/CopyOzmForm", CopyOzmForm)->MinTime(kMinTime);
  benchmark::RegisterBenchmark("Dialect/CopyJson", CopyJson)->MinTime(kMinTime);
  return bench_run_with<SideBySide>(argc, argv);
}
