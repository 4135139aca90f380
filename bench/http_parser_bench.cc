// The HTTP request parser beside the least any parser does, in the same run: a 300-byte /bin/send
// request held in memory. Request/Parse splits it as the server does (request line, six header
// fields, the header checks, then the form parameters of its body into a postdata record);
// Request/Scan is memmem for the CRLFCRLF that ends its header block over the same bytes.
// The goals are at least 1,000,000 parsed requests a second on one core and Parse at most 10 times
// Scan; the table after the runs shows both side by side, with Request/Head (the same without the
// form parameters) beside them.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "bench/fastest_reporter.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "message/ozm.h"
#include "web/http.h"
#include "web/postdata.h"
#include "web/rfc822.h"

namespace {

const std::string kBody =
    "USERNAME=bench&PASSWORD=s3cret&DESTADDR=46700000001&SOURCEADDR=Info"
    "&MESSAGE=hello+from+the+parser+bench";

const std::string kRequest =
    "POST /bin/send HTTP/1.1\r\n"
    "Host: gateway.example.com:8080\r\n"
    "User-Agent: curl/7.88.1\r\n"
    "Accept: */*\r\n"
    "Content-Type: application/x-www-form-urlencoded\r\n"
    "Content-Length: " + std::to_string(kBody.size()) + "\r\n"
    "Connection: keep-alive\r\n"
    "\r\n" + kBody;

// The next line of [*at, end) without its CRLF; *at moves past it.
slice_t next_line(const char **at, const char *end) {
  const char *p = *at;
  const char *lf = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
  const char *stop = lf != nullptr ? lf : end;
  *at = lf != nullptr ? lf + 1 : end;
  if (stop > p && stop[-1] == '\r') --stop;
  return slice_t{static_cast<uint32_t>(stop - p), p};
}

// with_parameters 0: up to the header checks only (Request/Head), to tell the message layer's
// share from the parameters'.
void ParseRequest(benchmark::State &state, int with_parameters) {
  static const bool options_ready = (ozm_init_options(), true);
  (void)options_ready;
  connector_t *c = connector_create("bench");
  c->protocol = PROTOCOL_HTTP;
  connectorchild_t *cc = connectorchild_create(c, 0);
  http_request_t req;
  http_request_init(&req);
  const char *const begin = kRequest.data();
  const char *const end = begin + kRequest.size();
  int ok = 0;
  for (auto _ : state) {
    http_request_clear(&req);
    const char *at = begin;
    if (http_parse_requestline(cc, &req, next_line(&at, end)) != 0) break;
    for (;;) {
      slice_t line = next_line(&at, end);
      if (line.len == 0) break;
      rfc822_addline(req.headers, line);
    }
    if (http_check_headers(&req) != 0) break;
    if (!with_parameters) {
      ok += req.contentlength;
      continue;
    }
    postdata_t pd;
    postdata_init(&pd);
    postdata_parse(slice_t{static_cast<uint32_t>(req.contentlength), at}, postdata_add, &pd);
    ok += pbuf_size(pd.dests);
    postdata_destroy(&pd);
  }
  benchmark::DoNotOptimize(ok);
  state.SetItemsProcessed(state.iterations());
  state.counters["fields"] = pbuf_size(req.headers);
  http_request_destroy(&req);
  connectorchild_destroy(cc);
  connector_free(c);
}

void Parse(benchmark::State &state) { ParseRequest(state, 1); }
void Head(benchmark::State &state) { ParseRequest(state, 0); }

void Scan(benchmark::State &state) {
  const char *const begin = kRequest.data();
  for (auto _ : state) {
    benchmark::DoNotOptimize(begin);
    const void *found = memmem(begin, kRequest.size(), "\r\n\r\n", 4);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations());
}

// Parse and Head beside Scan with their ratio, after the console output.
class SideBySide : public FastestReporter {
 protected:
  void PrintTable() override {
    const double *scan = Fastest("Request/Scan");
    if (scan == nullptr) return;
    printf("\n%zu-byte request %12s %12s %14s %7s\n", kRequest.size(), "ns", "scan ns",
           "per second", "ratio");
    for (const char *name : {"Request/Parse", "Request/Head"}) {
      const double *ns = Fastest(name);
      if (ns == nullptr) continue;
      printf("%-17s %12.1f %12.1f %14.0f %7.2f\n", name, *ns, *scan, 1e9 / *ns, *ns / *scan);
    }
  }
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::RegisterBenchmark("Request/Parse", Parse);
  benchmark::RegisterBenchmark("Request/Head", Head);
  benchmark::RegisterBenchmark("Request/Scan", Scan);
  return bench_run_with<SideBySide>(argc, argv);
}
