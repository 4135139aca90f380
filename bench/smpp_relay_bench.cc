// Messages relayed per second SMPP -> kivd -> SMPP, and the latency kivd adds. The built kivd runs
// as a child process on a product directory of its own: an incoming SMPP connector `in` whose
// ROUTE is `out`, an outgoing SMPP connector `out` whose sessions bind to an in-repo SMSC sink in
// this process, the LevelDB message store with PERSISTFILES on (every submit answered only after
// its synced save) and IDWINDOW raised so that message ids are reserved in blocks. In-repo
// windowed ESMEs (smpp_load.h) submit to `in`; messages are counted where they arrive, at the sink.
//
// Beside it in the same run the same ESMEs submit straight to the sink: the baseline of what the
// load program and the sink manage without the gateway between them; and the synced writes per
// second one writer gets from the disk under the store (raw_sync/s), since every message costs
// kivd a share of a synced commit when it is accepted. Phases, each with a ledger that follows
// every message by an index in its text:
//   1. direct, windowed: direct/s counted at the sink after a warm-up (and, should a session
//      run out of ledger indices first, only until then);
//   2. through kivd, windowed: relay/s at the sink, accepted/s at the ESMEs, then a drain in which
//      every accepted message must reach the sink (refused submits and duplicates are reported;
//      a message kivd accepted and never delivered, or one whose text no longer names a message
//      sent, fails the run);
//   3. and 4. paced at half of relay/s, through kivd and direct: p50 and p99 from the ESME's write
//      to the sink's read; p99_added_us = p99 through kivd minus p99 direct.
// The last case turns PERSISTFILES off: the same road without the synced saves, which shows what
// the road costs apart from the disk. kivd_cpu_us/msg is the CPU time kivd spent per message of
// the windowed relay phase. Receipts are not requested (registered_delivery 0) and the sink sends
// none: receipts come back only once the delivery-report store lands. Goals (8 cores): at least
// 100,000 msg/s through kivd with receipts, and p99 added latency under 2 ms at half that rate.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_kivd.h"
#include "bench/smpp_ledger.h"
#include "bench/smpp_load.h"
#include "tests/base/loopback.h"
#include "tests/daemon/kivd_fixture.h"

namespace {

using smppload::Ledger;
using smppload::LoadEsme;
using smppload::now_ns;
using smppload::SmscSink;

constexpr double kWindowedSeconds = 3.0;
constexpr double kPacedSeconds = 2.0;
constexpr double kWarmupSeconds = 0.5;  // left out of the rates counted at the sink
constexpr int kDrainSeconds = 30;       // most the relay may take to hand on what it accepted

// server.cfg of the relay: in_sessions ESMEs may bind to `in`; `out` keeps out_sessions bound to
// the sink; persist is PERSISTFILES.
std::string Config(int in_port, int sink_port, int in_sessions, int out_sessions, int window,
                   bool persist) {
  const std::string w = std::to_string(window);
  return std::string(persist ? "PERSISTFILES=1\n" : "PERSISTFILES=0\n") +
         "IDWINDOW=1000000\nBACKEND_QE=LEVELDB\n"
         "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=" +
         std::to_string(in_sessions + 2) + "\nADDRESS=127.0.0.1:" + std::to_string(in_port) +
         "\nWINDOWSIZE=" + w +
         "\nROUTE=out\n>\n"
         "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=" +
         std::to_string(out_sessions) + "\nADDRESS=127.0.0.1:" + std::to_string(sink_port) +
         "\nWINDOWSIZE=" + w + "\nSTATIC=1\nUSERNAME=kiv\nPASSWORD=relay\n>\n";
}

// kivd relaying from `in` to the sink.
class Gateway : public benchkivd::Kivd {
 public:
  Gateway(int sink_port, int in_sessions, int out_sessions, int window, bool persist = true)
      : Gateway(loopback_free_port(), sink_port, in_sessions, out_sessions, window, persist) {}

 private:
  Gateway(int in_port, int sink_port, int in_sessions, int out_sessions, int window,
          bool persist)
      : Kivd(in_port, Config(in_port, sink_port, in_sessions, out_sessions, window, persist)) {}
};

struct Phase {
  bool ok = false;
  const char *fault = "";
  double rate = 0;           // arrivals per second at the sink after the warm-up
  double accepted_rate = 0;  // answers 0 per second at the ESMEs
  long accepted = 0, refused = 0, missing = 0, duplicates = 0;
  double p50_us = -1, p99_us = -1;
  double inflight = 0;  // mean submits outstanding at the sink over all sessions after warm-up
  long backlog = 0;     // accepted and not yet at the sink when the load ended
};

// sessions ESMEs toward port for seconds, windowed (rate 0) or paced to rate messages/s in all;
// then the drain: every accepted message at the sink within kDrainSeconds.
Phase run_phase(SmscSink *sink, int port, int sessions, int window, double seconds, double rate) {
  Phase r;
  auto ledger = std::make_shared<Ledger>(sessions);
  std::vector<std::unique_ptr<LoadEsme>> esmes;
  for (int i = 0; i < sessions; i++) {
    esmes.push_back(std::make_unique<LoadEsme>(port));
    if (!esmes.back()->Bind()) {
      r.fault = "an ESME could not bind";
      return r;
    }
  }
  sink->Use(ledger);
  std::vector<long> accepted(sessions, 0);
  const int64_t start = now_ns();
  const int64_t until = start + static_cast<int64_t>(seconds * 1e9);
  std::vector<std::thread> threads;
  for (int i = 0; i < sessions; i++)
    threads.emplace_back([&, i] {
      accepted[i] = esmes[i]->Run(window, until, rate / sessions, ledger.get(),
                                  static_cast<size_t>(i) * smppload::kPerSession);
    });
  const int64_t warm = start + static_cast<int64_t>(kWarmupSeconds * 1e9);
  std::this_thread::sleep_for(std::chrono::nanoseconds(warm - now_ns()));
  const long a0 = ledger->arrivals(), area0 = sink->InflightArea();
  const int64_t t0 = now_ns();
  // The rate counts until the time is up or a session runs out of indices (a fast direct phase).
  while (now_ns() < until && !ledger->capped())
    std::this_thread::sleep_for(
        std::chrono::nanoseconds(std::min<int64_t>(until - now_ns(), 20'000'000)));
  const long a1 = ledger->arrivals(), area1 = sink->InflightArea();
  const int64_t t1 = now_ns();
  r.backlog = std::max(0L, ledger->accepted() - a1);
  r.inflight = static_cast<double>(area1 - area0) / static_cast<double>(t1 - t0);
  for (std::thread &t : threads) t.join();
  const int64_t end = now_ns();
  r.rate = static_cast<double>(a1 - a0) * 1e9 / static_cast<double>(t1 - t0);
  for (long a : accepted) {
    if (a < 0) {
      r.fault = "an ESME session broke off or stopped being answered";
      sink->Use(nullptr);
      return r;
    }
    r.accepted += a;
  }
  r.accepted_rate = static_cast<double>(r.accepted) * 1e9 / static_cast<double>(end - start);
  kivdtest::eventually([&] { return ledger->arrivals() >= ledger->accepted(); }, kDrainSeconds);
  sink->Use(nullptr);
  r.missing = ledger->Missing();
  r.refused = ledger->refused();
  r.duplicates = ledger->duplicates();
  r.p50_us = ledger->LatencyUs(0.50);
  r.p99_us = ledger->LatencyUs(0.99);
  r.ok = r.missing == 0 && ledger->strays() == 0;
  if (r.missing != 0) r.fault = "messages accepted but never delivered";
  if (ledger->strays() != 0) r.fault = "messages arrived that no ESME sent (a text changed)";
  return r;
}

void BM_RelayBesideDirect(benchmark::State &state) {
  const int sessions = static_cast<int>(state.range(0));
  const int window = static_cast<int>(state.range(1));
  const bool persist = state.range(2) != 0;
  SmscSink sink;
  Gateway gateway(sink.port(), sessions, sessions, window, persist);
  if (!gateway.up()) {
    fprintf(stderr, "%s", gateway.log().c_str());
    state.SkipWithError("kivd did not start");
    return;
  }
  if (!kivdtest::eventually([&] { return sink.binds() >= sessions; }, 30)) {
    state.SkipWithError("kivd's outgoing sessions did not bind to the sink");
    return;
  }
  Phase direct, relay, relay_paced, direct_paced;
  double cpu = 0;  // kivd's CPU seconds over the windowed relay phase
  double raw_syncs = 0;
  for (auto _ : state) {
    const int64_t t = now_ns();
    raw_syncs = gateway.RawSyncRate(0.3);
    direct = run_phase(&sink, sink.port(), sessions, window, kWindowedSeconds, 0);
    const double cpu0 = gateway.CpuSeconds();
    relay = run_phase(&sink, gateway.in_port(), sessions, window, kWindowedSeconds, 0);
    cpu = gateway.CpuSeconds() - cpu0;
    const double half = relay.rate / 2;
    if (relay.ok && half > 0) {
      relay_paced = run_phase(&sink, gateway.in_port(), sessions, window, kPacedSeconds, half);
      direct_paced = run_phase(&sink, sink.port(), sessions, window, kPacedSeconds, half);
    } else if (relay.ok) {
      relay.ok = false;
      relay.fault = "nothing reached the sink during the load through kivd";
    }
    state.SetIterationTime(static_cast<double>(now_ns() - t) / 1e9);
  }
  const bool stopped = gateway.Stop();
  for (const Phase *p : {&direct, &relay, &relay_paced, &direct_paced}) {
    if (!p->ok) {
      state.SkipWithError(p->fault);
      return;
    }
  }
  if (!stopped) {
    state.SkipWithError("kivd did not stop cleanly");
    return;
  }
  state.counters["direct/s"] = direct.rate;
  state.counters["relay/s"] = relay.rate;
  state.counters["relay_per_direct"] = direct.rate > 0 ? relay.rate / direct.rate : 0;
  state.counters["accepted/s"] = relay.accepted_rate;
  state.counters["raw_sync/s"] = raw_syncs;
  state.counters["kivd_cpu_us/msg"] = relay.accepted > 0 ? cpu * 1e6 / relay.accepted : 0;
  state.counters["duplicates"] = static_cast<double>(relay.duplicates + relay_paced.duplicates);
  state.counters["refused"] = static_cast<double>(relay.refused + relay_paced.refused);
  state.counters["paced/s"] = relay.rate / 2;
  state.counters["p50_relay_us"] = relay_paced.p50_us;
  state.counters["p99_relay_us"] = relay_paced.p99_us;
  state.counters["p99_direct_us"] = direct_paced.p99_us;
  state.counters["p99_added_us"] = relay_paced.p99_us - direct_paced.p99_us;
}

BENCHMARK(BM_RelayBesideDirect)
    ->ArgNames({"sessions", "window", "persist"})
    ->Args({8, 100, 1})
    ->Args({16, 200, 1})
    ->Args({8, 100, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Whether kivd's client session keeps its window full: one outgoing session toward a sink that
// answers every submit only after delay_ms, fed by eight ESMEs at twice the rate the session can
// carry, so that a backlog waits in kivd's queue all the time. A full window gives
// window / delay messages per second and keeps `window` submits outstanding at the sink.
// Reported: relay/s beside that ceiling (window_cap/s), the mean (over time) and largest number
// outstanding, and the mean's share of the window (window_fill); the fill says something only
// when messages still waited in kivd as the load ended (backlog well above the window). Two
// answer delays tell a window that is refilled late from a session that cannot go faster.
void BM_ClientWindowFull(benchmark::State &state) {
  const int window = static_cast<int>(state.range(0));
  const int delay_ms = static_cast<int>(state.range(1));
  constexpr int kEsmes = 8;
  SmscSink sink(static_cast<int64_t>(delay_ms) * 1'000'000);
  Gateway gateway(sink.port(), kEsmes, 1, window);
  if (!gateway.up()) {
    fprintf(stderr, "%s", gateway.log().c_str());
    state.SkipWithError("kivd did not start");
    return;
  }
  if (!kivdtest::eventually([&] { return sink.binds() >= 1; }, 30)) {
    state.SkipWithError("kivd's outgoing session did not bind to the sink");
    return;
  }
  const double cap = window * 1000.0 / delay_ms;
  Phase relay;
  for (auto _ : state) {
    const int64_t t = now_ns();
    sink.ResetInflightMax();
    relay = run_phase(&sink, gateway.in_port(), kEsmes, 100, kWindowedSeconds, 2 * cap);
    state.SetIterationTime(static_cast<double>(now_ns() - t) / 1e9);
  }
  const bool stopped = gateway.Stop();
  if (!relay.ok) {
    state.SkipWithError(relay.fault);
    return;
  }
  if (!stopped) {
    state.SkipWithError("kivd did not stop cleanly");
    return;
  }
  state.counters["relay/s"] = relay.rate;
  state.counters["window_cap/s"] = cap;
  state.counters["accepted/s"] = relay.accepted_rate;
  state.counters["inflight_mean"] = relay.inflight;
  state.counters["inflight_max"] = static_cast<double>(sink.InflightMax());
  state.counters["window_fill"] = relay.inflight / window;
  state.counters["backlog"] = static_cast<double>(relay.backlog);
  state.counters["duplicates"] = static_cast<double>(relay.duplicates);
}

BENCHMARK(BM_ClientWindowFull)
    ->ArgNames({"window", "delay_ms"})
    ->Args({100, 20})
    ->Args({100, 10})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
