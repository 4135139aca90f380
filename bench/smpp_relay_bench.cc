// Messages relayed per second SMPP -> kivd -> SMPP, with and without delivery receipts carried
// back, what kivd spends per message, and the latency it adds. kivd runs as a child process (the
// one built here, or the one $KIVD names, see bench_kivd.h) on a product directory of its own: an
// incoming SMPP connector `in` whose ROUTE is `out`, an outgoing SMPP connector `out` whose
// sessions bind to an in-repo SMSC sink in this process, the LevelDB message store with
// PERSISTFILES on (every submit answered only after its synced save) and IDWINDOW raised so that
// message ids are reserved in blocks. In-repo windowed ESMEs (smpp_load.h), each bound under a
// system_id of its own, submit to `in`; messages are counted where they arrive, at the sink.
//
// With receipts the ESMEs bind as transceivers and ask for a receipt of every message
// (registered_delivery 1); the sink answers each submit with an id of its own and then sends a
// delivery receipt naming that id (deliver_sm, esm_class 0x04), which kivd matches to the message
// and carries back to the ESME under the message id it gave. Every receipt must be matched: one
// per accepted message, none missing, none twice, none for a message nobody sent.
//
// Beside it in the same run the same ESMEs submit straight to the sink (which then sends its
// receipts straight back): the baseline of what the load program and the sink manage without the
// gateway between them; and the synced writes per second one writer gets from the disk under the
// store (raw_sync/s), since every message costs kivd a share of a synced commit when it is
// accepted. Phases, each with a ledger that follows every message (and receipt) by an index in
// its text:
//   1. direct, windowed: direct/s counted at the sink after a warm-up (and, should a session run
//      out of ledger indices first, only until then; from the start when that came before the
//      end of the warm-up); what this process spent on it per message
//      (harness_cpu_us/msg, harness_cs/msg: both peers of a message and of its receipt);
//   2. through kivd, windowed (the ESMEs hold back while kBacklogMax accepted messages wait in
//      kivd): relay/s at the sink, accepted/s at the ESMEs, then a drain in which
//      every accepted message must reach the sink and, with receipts, every receipt its ESME
//      (refused submits and duplicate messages are reported; a message kivd accepted and never
//      delivered, or one whose text no longer names a message sent, fails the run). kivd's CPU
//      (utime + stime) and context switches (over its threads) per message of this phase, and
//      messages per fsync/fdatasync of kivd (entries_per_sync; -1 without the tracepoints);
//   3. and 4. paced at half of relay/s, through kivd and direct: p50 and p99 from the ESME's write
//      to the sink's read, p99_added_us = p99 through kivd minus p99 direct; with receipts the
//      same from the sink's write of the receipt to the ESME's read (dlr_p50_us, dlr_p99_us,
//      dlr_p99_direct_us).
// The case with PERSISTFILES off shows what the road costs apart from the disk.
//
// Goals (8 cores), printed in the label of each case, "ok" or "NOT MET" beside the figure:
// relay with receipts at least 100,000 msg/s, without at least 150,000; 16 sessions at least as
// many as 8 (relay_per_8_sessions); kivd CPU at most 15 µs and at most 0.5 context switches per
// message; at half the peak rate p99 added to submits at most 3 ms and receipts' p99 at most 5 ms.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bench_kivd.h"
#include "bench/bench_proc.h"
#include "bench/smpp_ledger.h"
#include "bench/smpp_load.h"
#include "tests/base/loopback.h"
#include "tests/daemon/kivd_fixture.h"

namespace {

using benchkivd::goal;
using smppload::Ledger;
using smppload::LoadEsme;
using smppload::now_ns;
using smppload::SmscSink;

constexpr double kWindowedSeconds = 3.0;
constexpr double kPacedSeconds = 2.0;
constexpr double kWarmupSeconds = 0.5;  // left out of the rates counted at the sink
// The drain: what the relay accepted must keep reaching the sink, at least one message every
// kDrainIdleSeconds, and all of it within kDrainSeconds.
constexpr int kDrainIdleSeconds = 10;
// Most messages accepted and not yet at the sink: the ESMEs wait while as many are waiting in kivd
// (this keeps the drain of a slow relay short; relay/s is counted at the sink all the same).
constexpr long kBacklogMax = 20'000;
constexpr int kDrainSeconds = 300;

// server.cfg of the relay: in_sessions ESMEs may bind to `in` (as load0, load1, ... of its users
// file: receipts go back to the user a message came from); `out` keeps out_sessions bound to the
// sink; persist is PERSISTFILES. DLR_DELAY=0: a receipt is handed on as soon as it is matched
// (by default it is held a second first, which would be all that the receipts' latency showed).
std::string Config(int in_port, int sink_port, int in_sessions, int out_sessions, int window,
                   bool persist) {
  const std::string w = std::to_string(window);
  return std::string(persist ? "PERSISTFILES=1\n" : "PERSISTFILES=0\n") +
         "IDWINDOW=1000000\nBACKEND_QE=LEVELDB\nDLR_DELAY=0\n"
         "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=" +
         std::to_string(in_sessions + 2) + "\nADDRESS=127.0.0.1:" + std::to_string(in_port) +
         "\nWINDOWSIZE=" + w +
         "\nUSERS=users.txt\nROUTE=out\n>\n"
         "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=" +
         std::to_string(out_sessions) + "\nADDRESS=127.0.0.1:" + std::to_string(sink_port) +
         "\nWINDOWSIZE=" + w + "\nSTATIC=1\nUSERNAME=kiv\nPASSWORD=relay\n>\n";
}

// kivd relaying from `in` to the sink, its users file written before it starts.
class Gateway : public benchkivd::Kivd {
 public:
  Gateway(int sink_port, int in_sessions, int out_sessions, int window, bool persist = true)
      : Gateway(loopback_free_port(), sink_port, in_sessions, out_sessions, window, persist) {}

 private:
  Gateway(int in_port, int sink_port, int in_sessions, int out_sessions, int window,
          bool persist)
      : Kivd(in_port, Config(in_port, sink_port, in_sessions, out_sessions, window, persist),
             [in_sessions](const kivdtest::Product &p) {
               std::ofstream users(p.path("users.txt"));
               for (int i = 0; i < in_sessions; i++) users << "load" << i << " secret\n";
             }) {}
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
  long receipts = 0;    // with receipts: matched at the ESMEs
  double receipt_p50_us = -1, receipt_p99_us = -1;  // the sink's write to the ESME's read
};

// sessions ESMEs toward port for seconds, windowed (rate 0) or paced to rate messages/s in all,
// with or without receipts; then the drain (every accepted message at the sink, and every receipt
// at its ESME, which each session waits for itself).
Phase run_phase(SmscSink *sink, int port, int sessions, int window, double seconds, double rate,
                bool receipts) {
  Phase r;
  auto ledger = std::make_shared<Ledger>(sessions, receipts);
  ledger->LimitBacklog(kBacklogMax);
  std::vector<std::unique_ptr<LoadEsme>> esmes;
  for (int i = 0; i < sessions; i++) {
    esmes.push_back(std::make_unique<LoadEsme>(port, "load" + std::to_string(i), receipts));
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
  long a0 = ledger->arrivals();
  const long area0 = sink->InflightArea();
  int64_t t0 = now_ns();
  // The rate counts until the time is up or a session runs out of indices (a fast direct phase).
  while (now_ns() < until && !ledger->capped())
    std::this_thread::sleep_for(
        std::chrono::nanoseconds(std::min<int64_t>(until - now_ns(), 20'000'000)));
  long a1 = ledger->arrivals();
  const long area1 = sink->InflightArea();
  int64_t t1 = now_ns();
  r.inflight = static_cast<double>(area1 - area0) / static_cast<double>(t1 - t0);
  r.backlog = std::max(0L, ledger->accepted() - a1);
  if (ledger->capped() && ledger->capped_at() <= t0) {
    // Out of indices before the warm-up ended (a very fast direct phase): counted from the start.
    a0 = 0;
    t0 = start;
    a1 = ledger->capped_arrivals();
    t1 = ledger->capped_at();
  }
  for (std::thread &t : threads) t.join();
  int64_t end = start;
  for (const auto &e : esmes) end = std::max(end, e->submits_done_ns());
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
  ledger->AwaitArrivals(kDrainSeconds, kDrainIdleSeconds);
  sink->Use(nullptr);
  r.missing = ledger->Missing();
  r.refused = ledger->refused();
  r.duplicates = ledger->duplicates();
  r.p50_us = ledger->LatencyUs(0.50);
  r.p99_us = ledger->LatencyUs(0.99);
  r.receipts = ledger->receipts_arrived();
  r.receipt_p50_us = ledger->ReceiptLatencyUs(0.50);
  r.receipt_p99_us = ledger->ReceiptLatencyUs(0.99);
  r.ok = true;
  if (receipts && ledger->ReceiptsMissing() != 0) {
    r.ok = false;
    r.fault = "messages accepted whose receipt never reached the ESME";
  }
  if (ledger->receipt_duplicates() != 0) {
    r.ok = false;
    r.fault = "a receipt reached the ESME twice";
  }
  if (ledger->receipt_strays() != 0) {
    r.ok = false;
    r.fault = "a receipt reached the ESME that names no message it sent";
  }
  if (r.missing != 0) {
    r.ok = false;
    r.fault = "messages accepted but never delivered";
  }
  if (ledger->strays() != 0) {
    r.ok = false;
    r.fault = "messages arrived that no ESME sent (a text changed)";
  }
  if (!r.ok)
    fprintf(stderr,
            "%s phase: accepted %ld, at the sink %ld (missing %ld, strays %ld), receipts %ld "
            "(missing %ld, twice %ld, strays %ld; the sink sent %ld in all)\n",
            port == sink->port() ? "direct" : "relay", r.accepted, ledger->arrivals(), r.missing,
            ledger->strays(), r.receipts, receipts ? ledger->ReceiptsMissing() : 0,
            ledger->receipt_duplicates(), ledger->receipt_strays(), sink->receipts_sent());
  return r;
}

// relay/s of the synced cases already run, by (sessions, receipts): the 16 sessions case is put
// beside the 8 sessions one.
std::map<std::pair<int, bool>, double> &relay_rates() {
  static std::map<std::pair<int, bool>, double> rates;
  return rates;
}

void BM_RelayBesideDirect(benchmark::State &state) {
  const int sessions = static_cast<int>(state.range(0));
  const int window = static_cast<int>(state.range(1));
  const bool persist = state.range(2) != 0;
  const bool receipts = state.range(3) != 0;
  SmscSink sink;
  Gateway gateway(sink.port(), sessions, sessions, window, persist);
  const char *fault = gateway.StartFault([&] { return sink.binds() >= sessions; },
                                         "kivd's outgoing sessions did not bind to the sink");
  if (fault != nullptr) {
    state.SkipWithError(fault);
    return;
  }
  Phase direct, relay, relay_paced, direct_paced;
  benchproc::ProcSample harness;  // this process over the direct phase
  benchproc::Cost kivd;           // kivd over the windowed relay phase
  double raw_syncs = 0;
  for (auto _ : state) {
    const int64_t t = now_ns();
    raw_syncs = gateway.RawSyncRate(0.3);
    const benchproc::ProcSample self0 = benchproc::rusage_sample(RUSAGE_SELF);
    direct = run_phase(&sink, sink.port(), sessions, window, kWindowedSeconds, 0, receipts);
    harness = benchproc::rusage_sample(RUSAGE_SELF) - self0;
    kivd.Begin(gateway.pid());
    relay = run_phase(&sink, gateway.in_port(), sessions, window, kWindowedSeconds, 0, receipts);
    kivd.End();
    const double half = relay.rate / 2;
    if (relay.ok && half > 0) {
      relay_paced =
          run_phase(&sink, gateway.in_port(), sessions, window, kPacedSeconds, half, receipts);
      direct_paced = run_phase(&sink, sink.port(), sessions, window, kPacedSeconds, half, receipts);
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
  const double cpu_us = kivd.CpuUs(relay.accepted), cs = kivd.Switches(relay.accepted);
  const double p99_added = relay_paced.p99_us - direct_paced.p99_us;
  state.counters["direct/s"] = direct.rate;
  state.counters["relay/s"] = relay.rate;
  state.counters["relay_per_direct"] = direct.rate > 0 ? relay.rate / direct.rate : 0;
  state.counters["accepted/s"] = relay.accepted_rate;
  state.counters["raw_sync/s"] = raw_syncs;
  state.counters["kivd_cpu_us/msg"] = cpu_us;
  state.counters["kivd_cs/msg"] = cs;
  state.counters["harness_cpu_us/msg"] =
      benchproc::per_message(harness.cpu_s, direct.accepted) * 1e6;
  state.counters["harness_cs/msg"] =
      benchproc::per_message(static_cast<double>(harness.switches), direct.accepted);
  state.counters["entries_per_sync"] = kivd.EntriesPerSync(relay.accepted);
  state.counters["duplicates"] = static_cast<double>(relay.duplicates + relay_paced.duplicates);
  state.counters["refused"] = static_cast<double>(relay.refused + relay_paced.refused);
  state.counters["paced/s"] = relay.rate / 2;
  state.counters["p50_relay_us"] = relay_paced.p50_us;
  state.counters["p99_relay_us"] = relay_paced.p99_us;
  state.counters["p99_direct_us"] = direct_paced.p99_us;
  state.counters["p99_added_us"] = p99_added;
  std::string label = goal(receipts ? "relay/s(dlr)" : "relay/s", relay.rate, ">=",
                           receipts ? 100000 : 150000) +
                      ", " + goal("cpu_us", cpu_us, "<=", 15) + ", " + goal("cs", cs, "<=", 0.5) +
                      ", " + goal("p99_added_us", p99_added, "<=", 3000);
  if (receipts) {
    state.counters["receipts"] = static_cast<double>(relay.receipts);
    state.counters["dlr_p50_us"] = relay_paced.receipt_p50_us;
    state.counters["dlr_p99_us"] = relay_paced.receipt_p99_us;
    state.counters["dlr_p99_direct_us"] = direct_paced.receipt_p99_us;
    label += ", " + goal("dlr_p99_us", relay_paced.receipt_p99_us, "<=", 5000);
  }
  if (persist) {
    relay_rates()[{sessions, receipts}] = relay.rate;
    const auto eight = relay_rates().find({8, receipts});
    if (sessions > 8 && eight != relay_rates().end() && eight->second > 0) {
      state.counters["relay_per_8_sessions"] = relay.rate / eight->second;
      label += ", " + goal("per_8_sessions", relay.rate / eight->second, ">=", 1);
    }
  }
  state.SetLabel(label);
}

BENCHMARK(BM_RelayBesideDirect)
    ->ArgNames({"sessions", "window", "persist", "receipts"})
    ->Args({8, 100, 1, 1})
    ->Args({8, 100, 1, 0})
    ->Args({16, 100, 1, 0})
    ->Args({8, 100, 0, 0})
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
  if (const char *fault = gateway.StartFault([&] { return sink.binds() >= 1; },
                                              "kivd's outgoing session did not bind to the sink")) {
    state.SkipWithError(fault);
    return;
  }
  const double cap = window * 1000.0 / delay_ms;
  Phase relay;
  for (auto _ : state) {
    const int64_t t = now_ns();
    sink.ResetInflightMax();
    relay = run_phase(&sink, gateway.in_port(), kEsmes, 100, kWindowedSeconds, 2 * cap, false);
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
