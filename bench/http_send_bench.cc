// Messages per second submitted over HTTP with GET /bin/send and relayed over SMPP. The built
// kivd runs as a child process on a product directory of its own: an incoming HTTP connector `in`
// (users from a file) whose ROUTE is an outgoing SMPP connector `out` with sessions bound to the
// in-repo SMSC sink of this process (smpp_load.h, window 100 or more), the LevelDB message store
// with PERSISTFILES on (every request answered only after its synced save) and IDWINDOW raised.
// Debian's wrk drives it with keep-alive connections; messages are counted where they arrive, at
// the sink (send/s), beside wrk's own count of answered requests (answered/s).
//
// Beside it in the same run, the same wrk against a fixed-reply loopback server in this process
// (one thread per connection, every request answered with the same 200 reply of a /bin/send
// text body): the ceiling of what wrk and the loopback give on this machine (ceiling/s). After
// the load every request answered 200 must reach the sink within the drain time, or the run
// fails. Per message answered: kivd's CPU time (kivd_cpu_us/msg) and context switches over its
// threads (kivd_cs/msg), beside what wrk and this process spent per request of the ceiling run
// (harness_cpu_us/msg, harness_cs/msg); and messages per fsync/fdatasync of kivd
// (entries_per_sync; -1 without the tracepoints). kivd is the one built here or the one $KIVD
// names. Each connection waits for its reply, and each reply for a synced save shared with the
// others in flight, so with PERSISTFILES the rate is bounded by connections times the synced
// writes per second one writer gets from the disk (raw_sync/s, measured beside the store); the
// case with PERSISTFILES off shows what the road costs apart from the disk. Each case runs with
// `in` on both roads (csm 0: one connection per instance thread; csm 1: the connection state
// machine's request reader), in the same run, so their figures stand side by side; the state
// machine's road is to be at least as fast. Goal (8 cores), in the label: at least 100,000 msg/s
// with 8 wrk threads and 64 connections, synced.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "bench/bench_kivd.h"
#include "bench/bench_proc.h"
#include "bench/loopback_server.h"
#include "bench/smpp_ledger.h"
#include "bench/smpp_load.h"
#include "tests/base/loopback.h"
#include "tests/daemon/kivd_fixture.h"

namespace {

using smppload::Ledger;
using smppload::now_ns;
using smppload::SmscSink;

constexpr int kDrainSeconds = 30;
constexpr char kWrk[] = "/usr/bin/wrk";
constexpr char kQuery[] = "/bin/send?USERNAME=u&PASSWORD=p&DESTADDR=46700000001&MESSAGE=hello";

// server.cfg: `in` with room for connections on the road csm, `out` keeping out_sessions bound to
// the sink; persist is PERSISTFILES.
std::string Config(int in_port, int sink_port, int connections, int out_sessions, int window,
                   bool persist, int csm) {
  return std::string(persist ? "PERSISTFILES=1\n" : "PERSISTFILES=0\n") +
         "IDWINDOW=1000000\nBACKEND_QE=LEVELDB\n"
         "CONNECTOR in <\nPROTOCOL=HTTP\nTYPE=INCOMING\nINSTANCES=" +
         std::to_string(connections + 8) + "\nADDRESS=127.0.0.1:" + std::to_string(in_port) +
         "\nUSERS=users.txt\nROUTE=out\nCSM=" + std::to_string(csm) + "\n>\n"
         "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=" +
         std::to_string(out_sessions) + "\nADDRESS=127.0.0.1:" + std::to_string(sink_port) +
         "\nWINDOWSIZE=" + std::to_string(window) +
         "\nSTATIC=1\nUSERNAME=kiv\nPASSWORD=relay\n>\n";
}

// kivd relaying /bin/send requests to the sink, its users file written before it starts.
class Gateway : public benchkivd::Kivd {
 public:
  Gateway(int sink_port, int connections, int out_sessions, int window, bool persist, int csm)
      : Gateway(loopback_free_port(), sink_port, connections, out_sessions, window, persist,
                csm) {}

 private:
  Gateway(int in_port, int sink_port, int connections, int out_sessions, int window,
          bool persist, int csm)
      : Kivd(in_port,
             Config(in_port, sink_port, connections, out_sessions, window, persist, csm),
             [](const kivdtest::Product &p) { std::ofstream(p.path("users.txt")) << "u p\n"; }) {}
};

// The harness ceiling: a loopback server that answers every request (each header block; the
// requests carry no body) with the same 200 reply, one thread per connection.
class FixedReplyServer {
 public:
  FixedReplyServer() : server_(256, [this](int fd) { Serve(fd); }) {}
  int port() const { return server_.port(); }

 private:
  void Serve(int fd) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    static const std::string body = "1234567890\n0\nOK\r\n";
    static const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                                     "Content-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string in, out;
    char buf[16384];
    while (!server_.stopping()) {
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      out.clear();
      for (size_t at; (at = in.find("\r\n\r\n")) != std::string::npos;) {
        out += reply;
        in.erase(0, at + 4);
      }
      if (!out.empty() && send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
    }
    close(fd);
  }

  benchserver::LoopbackServer server_;
};

struct WrkRun {
  bool ok = false;
  double seconds = 0;   // wall time of the run
  long requests = 0;    // answered
  long not_ok = 0;      // answered with a status other than 2xx or 3xx
  long errors = 0;      // socket errors (connect, read, write, timeout)
  std::string output;
};

// The number after key in text ("" when the key is missing).
long NumberAfter(const std::string &text, const std::string &key) {
  const size_t at = text.find(key);
  return at == std::string::npos ? 0 : std::atol(text.c_str() + at + key.size());
}

// wrk with keep-alive on url, threads and connections, for seconds; its counts.
WrkRun RunWrk(const std::string &url, int threads, int connections, int seconds) {
  WrkRun r;
  char out_name[] = "/tmp/http_send_bench.XXXXXX";
  const int out = mkstemp(out_name);
  if (out < 0) return r;
  const std::string t = std::to_string(threads), c = std::to_string(connections),
                    d = std::to_string(seconds) + "s";
  const int64_t start = now_ns();
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(out, 1);
    dup2(out, 2);
    execl(kWrk, kWrk, "-t", t.c_str(), "-c", c.c_str(), "-d", d.c_str(), url.c_str(),
          static_cast<char *>(nullptr));
    _exit(127);
  }
  close(out);
  const int status = pid > 0 ? kivdtest::wait_for(pid, seconds + 60) : -1;
  r.seconds = static_cast<double>(now_ns() - start) / 1e9;
  r.output = kivdtest::read_file(out_name);
  unlink(out_name);
  // "  123456 requests in 5.00s, 12.34MB read"
  const size_t in = r.output.find(" requests in ");
  if (status != 0 || in == std::string::npos) return r;
  size_t digits = in;
  while (digits > 0 && isdigit(static_cast<unsigned char>(r.output[digits - 1]))) digits--;
  r.requests = std::atol(r.output.c_str() + digits);
  r.not_ok = NumberAfter(r.output, "Non-2xx or 3xx responses: ");
  // "  Socket errors: connect 0, read 0, write 0, timeout 0"
  const size_t errors = r.output.find("Socket errors:");
  if (errors != std::string::npos)
    for (const char *k : {"connect ", "read ", "write ", "timeout "})
      r.errors += NumberAfter(r.output.substr(errors), k);
  r.ok = true;
  return r;
}

void BM_HttpSendBesideCeiling(benchmark::State &state) {
  const int threads = static_cast<int>(state.range(0));
  const int connections = static_cast<int>(state.range(1));
  const int window = static_cast<int>(state.range(2));
  const int seconds = static_cast<int>(state.range(3));
  const bool persist = state.range(4) != 0;
  const int csm = static_cast<int>(state.range(5));
  constexpr int kOutSessions = 8;
  if (access(kWrk, X_OK) != 0) {
    state.SkipWithError("wrk is not installed (scripts/install-deps)");
    return;
  }
  SmscSink sink;
  Gateway gateway(sink.port(), connections, kOutSessions, window, persist, csm);
  const char *fault = gateway.StartFault([&] { return sink.binds() >= kOutSessions; },
                                         "kivd's outgoing sessions did not bind to the sink");
  if (fault != nullptr) {
    state.SkipWithError(fault);
    return;
  }
  FixedReplyServer ceiling;
  // Every message the sink sees counts: none carries a ledger index, so each is a "stray".
  auto ledger = std::make_shared<Ledger>(0);
  WrkRun fixed, send;
  long arrived = 0, drained = 0;
  double raw_syncs = 0;
  benchproc::ProcSample harness;  // wrk and this process over the ceiling run
  benchproc::Cost kivd;           // kivd over the run through it
  for (auto _ : state) {
    const int64_t t = now_ns();
    raw_syncs = gateway.RawSyncRate(0.3);
    const benchproc::ProcSample h0 =
        benchproc::rusage_sample(RUSAGE_SELF) + benchproc::rusage_sample(RUSAGE_CHILDREN);
    fixed = RunWrk("http://127.0.0.1:" + std::to_string(ceiling.port()) + kQuery, threads,
                   connections, seconds);
    harness =
        benchproc::rusage_sample(RUSAGE_SELF) + benchproc::rusage_sample(RUSAGE_CHILDREN) - h0;
    sink.Use(ledger);
    kivd.Begin(gateway.pid());
    send = RunWrk("http://127.0.0.1:" + std::to_string(gateway.in_port()) + kQuery, threads,
                  connections, seconds);
    kivd.End();
    arrived = ledger->strays();
    const long answered = send.requests - send.not_ok;
    kivdtest::eventually([&] { return ledger->strays() >= answered; }, kDrainSeconds);
    drained = ledger->strays();
    sink.Use(nullptr);
    state.SetIterationTime(static_cast<double>(now_ns() - t) / 1e9);
  }
  const bool stopped = gateway.Stop();
  if (!fixed.ok || !send.ok) {
    fprintf(stderr, "%s\n%s\n", fixed.output.c_str(), send.output.c_str());
    state.SkipWithError("wrk failed");
    return;
  }
  const long answered = send.requests - send.not_ok;
  if (drained < answered) {
    state.SkipWithError("requests answered 200 whose messages never reached the sink");
    return;
  }
  if (!stopped) {
    state.SkipWithError("kivd did not stop cleanly");
    return;
  }
  state.counters["send/s"] = static_cast<double>(arrived) / send.seconds;
  state.counters["answered/s"] = static_cast<double>(answered) / send.seconds;
  state.counters["ceiling/s"] = static_cast<double>(fixed.requests) / fixed.seconds;
  state.counters["send_per_ceiling"] =
      fixed.requests > 0 ? (static_cast<double>(arrived) / send.seconds) /
                               (static_cast<double>(fixed.requests) / fixed.seconds)
                         : 0;
  state.counters["raw_sync/s"] = raw_syncs;
  state.counters["non_2xx"] = static_cast<double>(send.not_ok);
  state.counters["socket_errors"] = static_cast<double>(send.errors);
  state.counters["kivd_cpu_us/msg"] = kivd.CpuUs(answered);
  state.counters["kivd_cs/msg"] = kivd.Switches(answered);
  state.counters["entries_per_sync"] = kivd.EntriesPerSync(answered);
  state.counters["harness_cpu_us/msg"] =
      benchproc::per_message(harness.cpu_s, fixed.requests) * 1e6;
  state.counters["harness_cs/msg"] =
      benchproc::per_message(static_cast<double>(harness.switches), fixed.requests);
  if (persist) {
    const double rate = static_cast<double>(arrived) / send.seconds;
    char label[64];
    snprintf(label, sizeof label, "send/s %.4g>=100000 %s", rate,
             rate >= 100000 ? "ok" : "NOT MET");
    state.SetLabel(label);
  }
}

BENCHMARK(BM_HttpSendBesideCeiling)
    ->ArgNames({"threads", "connections", "window", "seconds", "persist", "csm"})
    ->Args({8, 64, 100, 5, 1, 0})
    ->Args({8, 64, 100, 5, 1, 1})
    ->Args({8, 64, 100, 5, 0, 0})
    ->Args({8, 64, 100, 5, 0, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
