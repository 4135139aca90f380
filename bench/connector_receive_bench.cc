// A typical received message through the whole road (connector_createqe, filled like a driver
// fills it, connector_handle_received with throttling, DLR decision, flood control, statistics,
// routing by the connector's ROUTE and the queue hand-off), then taken off the outgoing queue and
// freed, beside building and freeing the same QE alone (connector_createqe, the same options,
// qe_free). PERSISTFILES is off, so the hand-off stores nothing; IDWINDOW is 100000, so handing
// out ids rarely writes the id state (with the default of 1 every id is a synced write, which
// both sides would pay alike); the logger runs at its default level, as in the daemon.
//
// BM_Interleaved times a batch of each side in turn and reports both (ns per message) and their
// ratio, so that a machine whose load changes during the run still compares like with like.
// Goal: at least 300,000 messages per second on one core, within 4x of the QE alone.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_product.h"
#include "base/list.h"
#include "base/log.h"
#include "base/text/util.h"
#include "config/dynconf3.h"
#include "connector/connector.h"
#include "connector/config/creation.h"
#include "connector/core/core.h"
#include "connector/receive/receive.h"
#include "connector/receive/route.h"
#include "message/backend.h"
#include "message/ozm.h"
#include "message/store/qe-db.h"
#include "message/option/qeops.h"
#include "message/store/seqno.h"

namespace {

constexpr int kBatch = 1000;

const char *const kConfig =
    "PERSISTFILES=0\n"
    "IDWINDOW=100000\n"
    "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n>\n"
    "CONNECTOR in <\nPROTOCOL=OZM\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:17300\n"
    "ROUTE=out\n>\n";

// Connectors from a small server.cfg in a temporary product directory, for one benchmark.
class Road {
 public:
  Road() : product_("/tmp/kivbenchrecvXXXXXX", kConfig, false) {
    out_ = connector_find(slice_from_str("out"));
    cc_ = connector_createchild(connector_find(slice_from_str("in")));
    if (out_ == nullptr || cc_ == nullptr) abort();
  }
  ~Road() { Drain(); }

  QE *Typical() { return bench_typical_message(cc_); }
  // One batch through the road, each message taken off the queue and freed; false on a refusal.
  bool ReceiveBatch() {
    qeid_t id;
    for (int i = 0; i < kBatch; i++) {
      if (connector_handle_received(cc_, Typical(), &id, nullptr) != 0) return false;
      QE *qe = static_cast<QE *>(list_extractfirst(out_->queue));
      if (qe == nullptr) return false;
      qe_free(qe);
    }
    return true;
  }
  // One batch of the same QE built and freed.
  bool AloneBatch() {
    for (int i = 0; i < kBatch; i++) {
      QE *qe = Typical();
      benchmark::DoNotOptimize(qe);
      qe_free(qe);
    }
    return true;
  }
  void Drain() {
    while (QE *qe = static_cast<QE *>(list_extractfirst(out_->queue))) qe_free(qe);
  }

 private:
  BenchProduct product_;
  connector_t *out_ = nullptr;
  connectorchild_t *cc_ = nullptr;
};

void BM_ReceiveRoad(benchmark::State &state) {
  Road road;
  long n = 0;
  for (auto _ : state) {
    if (!road.ReceiveBatch()) state.SkipWithError("message refused");
    n += kBatch;
  }
  state.SetItemsProcessed(n);
}

void BM_QeAlone(benchmark::State &state) {
  Road road;
  long n = 0;
  for (auto _ : state) {
    road.AloneBatch();
    n += kBatch;
  }
  state.SetItemsProcessed(n);
}

void BM_Interleaved(benchmark::State &state) {
  using Clock = std::chrono::steady_clock;
  Road road;
  double ours = 0, alone = 0;
  long batches = 0;
  for (auto _ : state) {
    for (int side = 0; side < 2; side++) {
      bool ours_now = (side == 0) == (batches % 2 == 0);
      auto start = Clock::now();
      bool ok = ours_now ? road.ReceiveBatch() : road.AloneBatch();
      double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
      if (!ok) state.SkipWithError("message refused");
      (ours_now ? ours : alone) += ns;
    }
    batches++;
  }
  if (batches == 0) return;
  state.counters["road_ns_per_msg"] = ours / (batches * kBatch);
  state.counters["qe_alone_ns_per_msg"] = alone / (batches * kBatch);
  state.counters["road_msgs_per_s"] = ours > 0 ? 1e9 * batches * kBatch / ours : 0;
  state.counters["ratio"] = alone > 0 ? ours / alone : 0;
}

}  // namespace

BENCHMARK(BM_ReceiveRoad);
BENCHMARK(BM_QeAlone);
BENCHMARK(BM_Interleaved);
