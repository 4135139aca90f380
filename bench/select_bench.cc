// Cost of an instance's selection of its next entry (connector_getidleqe) with 10, 1,000 and
// 1,000,000 entries queued that the instance cannot send now: half held an hour ahead, half pinned
// to another instance (ready, and ahead of the instance's own entry in queue order). Each round
// puts one sendable entry and times only the selection that takes it. Side by side, in the same
// run, the same selection over a plain ordered list of the same entries, which walks the queue in
// order (the selection before the index). Prints ns per selection for each size and the ratio
// 1,000,000 / 10. Goal: at most 2 for the indexed lists.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <time.h>

#include <vector>

#include "bench/bench_product.h"
#include "base/list.h"
#include "connector/queue/queue.h"
#include "connector/queue/index.h"
#include "connector/queue/select.h"

namespace {

constexpr int kSizes[] = {10, 1000, 1000000};
constexpr int kRounds = 20000;
constexpr int kWarmRounds = 3;  // the plain walk at 1,000,000 takes a fifth of a second each
constexpr double kBudgetNs = 1.5e9;  // per size and side: the plain walk at 1,000,000 is slow

double now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e9 + ts.tv_nsec;
}

struct timeval wall() {
  multitime_t now;
  connector_selection_now(&now);
  return now.wall;
}

int64_t g_id = 0;

QE *entry(const struct timeval &hold, int instance) {
  QE *qe = qe_create_at_timeval(&hold);
  qe->id_private = ++g_id;
  qe->instance = instance;
  return qe;
}

void drain(list_t *list) {
  while (QE *qe = static_cast<QE *>(list_extractfirst(list))) qe_free(qe);
}

// ns per selection by cc over list holding `backlog` entries it cannot send.
double measure(connectorchild_t *cc, list_t *list, int backlog) {
  const struct timeval start = wall();
  const struct timeval ahead = {start.tv_sec + 3600, start.tv_usec};
  for (int i = 0; i < backlog; i++) list_insert(list, i % 2 ? entry(ahead, -1) : entry(start, 1));
  double spent = 0;
  int rounds = 0;
  for (int warm = 0; warm < kWarmRounds; warm++) {  // untimed: caches and allocator settle
    const struct timeval t = wall();
    list_insert(list, entry(t, -1));
    qe_free(connector_getidleqe(cc, list, &t, QE_MATCH_NO_SERVICE, nullptr));
  }
  while (rounds < kRounds && spent < kBudgetNs) {
    const struct timeval t = wall();
    list_insert(list, entry(t, -1));
    struct timeval next = {t.tv_sec + 1, t.tv_usec};
    const double t0 = now_ns();
    QE *qe = connector_getidleqe(cc, list, &t, QE_MATCH_NO_SERVICE, &next);
    spent += now_ns() - t0;
    if (qe == nullptr) {  // the sendable entry must be found
      fprintf(stderr, "nothing selected with %d queued\n", backlog);
      abort();
    }
    qe_free(qe);
    rounds++;
  }
  drain(list);
  return spent / rounds;
}

void BM_Selection(benchmark::State &state) {
  BenchProduct product("/tmp/kivbenchselectXXXXXX",
                       "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=2\n"
                       "ADDRESS=127.0.0.1:2775\n>\n",
                       true);
  connector_t *out = connector_find(slice_from_str("out"));
  connectorchild_t *cc = out != nullptr ? connector_createchild(out) : nullptr;
  if (cc == nullptr) {
    fprintf(stderr, "no instance\n");
    abort();
  }
  double indexed[3] = {0, 0, 0}, walked[3] = {0, 0, 0};
  for (auto _ : state) {
    list_t *ix = connector_queue_list_create();
    list_t *plain = list_create(LISTTYPE_AVL_VELBRIN, connector_queue_compare, nullptr);
    for (int i = 0; i < 3; i++) {
      indexed[i] = measure(cc, ix, kSizes[i]);
      walked[i] = measure(cc, plain, kSizes[i]);
    }
    kivlist_free(ix);
    kivlist_free(plain);
  }
  printf("\n%-12s %14s %14s\n", "queued", "indexed ns", "walk ns");
  for (int i = 0; i < 3; i++) printf("%-12d %14.0f %14.0f\n", kSizes[i], indexed[i], walked[i]);
  const double ratio = indexed[2] / indexed[0];
  const char *verdict =
      ratio <= 2 ? "goal (indexed at most 2) met" : "goal (indexed at most 2) NOT MET";
  printf("ratio 1M/10  %14.2f %14.2f   %s\n", ratio, walked[2] / walked[0], verdict);
  state.SetLabel(verdict);
  state.counters["ns_10"] = indexed[0];
  state.counters["ns_1000"] = indexed[1];
  state.counters["ns_1M"] = indexed[2];
  state.counters["ratio_1M_10"] = ratio;
  state.counters["walk_ns_10"] = walked[0];
  state.counters["walk_ns_1M"] = walked[2];
  state.counters["walk_ratio_1M_10"] = walked[2] / walked[0];
}

}  // namespace

BENCHMARK(BM_Selection)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
