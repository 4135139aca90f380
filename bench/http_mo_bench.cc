// Mobile-originated messages carried SMPP -> kivd -> HTTP per second, beside what the web server
// of the benchmark answers when the same requests come straight from a load client, and what kivd
// spends per message. kivd runs as a child process (the one built here, or the one $KIVD names,
// see bench_kivd.h) on a product directory of its own: an outgoing SMPP connector `smsc` whose
// sessions bind to an in-repo SMSC in this process (MoSmsc) and whose ROUTE is `web`, an outgoing
// HTTP connector `web` with many instances (one request in flight each) kept alive toward an
// in-repo fixed-reply web server in this process (WebSink), the LevelDB message store with
// PERSISTFILES on (every deliver_sm answered only after its synced save).
//
// The SMSC pushes deliver_sm on each bound session, keeping up to `window` of them unanswered (and
// holding back while kBacklogMax answered messages have not yet reached the web server); every
// message carries its ledger index at the end of its text ("#n"), which the web server reads back
// out of the request (the form encoding writes it "%23n"). The ledger (smpp_ledger.h) follows each
// one: a message answered 0 and never requested, or requested twice, fails the run.
//
// Beside it in the same run, the same number of keep-alive connections as `web` has instances
// send the same kind of request (an OZM form GET) straight to the web server, one in flight each:
// the ceiling of the web server and the load program on this machine (direct/s, and the harness
// CPU µs and context switches per request). Phases, each with its own ledger:
//   1. direct: requests answered per second after a warm-up;
//   2. through kivd: requests at the web server per second after the warm-up (mo/s), deliver_sm
//      answered per second at the SMSC (accepted/s), then a drain in which every accepted message
//      must reach the web server; kivd's CPU (utime + stime) and context switches over its threads
//      per message of this phase, and messages per fsync/fdatasync (-1 without the tracepoints).
// Both sending roads of the HTTP connector are measured (CSM 1, the connection state machine, and
// CSM 0, the blocking loop).
//
// Goal (8 cores), printed in the label, "ok" or "NOT MET" beside the figure: at least 100,000
// MO messages per second answered by the web server.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_kivd.h"
#include "bench/bench_proc.h"
#include "bench/loopback_server.h"
#include "bench/smpp_ledger.h"
#include "bench/smpp_load.h"
#include "bench/smpp_wire.h"
#include "tests/base/loopback.h"
#include "tests/daemon/kivd_fixture.h"

namespace {

using smppload::answer_session;
using smppload::Encoder;
using smppload::is_bind;
using smppload::kPerSession;
using smppload::Ledger;
using smppload::now_ns;
using smppload::set_text;
using smppload::Wire;

constexpr double kSeconds = 3.0;
constexpr double kWarmupSeconds = 0.5;
constexpr long kBacklogMax = 20'000;
constexpr int kDrainSeconds = 120;
constexpr int kDrainIdleSeconds = 10;
constexpr int64_t kAnswerTimeoutNs = 10'000'000'000;

// The index that ends a request's message text: the digits after the last "%23" (or "#"); -1
// when there is none.
long IndexIn(const char *p, size_t n) {
  const std::string_view s(p, n);
  size_t at = s.rfind("%23");
  size_t skip = 3;
  if (at == std::string_view::npos) {
    at = s.rfind('#');
    skip = 1;
  }
  if (at == std::string_view::npos) return -1;
  long index = 0;
  size_t i = at + skip;
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return -1;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) index = index * 10 + (s[i] - '0');
  return index;
}

// The web application every message ends at: any number of keep-alive connections (one thread
// each); every request (head, and its Content-Length body) is answered 200 with the body "OK"
// and its index marked in the ledger in use. A request asking for the close gets it.
class WebSink {
 public:
  WebSink() : server_(256, [this](int fd) { Serve(fd); }) {}

  int port() const { return server_.port(); }
  void Use(std::shared_ptr<Ledger> ledger) { ledger_.Use(std::move(ledger)); }
  long accepts() const { return server_.accepts(); }
  long requests() const { return requests_.load(); }

 private:
  void Serve(int fd) {
    Wire wire(fd);  // TCP_NODELAY, closed at the end
    static const char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK";
    std::string in, out;
    bool open = true;
    while (open && !server_.stopping()) {
      pollfd p = {fd, POLLIN, 0};
      const int r = poll(&p, 1, 50);
      if (r < 0) break;
      if (r == 0) continue;
      char buf[65536];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      const int64_t at = now_ns();
      std::shared_ptr<Ledger> ledger = ledger_.Current();
      out.clear();
      size_t used = 0;
      for (;;) {
        const size_t head_end = in.find("\r\n\r\n", used);
        if (head_end == std::string::npos) break;
        const std::string_view head(in.data() + used, head_end - used);
        size_t body = 0;
        const size_t cl = FindField(head, "content-length:");
        if (cl != std::string_view::npos) body = std::strtoul(head.data() + cl + 15, nullptr, 10);
        if (in.size() < head_end + 4 + body) break;
        const long index = IndexIn(in.data() + used, head_end + 4 + body - used);
        if (ledger != nullptr)
          ledger->Arrived(index < 0 ? SIZE_MAX : static_cast<size_t>(index), at);
        requests_++;
        out.append(kReply, sizeof kReply - 1);
        if (FindField(head, "connection: close") != std::string_view::npos) open = false;
        used = head_end + 4 + body;
        if (!open) break;
      }
      in.erase(0, used);
      if (!out.empty() && !wire.Write(out.data(), out.size())) break;
    }
  }
  // Where a header field starts (name and what follows, lower case given), case-blind; npos.
  static size_t FindField(std::string_view head, const char *lower) {
    const size_t n = strlen(lower);
    for (size_t at = head.find("\r\n"); at != std::string_view::npos;
         at = head.find("\r\n", at + 2)) {
      if (head.size() - (at + 2) >= n && strncasecmp(head.data() + at + 2, lower, n) == 0)
        return at + 2;
    }
    return std::string_view::npos;
  }

  std::atomic<long> requests_{0};
  smppload::LedgerInUse ledger_;
  benchserver::LoopbackServer server_;  // last: its connections use all of the above
};

// One phase of the SMSC's pushing: until `until`, up to window deliver_sm outstanding per session.
struct Push {
  std::shared_ptr<Ledger> ledger;
  int window = 100;
  int64_t until = 0;
};

// The SMSC that kivd's outgoing sessions bind to: it answers binds, enquire_links and unbinds
// (and a submit_sm, which kivd has no reason to send here, with an id); while a push runs, every
// bound session sends deliver_sm from a mobile number to 4711, window-bound, and counts those
// answered 0. Session k (in bind order) uses ledger indices k * kPerSession + n.
class MoSmsc {
 public:
  MoSmsc() : server_(64, [this](int fd) { Serve(fd); }) {}

  int port() const { return server_.port(); }
  long binds() const { return binds_.load(); }
  // Starts a push on every bound session; Wait gives the deliver_sm answered 0 over all of them
  // once every session has had its outstanding ones answered (-1: a session broke off or stopped
  // being answered).
  void Start(const Push &push) {
    std::lock_guard<std::mutex> g(push_mu_);
    push_ = std::make_shared<Push>(push);
    accepted_ = 0;
    broken_ = false;
    running_ = static_cast<int>(binds_.load());
    generation_++;
  }
  long Wait() {
    kivdtest::eventually([&] { return running_.load() <= 0; }, 60);
    return broken_ || running_.load() > 0 ? -1 : accepted_.load();
  }
  int64_t done_ns() const { return done_ns_.load(); }

 private:
  void Serve(int fd) {
    Wire wire(fd);
    Encoder answers, pushes;
    int session = -1;
    long seen_generation = generation_.load();
    std::shared_ptr<Push> push;
    uint32_t sent = 0;
    long outstanding = 0, accepted = 0;
    int64_t last_answer = 0;
    bool open = true;
    while (open && !server_.stopping()) {
      // A new push: take it.
      if (session >= 0 && generation_.load() != seen_generation) {
        std::lock_guard<std::mutex> g(push_mu_);
        seen_generation = generation_.load();
        push = push_;
        sent = 0;
        outstanding = accepted = 0;
        last_answer = now_ns();
      }
      const int64_t now = now_ns();
      const bool sending = push != nullptr && now < push->until && sent < kPerSession;
      if (push != nullptr && !sending && outstanding == 0) {
        Finish(accepted);
        push = nullptr;
      }
      pushes.Reset();
      if (sending && !push->ledger->BacklogFull()) {
        const size_t base = static_cast<size_t>(session) * kPerSession;
        for (; outstanding < push->window && sent < kPerSession; sent++, outstanding++) {
          push->ledger->Sent(base + sent, now);
          AddDeliver(&pushes, base + sent, static_cast<int32_t>(sent + 2));
        }
      }
      if (!pushes.empty() && !wire.Write(pushes.bytes())) break;
      int64_t wait = 50'000'000;
      if (sending) wait = std::clamp<int64_t>(push->until - now_ns(), 20'000, 1'000'000);
      const int got = wire.Fill(wait);
      if (got < 0) break;
      if (push != nullptr && outstanding > 0 && now_ns() - last_answer > kAnswerTimeoutNs) break;
      answers.Reset();
      smpp_header_t h;
      const char *body;
      int next = 0;
      while (got > 0 && (next = wire.Next(&h, &body)) > 0) {
        switch (h.command_id) {
          case SMPP_OP_DELIVER_SM_RESP:
            if (push == nullptr) break;
            outstanding--;
            last_answer = now_ns();
            if (h.command_status == 0 && h.trn >= 2) {
              push->ledger->Accepted(static_cast<size_t>(session) * kPerSession +
                                     static_cast<size_t>(h.trn - 2));
              accepted++;
            } else if (h.command_status != 0) {
              push->ledger->Refused();
            }
            break;
          case SMPP_OP_SUBMIT_SM:
            set_text(&answers.Start(SMPP_OP_SUBMIT_SM_RESP, h.trn)->messageid, "1");
            answers.Add();
            break;
          default:
            if (!answer_session(&answers, h, "mo")) open = false;
            if (is_bind(h.command_id) && session < 0) session = static_cast<int>(binds_++);
            break;
        }
      }
      if (!answers.empty() && !wire.Write(answers.bytes())) break;
      if (next < 0) break;
    }
    if (push != nullptr) {
      broken_ = true;
      Finish(accepted);
    }
  }
  void Finish(long accepted) {
    accepted_ += accepted;
    int64_t t = now_ns();
    for (int64_t d = done_ns_.load(); t > d && !done_ns_.compare_exchange_weak(d, t);) {
    }
    running_--;
  }
  static void AddDeliver(Encoder *out, size_t index, int32_t trn) {
    smpp_op_t *op = out->Start(SMPP_OP_DELIVER_SM, trn);
    set_text(&op->service_type, "");
    op->sourceaddrton = op->sourceaddrnpi = 1;
    set_text(&op->sourceaddr, "4917612345678");
    op->destaddrton = 0;
    op->destaddrnpi = 1;
    set_text(&op->destaddr, "4711");
    op->esm_class = 0;
    op->registered_delivery = 0;
    op->data_coding = 0;
    set_text(&op->shortmessage, smppload::kText + std::to_string(index));
    out->Add();
  }

  std::atomic<long> binds_{0}, accepted_{0}, generation_{0};
  std::atomic<int> running_{0};
  std::atomic<bool> broken_{false};
  std::atomic<int64_t> done_ns_{0};
  std::mutex push_mu_;
  std::shared_ptr<Push> push_;          // under push_mu_
  benchserver::LoopbackServer server_;  // last: its sessions use all of the above
};

// The request a connection of the direct load sends for message index: the OZM form GET of an MO
// message as the gateway writes it.
std::string DirectRequest(int port, size_t index) {
  std::string text = smppload::kText + std::to_string(index);
  std::string enc;
  for (unsigned char c : text) {
    if (isalnum(c) || c == '_') {
      enc += static_cast<char>(c);
    } else if (c == ' ') {
      enc += '+';
    } else {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      enc += hex;
    }
  }
  return "GET /mo?ID=" + std::to_string(index + 1) +
         "&SOURCEADDR=4917612345678&DESTADDR=4711&SOURCEADDRTON=1&SOURCEADDRNPI=1&DESTADDRNPI=1"
         "&MESSAGE=" + enc + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

// connections keep-alive clients straight to the web server until `until`, one request in flight
// each; the requests answered in all (-1 when a connection broke).
long DirectLoad(int port, int connections, int64_t until, Ledger *ledger) {
  std::atomic<long> answered{0};
  std::atomic<bool> broken{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; c++)
    threads.emplace_back([&, c] {
      Wire wire(Wire::Connect(port));
      if (wire.fd() < 0) {
        broken = true;
        return;
      }
      std::string in;
      const size_t base = static_cast<size_t>(c) * kPerSession;
      for (uint32_t n = 0; n < kPerSession && now_ns() < until; n++) {
        const std::string req = DirectRequest(port, base + n);
        ledger->Sent(base + n, now_ns());
        if (!wire.Write(req.data(), req.size())) {
          broken = true;
          return;
        }
        // The fixed reply: head and the two body bytes.
        size_t head_end;
        while ((head_end = in.find("\r\n\r\n")) == std::string::npos || in.size() < head_end + 6) {
          char buf[4096];
          pollfd p = {wire.fd(), POLLIN, 0};
          if (poll(&p, 1, 10'000) <= 0) {
            broken = true;
            return;
          }
          const ssize_t k = recv(wire.fd(), buf, sizeof buf, 0);
          if (k <= 0) {
            broken = true;
            return;
          }
          in.append(buf, static_cast<size_t>(k));
        }
        in.erase(0, head_end + 6);
        ledger->Accepted(base + n);
        answered++;
      }
    });
  for (std::thread &t : threads) t.join();
  return broken ? -1 : answered.load();
}

// server.cfg: `smsc` (sessions bound to the SMSC at smsc_port, window) routes to `web` (instances
// toward the web server at web_port, on the road csm); `ready` only shows that kivd listens.
std::string Config(int ready_port, int smsc_port, int web_port, int sessions, int window,
                   int instances, int csm) {
  return "PERSISTFILES=1\nIDWINDOW=1000000\nBACKEND_QE=LEVELDB\n"
         "CONNECTOR smsc <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=" +
         std::to_string(sessions) + "\nADDRESS=127.0.0.1:" + std::to_string(smsc_port) +
         "\nWINDOWSIZE=" + std::to_string(window) +
         "\nMODE=TRX\nINTERFACEVERSION=34\nSTATIC=1\nUSERNAME=kiv\nPASSWORD=mo\nROUTE=web\n>\n"
         "CONNECTOR web <\nPROTOCOL=HTTP\nTYPE=OUTGOING\nINSTANCES=" +
         std::to_string(instances) + "\nADDRESS=http://127.0.0.1:" + std::to_string(web_port) +
         "/mo\nCSM=" + std::to_string(csm) +
         "\n>\n"
         "CONNECTOR ready <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
         std::to_string(ready_port) + "\nROUTE=web\n>\n";
}

class Gateway : public benchkivd::Kivd {
 public:
  Gateway(int smsc_port, int web_port, int sessions, int window, int instances, int csm)
      : Gateway(loopback_free_port(), smsc_port, web_port, sessions, window, instances, csm) {}

 private:
  Gateway(int ready_port, int smsc_port, int web_port, int sessions, int window, int instances,
          int csm)
      : Kivd(ready_port,
             Config(ready_port, smsc_port, web_port, sessions, window, instances, csm)) {}
};

// Arrivals per second at the web server between the warm-up and `until` (or until the ledger was
// capped).
double RateAfterWarmup(const Ledger &ledger, int64_t start, int64_t until) {
  const int64_t warm = start + static_cast<int64_t>(kWarmupSeconds * 1e9);
  std::this_thread::sleep_for(std::chrono::nanoseconds(std::max<int64_t>(warm - now_ns(), 0)));
  const long a0 = ledger.arrivals();
  const int64_t t0 = now_ns();
  while (now_ns() < until)
    std::this_thread::sleep_for(
        std::chrono::nanoseconds(std::min<int64_t>(until - now_ns(), 20'000'000)));
  const long a1 = ledger.arrivals();
  const int64_t t1 = now_ns();
  return static_cast<double>(a1 - a0) * 1e9 / static_cast<double>(t1 - t0);
}

void BM_MoBesideDirect(benchmark::State &state) {
  const int sessions = static_cast<int>(state.range(0));
  const int window = static_cast<int>(state.range(1));
  const int instances = static_cast<int>(state.range(2));
  const int csm = static_cast<int>(state.range(3));
  WebSink web;
  MoSmsc smsc;
  Gateway gateway(smsc.port(), web.port(), sessions, window, instances, csm);
  if (const char *fault = gateway.StartFault([&] { return smsc.binds() >= sessions; },
                                              "kivd's SMPP sessions did not bind to the SMSC")) {
    state.SkipWithError(fault);
    return;
  }
  double direct_rate = 0, mo_rate = 0, accepted_rate = 0;
  long direct_n = 0, accepted = 0, missing = 0, duplicates = 0, strays = 0, refused = 0;
  benchproc::ProcSample harness;
  benchproc::Cost kivd;
  const char *fault = nullptr;
  for (auto _ : state) {
    const int64_t t = now_ns();
    {  // 1. direct
      auto ledger = std::make_shared<Ledger>(instances);
      web.Use(ledger);
      const benchproc::ProcSample self0 = benchproc::rusage_sample(RUSAGE_SELF);
      const int64_t start = now_ns(), until = start + static_cast<int64_t>(kSeconds * 1e9);
      std::thread load([&] { direct_n = DirectLoad(web.port(), instances, until, ledger.get()); });
      direct_rate = RateAfterWarmup(*ledger, start, until);
      load.join();
      harness = benchproc::rusage_sample(RUSAGE_SELF) - self0;
      web.Use(nullptr);
      if (direct_n < 0) fault = "a direct connection to the web server broke";
    }
    {  // 2. through kivd
      auto ledger = std::make_shared<Ledger>(sessions);
      ledger->LimitBacklog(kBacklogMax);
      web.Use(ledger);
      kivd.Begin(gateway.pid());
      const int64_t start = now_ns(), until = start + static_cast<int64_t>(kSeconds * 1e9);
      smsc.Start(Push{ledger, window, until});
      mo_rate = RateAfterWarmup(*ledger, start, until);
      accepted = smsc.Wait();
      const int64_t pushed = std::max(smsc.done_ns(), until) - start;
      accepted_rate = accepted > 0 ? static_cast<double>(accepted) * 1e9 / pushed : 0;
      ledger->AwaitArrivals(kDrainSeconds, kDrainIdleSeconds);
      kivd.End();
      web.Use(nullptr);
      missing = ledger->Missing();
      duplicates = ledger->duplicates();
      strays = ledger->strays();
      refused = ledger->refused();
      if (accepted < 0) fault = "an SMSC session broke off or stopped being answered";
      else if (accepted == 0) fault = "no deliver_sm was answered 0";
      else if (missing != 0) fault = "messages answered 0 never reached the web server";
      else if (duplicates != 0) fault = "a message reached the web server twice";
      else if (strays != 0) fault = "a request reached the web server that names no message sent";
      if (fault != nullptr)
        fprintf(stderr,
                "through kivd: accepted %ld, at the web server %ld (missing %ld, twice %ld, "
                "strays %ld), refused %ld, connections accepted %ld\n",
                accepted, ledger->arrivals(), missing, duplicates, strays, refused, web.accepts());
    }
    state.SetIterationTime(static_cast<double>(now_ns() - t) / 1e9);
  }
  const bool stopped = gateway.Stop();
  if (fault != nullptr) {
    state.SkipWithError(fault);
    return;
  }
  if (!stopped) {
    state.SkipWithError("kivd did not stop cleanly");
    return;
  }
  state.counters["direct/s"] = direct_rate;
  state.counters["mo/s"] = mo_rate;
  state.counters["mo_per_direct"] = direct_rate > 0 ? mo_rate / direct_rate : 0;
  state.counters["accepted/s"] = accepted_rate;
  state.counters["kivd_cpu_us/msg"] = kivd.CpuUs(accepted);
  state.counters["kivd_cs/msg"] = kivd.Switches(accepted);
  state.counters["entries_per_sync"] = kivd.EntriesPerSync(accepted);
  state.counters["harness_cpu_us/msg"] = benchproc::per_message(harness.cpu_s, direct_n) * 1e6;
  state.counters["harness_cs/msg"] =
      benchproc::per_message(static_cast<double>(harness.switches), direct_n);
  state.counters["web_connections"] = static_cast<double>(web.accepts());
  state.counters["refused"] = static_cast<double>(refused);
  state.SetLabel(benchkivd::goal(csm != 0 ? "mo/s(csm)" : "mo/s(blocking)", mo_rate, ">=", 100000));
}

BENCHMARK(BM_MoBesideDirect)
    ->ArgNames({"sessions", "window", "instances", "csm"})
    ->Args({8, 100, 64, 1})
    ->Args({8, 100, 64, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
