// The LB choice of a connector group (three usable members of weights 3, 2 and 1, built from a
// configuration text, each a real connector with one idle instance) beside the cheapest possible
// round robin: a mutex-guarded index modulo the member count.
//
// BM_Interleaved times a batch of each side in turn within every iteration and reports both (ns
// per choice) and their ratio, so that a change of the machine's load during the run still
// compares like with like. The logger is not running there: the choice itself is measured. The
// group log line every choice writes is shown on its own by BM_GroupChoiceWithLog (logger
// running, lines buffered as in the daemon).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/log.h"
#include "base/mutex.h"
#include "config/dynconf3.h"
#include "connector/connector.h"
#include "connector/connectorgroup.h"
#include "connector/core/core.h"

namespace {

constexpr int kBatch = 4096;  // choices per side and iteration

// A product directory with one LB group over three connectors, the connectors and the group.
class Setup {
 public:
  Setup() {
    char tmpl[] = "/tmp/kivgroupbench.XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("KIVDIR", dir_.c_str(), 1);
    setenv("KIVLOGDIR", dir_.c_str(), 1);
    std::ofstream(dir_ + "/server.cfg")
        << "CONNECTORGROUP lb <\nTYPE=LB\nCONNECTOR=a:3\nCONNECTOR=b:2\nCONNECTOR=c:1\n>\n";
    dynconf3_init();
    connectors_init();
    connectorgroups_init();
    for (const char *name : {"a", "b", "c"}) {
      connector_t *c = connector_create(name);
      c->type = 2;
      connector_add(c);
      connector_createchild(c);
    }
    dynconf3_t *conf = dynconf3_new();
    if (conf != nullptr && connectorgroup_create_all(conf, 0) == 0)
      group_ = find_group(slice_from_str("lb"));
    dynconf3_discard(conf);
  }
  ~Setup() {
    connectorgroups_cleanup();
    connectors_free();
    dynconf3_destroy();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  connectorgroup_t *group() const { return group_; }

 private:
  std::string dir_;
  connectorgroup_t *group_ = nullptr;
};

// The baseline: round robin over the same members under one mutex.
struct Modulo {
  mutex_t lock = MUTEX_INITIALIZER;
  int next = 0;
  connector_t *members[3] = {};

  explicit Modulo(const connectorgroup_t *g) {
    for (int i = 0; i < 3 && i < pbuf_size(&g->items); i++)
      members[i] = static_cast<const connectoritem_t *>(pbuf_getat(&g->items, i))->connector;
  }
  connector_t *choose() {
    mutex_lock(&lock);
    next = (next + 1) % 3;
    connector_t *c = members[next];
    mutex_unlock(&lock);
    return c;
  }
};

bool GroupBatch(connectorgroup_t *g) {
  int err = 0;
  bool ok = true;
  for (int i = 0; i < kBatch; i++) {
    connector_t *c = connectorgroup_get_next_target(g, nullptr, &err);
    benchmark::DoNotOptimize(c);
    ok &= c != nullptr;
  }
  return ok;
}

void ModuloBatch(Modulo *m) {
  for (int i = 0; i < kBatch; i++) benchmark::DoNotOptimize(m->choose());
}

void BM_Interleaved(benchmark::State &state) {
  using Clock = std::chrono::steady_clock;
  Setup setup;
  if (setup.group() == nullptr) {
    state.SkipWithError("the group was not built");
    return;
  }
  Modulo modulo(setup.group());
  double ours = 0, plain = 0;
  long batches = 0;
  for (auto _ : state) {
    for (int side = 0; side < 2; side++) {
      bool ours_now = (side == 0) == (batches % 2 == 0);
      auto start = Clock::now();
      bool ok = true;
      if (ours_now)
        ok = GroupBatch(setup.group());
      else
        ModuloBatch(&modulo);
      double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
      if (!ok) state.SkipWithError("a choice found no member");
      (ours_now ? ours : plain) += ns;
    }
    batches++;
  }
  if (batches == 0) return;
  state.counters["group_ns_per_choice"] = ours / (batches * kBatch);
  state.counters["modulo_ns_per_choice"] = plain / (batches * kBatch);
  state.counters["ratio"] = plain > 0 ? ours / plain : 0;
}

// The same choice with the logger running: each choice also writes its group log line.
void BM_GroupChoiceWithLog(benchmark::State &state) {
  Setup setup;
  if (setup.group() == nullptr) {
    state.SkipWithError("the group was not built");
    return;
  }
  logserver_alloc();
  for (auto _ : state)
    if (!GroupBatch(setup.group())) state.SkipWithError("a choice found no member");
  state.SetItemsProcessed(state.iterations() * kBatch);
  logserver_free();
}

}  // namespace

BENCHMARK(BM_Interleaved);
BENCHMARK(BM_GroupChoiceWithLog);
