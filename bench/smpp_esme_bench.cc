// Acknowledged SMPP submits per second with durable acknowledgements: in-repo windowed ESMEs (raw
// sockets on loopback) bind to an incoming SMPP connector of the connector framework running in
// this process, with the LevelDB message store and PERSISTFILES on, and keep a window of submit_sm
// open; a submit_sm_resp 0 leaves the gateway only after the message's synced save. Accepted
// messages queue on an outgoing connector whose peer never answers, so every message stays stored.
//
// Beside it, in the same run, the raw rate of one writer putting the same records into LevelDB
// with a sync each: what the gateway would reach if every acknowledgement paid its own sync.
// Reported: acked/s, raw_put/s, their ratio, and entries per sync (how many messages one synced
// write of the group commit carried); and what the gateway spent per acknowledged submit, CPU
// (gw_cpu_us/msg) and context switches (gw_cs/msg): this process's figures less those of the ESME
// threads, each read by the thread itself, whose own figures stand beside them as the harness's
// (load_cpu_us/msg, load_cs/msg). Goals (8 cores): one session at window 100 at least 30,000
// acknowledged submits/s, 16 sessions at least 150,000/s.
//
// A second benchmark gives the same load to kivd as a child process, with the figures read from
// outside (below).
//
// IDWINDOW is raised so that message ids are reserved in blocks (an operator's setting for such
// rates: with blocks of one every id costs a sync of its own).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "bench/bench_kivd.h"
#include "bench/bench_proc.h"
#include "bench/bench_product.h"
#include "bench/smpp_load.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/group/group.h"
#include "connector/receive/receive.h"
#include "connector/session/session.h"
#include "message/store/ldb.h"
#include "message/store/qe_commit.h"
#include "protocol/smpp/smpp_op.h"
#include "tests/base/loopback.h"

// Defined with the closing of connectors.
void connector_shutdown(void);

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSessionsMax = 16;
constexpr double kRunSeconds = 2.0;
constexpr const char *kText = "Hello, this is a typical short message of a user.";

void put32(std::string *s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s->push_back(static_cast<char>(v >> shift));
}
uint32_t get32(const char *p) {
  const auto *u = reinterpret_cast<const unsigned char *>(p);
  return uint32_t{u[0]} << 24 | uint32_t{u[1]} << 16 | uint32_t{u[2]} << 8 | u[3];
}

std::string pdu(uint32_t id, uint32_t trn, const std::string &body) {
  std::string out;
  put32(&out, static_cast<uint32_t>(16 + body.size()));
  put32(&out, id);
  put32(&out, 0);
  put32(&out, trn);
  return out + body;
}

std::string cstr(const char *s) { return std::string(s) + '\0'; }

std::string submit_body() {
  std::string b = cstr("");                            // service_type
  b += '\1'; b += '\1'; b += cstr("4711");             // source
  b += '\1'; b += '\1'; b += cstr("4917612345678");    // destination
  b += '\0'; b += '\0'; b += '\0';                     // esm_class, protocol_id, priority
  b += cstr(""); b += cstr("");                        // schedule, validity
  b += '\0'; b += '\0'; b += '\0'; b += '\0';          // registered, replace, coding, default
  b += static_cast<char>(strlen(kText));
  b += kText;
  return b;
}

// One ESME session: bind as transceiver, then keep `window` submits outstanding until the deadline,
// then collect the outstanding answers. Counts the submit_sm_resp 0 with a message id.
class Esme {
 public:
  explicit Esme(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 500; i++) {
      if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return;
      }
      close(fd_);
      fd_ = socket(AF_INET, SOCK_STREAM, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close(fd_);
    fd_ = -1;
  }
  ~Esme() {
    if (fd_ >= 0) close(fd_);
  }

  bool Bind() {
    std::string body = cstr("esme") + cstr("secret") + cstr("") + '\x34' + '\0' + '\0' + cstr("");
    if (!Write(pdu(SMPP_OP_BIND_TRANSCEIVER, 1, body))) return false;
    uint32_t id = 0, status = 1;
    return Next(&id, &status, nullptr, 5000) && id == (SMPP_OP_BIND_TRANSCEIVER | SMPP_RESPONSE_BIT) &&
           status == 0;
  }

  // Submits with `window` outstanding until `until`; the acknowledged count, or -1 on a fault.
  long Run(int window, Clock::time_point until) {
    const std::string body = submit_body();
    uint32_t trn = 2;
    int outstanding = 0;
    long acked = 0;
    std::string batch;
    for (;;) {
      const bool sending = Clock::now() < until;
      batch.clear();
      while (sending && outstanding < window) {
        batch += pdu(SMPP_OP_SUBMIT_SM, trn++, body);
        outstanding++;
      }
      if (!batch.empty() && !Write(batch)) return -1;
      if (outstanding == 0) break;
      // At least one answer, then whatever else is buffered.
      uint32_t id = 0, status = 0;
      bool got_id = false;
      if (!Next(&id, &status, &got_id, 10000)) return -1;
      do {
        if (id != (SMPP_OP_SUBMIT_SM | SMPP_RESPONSE_BIT)) return -1;
        outstanding--;
        if (status == 0 && got_id) acked++;
      } while (Buffered() && Next(&id, &status, &got_id, 0));
    }
    return acked;
  }

 private:
  bool Write(const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  bool Buffered() const { return in_.size() - at_ >= 16 && in_.size() - at_ >= get32(&in_[at_]); }
  // The next whole PDU within timeout_ms.
  bool Next(uint32_t *id, uint32_t *status, bool *got_id, int timeout_ms) {
    while (!Buffered()) {
      if (at_ > 0) {
        in_.erase(0, at_);
        at_ = 0;
      }
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) return false;
      char buf[65536];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in_.append(buf, static_cast<size_t>(n));
    }
    const uint32_t len = get32(&in_[at_]);
    if (len < 16) return false;
    *id = get32(&in_[at_ + 4]);
    *status = get32(&in_[at_ + 8]);
    if (got_id != nullptr) *got_id = len > 17 && in_[at_ + 16] != '\0';
    at_ += len;
    return true;
  }

  int fd_ = -1;
  std::string in_;
  size_t at_ = 0;
};

// The gateway in this process: the two connectors with their threads and the store.
struct Gateway {
  int port = loopback_free_port();
  BenchProduct product;
  mutex_t *startlock = nullptr;

  static std::string Config(int port) {
    return "PERSISTFILES=1\nIDWINDOW=1000000\n"
           "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=" +
           std::to_string(kSessionsMax + 2) + "\nADDRESS=127.0.0.1:" + std::to_string(port) +
           "\nROUTE=out\n>\n"
           "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
           std::to_string(loopback_free_port()) + "\nRETRYTIME=600\n>\n";
  }
  Gateway() : product("/tmp/kivbench-esme.XXXXXX", Config(port), true) {
    product.OpenStore();
    startlock = mutex_create();
    connector_set_startlock(startlock);
    mutex_lock(startlock);
    connector_start_threads();
    mutex_unlock(startlock);
  }
  ~Gateway() {
    connector_shutdown();
    zrtthread_joinzombies();
    connector_set_startlock(nullptr);
    mutex_free(startlock);
  }
};

Gateway *gateway() {
  static Gateway *g = new Gateway();  // lives until exit: its threads must not outlive it
  return g;
}

// One writer putting the gateway's kind of record into LevelDB with a sync each, for `seconds`.
double raw_synced_put_rate(double seconds) {
  connector_t *out = connector_find(slice_from_str("out"));
  connectorchild_t *cc = connector_getchild(connector_find(slice_from_str("in")), 0);
  QE *qe = bench_typical_message(cc);
  qe_db_getid(qe);
  std::string value;
  vbuf_t buf;
  vbuf_init3(&buf, 4096, 0);
  qe_db_pack_and_store(out, qe, &buf, [](connector_t *, QE *, vbuf_t *) { return 0; });
  value.assign(buf.ptr, buf.len);
  vbuf_freeptr(&buf);
  qe_free(qe);
  leveldb_t *db = ldb_open("rawput");
  if (db == nullptr) return 0;
  long n = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  while (elapsed < seconds) {
    const std::string key = std::to_string(1000000000000LL + n);
    if (ldb_update_record4(db, key.data(), static_cast<int>(key.size()), value.data(),
                           static_cast<int>(value.size()), 1) != 0)
      break;
    n++;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  }
  ldb_close(db);
  return elapsed > 0 ? n / elapsed : 0;
}

// One run of the sessions: each keeps `window` submits open for kRunSeconds.
struct SessionsRun {
  bool ok = false;
  long acked = 0;
  double seconds = 0;
  benchproc::ProcSample load;  // what the ESME threads spent, each read by the thread itself
};
SessionsRun run_sessions(std::vector<std::unique_ptr<Esme>> &esmes, int window) {
  SessionsRun r;
  const size_t n = esmes.size();
  std::vector<long> acked(n, 0);
  std::vector<benchproc::ProcSample> spent(n);
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(kRunSeconds));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < n; i++)
    threads.emplace_back([&, i] {
      const benchproc::ProcSample t0 = benchproc::rusage_sample(RUSAGE_THREAD);
      acked[i] = esmes[i]->Run(window, until);
      spent[i] = benchproc::rusage_sample(RUSAGE_THREAD) - t0;
    });
  for (std::thread &t : threads) t.join();
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (const benchproc::ProcSample &t : spent) r.load = r.load + t;
  r.ok = true;
  for (long a : acked) {
    r.ok = r.ok && a >= 0;
    r.acked += a > 0 ? a : 0;
  }
  return r;
}

// sessions ESMEs bound to port; empty when one could not bind.
std::vector<std::unique_ptr<Esme>> bind_sessions(int port, int sessions) {
  std::vector<std::unique_ptr<Esme>> esmes;
  for (int i = 0; i < sessions; i++) {
    esmes.push_back(std::make_unique<Esme>(port));
    if (!esmes.back()->Bind()) return {};
  }
  return esmes;
}

// The label of a case: the rate beside its goal.
void label_goal(benchmark::State &state, int sessions, double rate) {
  state.SetLabel(benchkivd::goal("acked/s", rate, ">=", sessions >= 16 ? 150000 : 30000));
}

void BM_AcknowledgedSubmits(benchmark::State &state) {
  const int sessions = static_cast<int>(state.range(0));
  const int window = static_cast<int>(state.range(1));
  Gateway *g = gateway();
  const double raw = raw_synced_put_rate(0.5);
  std::vector<std::unique_ptr<Esme>> esmes = bind_sessions(g->port, sessions);
  if (esmes.empty()) {
    state.SkipWithError("bind failed");
    return;
  }
  long acked_total = 0;
  double seconds_total = 0;
  long syncs = 0, entries = 0;
  benchproc::ProcSample all, load;  // this process; the ESME threads
  for (auto _ : state) {
    const long syncs0 = qe_db_commit_syncs(), entries0 = qe_db_commit_entries();
    const benchproc::ProcSample self0 = benchproc::rusage_sample(RUSAGE_SELF);
    const SessionsRun run = run_sessions(esmes, window);
    all = all + (benchproc::rusage_sample(RUSAGE_SELF) - self0);
    load = load + run.load;
    state.SetIterationTime(run.seconds);
    if (!run.ok) {
      state.SkipWithError("session fault");
      return;
    }
    acked_total += run.acked;
    seconds_total += run.seconds;
    syncs += qe_db_commit_syncs() - syncs0;
    entries += qe_db_commit_entries() - entries0;
  }
  const double rate = seconds_total > 0 ? acked_total / seconds_total : 0;
  state.counters["acked/s"] = rate;
  state.counters["raw_put/s"] = raw;
  state.counters["acked_per_raw"] = raw > 0 ? rate / raw : 0;
  state.counters["entries_per_sync"] = syncs > 0 ? static_cast<double>(entries) / syncs : 0;
  const benchproc::ProcSample gateway = all - load;
  state.counters["gw_cpu_us/msg"] = benchproc::per_message(gateway.cpu_s, acked_total) * 1e6;
  state.counters["gw_cs/msg"] =
      benchproc::per_message(static_cast<double>(gateway.switches), acked_total);
  state.counters["load_cpu_us/msg"] = benchproc::per_message(load.cpu_s, acked_total) * 1e6;
  state.counters["load_cs/msg"] =
      benchproc::per_message(static_cast<double>(load.switches), acked_total);
  label_goal(state, sessions, rate);
}

BENCHMARK(BM_AcknowledgedSubmits)
    ->ArgNames({"sessions", "window"})
    ->Args({1, 100})
    ->Args({16, 100})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The same load into kivd as a child process (the one built here, or the one $KIVD names), beside
// the same ESMEs against the in-repo SMSC sink, which answers every submit at once (ceiling/s):
// what the load program manages without a gateway. kivd's CPU and context switches per
// acknowledged submit, and submits per fsync/fdatasync of kivd (entries_per_sync; -1 without
// the tracepoints), beside the synced writes one writer gets from the disk (raw_sync/s).
void BM_AcknowledgedSubmitsKivd(benchmark::State &state) {
  const int sessions = static_cast<int>(state.range(0));
  const int window = static_cast<int>(state.range(1));
  const int port = loopback_free_port();
  benchkivd::Kivd kivd(port, "BACKEND_QE=LEVELDB\n" + Gateway::Config(port));
  if (!kivd.up()) {
    fprintf(stderr, "%s", kivd.log().c_str());
    state.SkipWithError("kivd did not start");
    return;
  }
  smppload::SmscSink sink;
  SessionsRun direct, through;
  benchproc::Cost cost;
  double raw = 0;
  for (auto _ : state) {
    raw = kivd.RawSyncRate(0.3);
    std::vector<std::unique_ptr<Esme>> to_sink = bind_sessions(sink.port(), sessions);
    std::vector<std::unique_ptr<Esme>> to_kivd = bind_sessions(port, sessions);
    if (to_sink.empty() || to_kivd.empty()) {
      state.SkipWithError("bind failed");
      return;
    }
    direct = run_sessions(to_sink, window);
    cost.Begin(kivd.pid());
    through = run_sessions(to_kivd, window);
    cost.End();
    state.SetIterationTime(through.seconds);
  }
  const bool stopped = kivd.Stop();
  if (!direct.ok || !through.ok) {
    state.SkipWithError("session fault");
    return;
  }
  if (!stopped) {
    state.SkipWithError("kivd did not stop cleanly");
    return;
  }
  const double rate = through.seconds > 0 ? through.acked / through.seconds : 0;
  state.counters["acked/s"] = rate;
  state.counters["ceiling/s"] = direct.seconds > 0 ? direct.acked / direct.seconds : 0;
  state.counters["raw_sync/s"] = raw;
  state.counters["entries_per_sync"] = cost.EntriesPerSync(through.acked);
  state.counters["kivd_cpu_us/msg"] = cost.CpuUs(through.acked);
  state.counters["kivd_cs/msg"] = cost.Switches(through.acked);
  state.counters["load_cpu_us/msg"] = benchproc::per_message(direct.load.cpu_s, direct.acked) * 1e6;
  state.counters["load_cs/msg"] =
      benchproc::per_message(static_cast<double>(direct.load.switches), direct.acked);
  label_goal(state, sessions, rate);
}

BENCHMARK(BM_AcknowledgedSubmitsKivd)
    ->ArgNames({"sessions", "window"})
    ->Args({16, 100})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
