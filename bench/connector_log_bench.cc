// The connector event log: connector_log_qe of a SEND event of a message with 12 printed options
// to the file "connector.<name>", beside plain buffered fwrite of the very same line in the same
// run. Both alternate in batches (as in log_bench.cc), so they see the same machine load; "ratio"
// is the event log's time over fwrite's. With eight threads the lines go to one connector's file
// (eight sessions of a connector) or each to its own connector's (eight connectors).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>

#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/log/log.h"
#include "connector/log/logdata.h"
#include "message/ozm.h"
#include "message/queuetype.h"
#include "bench/bench_logdir.h"

namespace {

std::string g_dir;
FILE *g_raw = nullptr;
connector_t *g_connector = nullptr;
connectorchild_t *g_cc = nullptr;
QE *g_qe = nullptr;
std::string g_line;  // the line the event log writes, for the baseline
constexpr int kOwn = 8;  // connectors of their own, one per thread of BM_ConnectorLogQeOwn
connector_t *g_own[kOwn] = {};
connectorchild_t *g_own_cc[kOwn] = {};
QE *g_own_qe[kOwn] = {};  // a message per thread, so threads share no message lock
std::once_flag g_once;

void Cleanup() {
  qe_free0(g_qe);
  for (int i = 0; i < kOwn; i++) {
    qe_free0(g_own_qe[i]);
    connectorchild_destroy(g_own_cc[i]);
    connector_free(g_own[i]);
  }
  connectorchild_destroy(g_cc);
  connector_free(g_connector);
  logserver_free();
  if (g_raw) fclose(g_raw);
  std::filesystem::remove_all(g_dir);
}

// A submitted message as the event log sees it at a SEND: the three options every message has
// (MSGTYPE, STATUS, QPRIORITY) and nine of a typical submission.
QE *TypicalMessage() {
  QE *qe = qe_create();
  qe_option_add(qe, OZM_KEY_SOURCEADDR, "4670123456");
  qe_option_addint(qe, OZM_KEY_SOURCEADDRTON, 1);
  qe_option_add(qe, OZM_KEY_DESTADDR, "4670765432");
  qe_option_addint(qe, OZM_KEY_DESTADDRTON, 1);
  qe_option_add(qe, OZM_KEY_MESSAGE, "Your code is 123456. It expires in 10 minutes.");
  qe_option_addint(qe, OZM_KEY_DLR, 1);
  qe_option_add(qe, OZM_KEY_USERNAME, "webshop");
  qe_option_add(qe, OZM_KEY_ROUTE, "smsc-primary");
  qe_option_add(qe, OZM_KEY_SMSCID, "0A1B2C3D4E");
  return qe;
}

void SetUpOnce() {
  std::call_once(g_once, [] {
    g_dir = bench_logdir_start("kivcloglbench");
    ozm_init_options();
    g_connector = connector_create("smsc-primary");
    g_connector->loglevel = XLOG_INFO;
    g_connector->logmessage = 160;
    g_connector->rotate_params->size = kBenchRotateSize;
    g_connector->rotate_params->count = 1;
    g_cc = connectorchild_create(g_connector, 3);
    for (int i = 0; i < kOwn; i++) {
      g_own[i] = connector_create(("smsc-" + std::to_string(i)).c_str());
      g_own[i]->loglevel = XLOG_INFO;
      g_own[i]->logmessage = 160;
      g_own[i]->rotate_params->size = kBenchRotateSize;
      g_own[i]->rotate_params->count = 1;
      g_own_cc[i] = connectorchild_create(g_own[i], 3);
      g_own_qe[i] = TypicalMessage();
    }
    g_qe = TypicalMessage();
    vbuf_t line;
    vbuf_init0(&line);
    logdata_t *ld = logdata_create1(1, 0);
    ld->qe = g_qe;
    logdata_printon(g_cc, CONNECTOR_EVENT_SEND, ld, &line, nullptr);
    logdata_free(ld);
    g_line.assign(vbuf_notnull(&line), vbuf_length(&line));
    vbuf_freeptr(&line);
    g_raw = fopen((g_dir + "/raw").c_str(), "w");
    atexit(Cleanup);
  });
}

void RestartRawAtRotationSize() {
  if (ftello(g_raw) > kBenchRotateSize) {
    fflush(g_raw);
    if (ftruncate(fileno(g_raw), 0) != 0) abort();
    rewind(g_raw);
  }
}

void LogOne() { connector_log_qe(g_cc, CONNECTOR_EVENT_SEND, g_qe, logdata_create1(1, 0)); }

void BM_ConnectorLogQe(benchmark::State &state) {
  SetUpOnce();
  QE *qe = state.threads() == 1 ? g_qe : g_own_qe[state.thread_index() % kOwn];
  for (auto _ : state) connector_log_qe(g_cc, CONNECTOR_EVENT_SEND, qe, logdata_create1(1, 0));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * (int64_t)g_line.size());
}

// Each thread logs about an instance of its own connector, to that connector's file.
void BM_ConnectorLogQeOwn(benchmark::State &state) {
  SetUpOnce();
  connectorchild_t *cc = g_own_cc[state.thread_index() % kOwn];
  QE *qe = g_own_qe[state.thread_index() % kOwn];
  for (auto _ : state) connector_log_qe(cc, CONNECTOR_EVENT_SEND, qe, logdata_create1(1, 0));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * (int64_t)g_line.size());
}

// The line alone (record, time stamp, detail list and options), without the logger's write: the
// part of BM_ConnectorLogQe that is the event log's own.
void BM_LineOnly(benchmark::State &state) {
  SetUpOnce();
  char buf[2048];
  for (auto _ : state) {
    vbuf_t line;
    vbuf_initbuf(&line, buf, sizeof buf);
    logdata_t *ld = logdata_create1(1, 0);
    ld->qe = g_qe;
    logdata_printon(g_cc, CONNECTOR_EVENT_SEND, ld, &line, nullptr);
    benchmark::DoNotOptimize(line.len);
    logdata_free(ld);
    vbuf_freeptr(&line);
  }
  state.SetItemsProcessed(state.iterations());
}

// The logger's write of the prepared line alone: the part of BM_ConnectorLogQe that is not the
// event log's own.
void BM_WriteOnly(benchmark::State &state) {
  SetUpOnce();
  for (auto _ : state)
    xlogconnector(XLOG_FAC_CONNECTOR, g_connector->name, g_connector->rotate_params,
                  g_line.c_str(), 0);
  state.SetItemsProcessed(state.iterations());
}

void BM_RawFwrite(benchmark::State &state) {
  SetUpOnce();
  int64_t n = 0;
  for (auto _ : state) {
    fwrite(g_line.data(), 1, g_line.size(), g_raw);
    if ((++n & 0xFFFF) == 0) RestartRawAtRotationSize();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * (int64_t)g_line.size());
}

void BM_Ratio(benchmark::State &state) {
  using clock = std::chrono::steady_clock;
  constexpr int kBatch = 512;
  SetUpOnce();
  clock::duration log_time{}, raw_time{};
  int64_t lines = 0;
  for (auto _ : state) {
    auto t0 = clock::now();
    for (int k = 0; k < kBatch; k++) LogOne();
    auto t1 = clock::now();
    for (int k = 0; k < kBatch; k++) fwrite(g_line.data(), 1, g_line.size(), g_raw);
    auto t2 = clock::now();
    RestartRawAtRotationSize();
    log_time += t1 - t0;
    raw_time += t2 - t1;
    lines += kBatch;
  }
  double lg = std::chrono::duration<double, std::nano>(log_time).count() / (double)lines;
  double raw = std::chrono::duration<double, std::nano>(raw_time).count() / (double)lines;
  state.counters["connector_log_qe_ns"] = lg;
  state.counters["fwrite_ns"] = raw;
  state.counters["ratio"] = raw > 0 ? lg / raw : 0;
  state.counters["line_bytes"] = (double)g_line.size();
}

BENCHMARK(BM_ConnectorLogQe)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ConnectorLogQeOwn)->Threads(8)->UseRealTime();
BENCHMARK(BM_LineOnly);
BENCHMARK(BM_WriteOnly)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_RawFwrite);
BENCHMARK(BM_Ratio)->UseRealTime();

}  // namespace
