// Routing decisions over a 10,000-line routing file: routelist_route (index, connector choice,
// no options applied) beside a plain scan of the per-line test over the same parsed lines.
//
// The file mixes destination prefixes of 2 to 8 digits with about 1% wildcard prefixes that have
// a literal head, 1% "=" exact addresses, 50 source lines, 10 expressions, 10 in-connector lines,
// 5 "?" lines and 5 keyword lines. 100,000 messages are prepared: 80% built to hit lines spread
// over the file, 20% hitting none. Before timing, every message is decided both ways and the
// decisions must be identical. BM_Interleaved times a batch of each side in turn and reports
// decisions per second of thread CPU time for both and their ratio. Goal: at least 1,000,000 decisions/s per core.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <time.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "message/ozm.h"
#include "message/queuetype.h"
#include "message/storage.h"
#include "policy/routelist_int.h"
#include "policy/routelisttype.h"

namespace {

constexpr int kLines = 10000;
constexpr int kMessages = 100000;
constexpr int kBatch = 2000;     // decisions per iteration of routelist_route
constexpr int kPlainBatch = 50;  // and of the plain scan

// Stand-in connectors: c0..c19 as targets, in0..in9 as in-connectors.
std::vector<std::string> *connector_names = nullptr;

connector_t *find_connector(slice_t name) {
  for (const std::string &c : *connector_names)
    if (name.len == c.size() && c.compare(0, c.size(), name.ptr, name.len) == 0)
      return reinterpret_cast<connector_t *>(const_cast<char *>(c.c_str()));
  return nullptr;
}
connectorgroup_t *find_group(slice_t) { return nullptr; }
slice_t connector_name(const connector_t *c) {
  return slice_from_str(reinterpret_cast<const char *>(c));
}

std::string Named(const char *head, int n) {
  std::string s(head);
  s += std::to_string(n);
  return s;
}

class Setup {
 public:
  Setup() : rng_(42) {
    ozm_init_options();
    connector_names = new std::vector<std::string>;
    for (int i = 0; i < 20; i++) connector_names->push_back(Named("c", i));
    for (int i = 0; i < 10; i++) connector_names->push_back(Named("in", i));
    routetarget_names_t n = {};
    n.find_connector = find_connector;
    n.find_group = find_group;
    n.connector_name = connector_name;
    routetarget_set_names(&n);
    char tmpl[] = "/tmp/kivroutebench.XXXXXX";
    dir_ = mkdtemp(tmpl);
    Build();
  }
  ~Setup() {
    for (QE *qe : messages_) qe_free0(qe);
    snap_.reset();
    routetarget_set_names(nullptr);
    delete connector_names;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const routelist_snapshot *snap() const { return snap_.get(); }
  const std::vector<QE *> &messages() const { return messages_; }
  int mismatches() const { return mismatches_; }

 private:
  struct Line {
    char kind;            // 'p' prefix, '=' exact, 'w' wildcard, '<' source, 'k' keyword,
                          // 'r' expression, 'i' in-connector, '?' condition
    std::string text;     // the prefix, address, head, or in-connector name
    std::string tail;     // the wildcard's last digit
  };

  std::string Digits(int n, char first_lo = '1', char first_hi = '8') {
    std::string s(1, static_cast<char>(std::uniform_int_distribution<int>(first_lo, first_hi)(rng_)));
    for (int i = 1; i < n; i++) s += static_cast<char>('0' + Int(10));
    return s;
  }
  int Int(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::string Target() {
    std::string t = Named("c", Int(20));
    if (Int(3) == 0) t += Named(",c", Int(20));
    return t;
  }

  void Build() {
    std::vector<Line> lines;
    for (int i = 0; i < 100; i++) lines.push_back({'w', Digits(2 + Int(4)), std::to_string(Int(10))});
    for (int i = 0; i < 100; i++) lines.push_back({'=', Digits(8 + Int(4)), ""});
    for (int i = 0; i < 50; i++) lines.push_back({'<', Digits(3 + Int(3)), ""});
    for (int i = 0; i < 7; i++) lines.push_back({'r', Digits(3), ""});
    for (int i = 0; i < 3; i++) lines.push_back({'r', "", ""});  // no literal head
    for (int i = 0; i < 10; i++) lines.push_back({'i', Named("in", i), ""});
    for (int i = 0; i < 5; i++) lines.push_back({'?', "", ""});
    for (int i = 0; i < 5; i++) lines.push_back({'k', Digits(2 + Int(3)), ""});
    while (lines.size() < kLines) lines.push_back({'p', Digits(2 + Int(7)), ""});
    std::shuffle(lines.begin(), lines.end(), rng_);

    std::string text;
    for (const Line &l : lines) {
      switch (l.kind) {
        case 'p': text += ">" + l.text; break;
        case '=': text += ">=" + l.text; break;
        case 'w': text += ">" + l.text + "*" + l.tail; break;
        case '<': text += "<" + l.text; break;
        case 'k': text += ">" + l.text; break;
        case 'r':
          text += l.text.empty() ? ">/[1-8]{3}0000[0-9]+$" : ">/" + l.text + "[0-9]{4}$";
          break;
        case 'i': text += l.text; break;
        case '?': text += Named("?DESTADDR^9999", Int(10)) + ",SOURCEADDR=1"; break;
      }
      text += " " + Target();
      if (l.kind == 'k') text += " KEYWORD=*:HELLO";
      text += "\n";
    }
    std::string path = dir_ + "/routing";
    std::ofstream(path) << text;
    snap_ = routelist_parse(slice_from_str(path.c_str()), nullptr);

    // Messages: 80% built from a random line that a message can be made to hit.
    std::vector<const Line *> hittable;
    for (const Line &l : lines)
      if (l.kind != 'r' && l.kind != '?') hittable.push_back(&l);
    for (int i = 0; i < kMessages; i++) {
      std::string dest = "9" + Digits(10, '0', '9'), source = Digits(8, '0', '0'), in = "smpp-in",
                  keyword;
      if (Int(10) < 8) {
        const Line &l = *hittable[Int(static_cast<int>(hittable.size()))];
        switch (l.kind) {
          case 'p': dest = l.text + Digits(std::max<int>(1, 11 - l.text.size()), '0', '9'); break;
          case '=': dest = l.text; break;
          case 'w': dest = l.text + Digits(4, '0', '9') + l.tail; break;
          case '<': source = l.text + Digits(4, '0', '9'); break;
          case 'k': dest = l.text + Digits(6, '0', '9'); keyword = "HELLO"; break;
          case 'i': in = l.text; break;
        }
      }
      QE *qe = qe_create_at(1700000000);
      qe_option_add(qe, OZM_KEY_DESTADDR, dest.c_str());
      qe_option_add(qe, OZM_KEY_SOURCEADDR, source.c_str());
      qe_option_add(qe, OZM_KEY_CONNECTOR, in.c_str());
      if (!keyword.empty()) qe_option_add(qe, OZM_KEY_KEYWORD, keyword.c_str());
      messages_.push_back(qe);
    }
    for (QE *qe : messages_) {
      connector_t *a = routelist_decide(nullptr, snap_.get(), qe, nullptr, 0);
      connector_t *b = routelist_decide(nullptr, snap_.get(), qe, nullptr, 1);
      if (a != b) mismatches_++;
      if (a != nullptr) routed_++;
    }
    fprintf(stderr, "routelist_bench: %zu lines parsed, %d of %d messages routed, %d decisions "
            "differ between the index and the plain scan\n", snap_->entries.size(), routed_,
            kMessages, mismatches_);
  }

  std::mt19937 rng_;
  std::string dir_;
  routelist_pin_t snap_;
  std::vector<QE *> messages_;
  int mismatches_ = 0;
  int routed_ = 0;
};

Setup *setup() {
  static Setup *s = new Setup;  // built once for all benchmarks of the run
  return s;
}

// CPU seconds of the calling thread: decisions per core, whatever else the machine runs.
double thread_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

void BM_Interleaved(benchmark::State &state) {
  Setup *s = setup();
  if (s->mismatches() != 0) {
    state.SkipWithError("the index and the plain scan decide differently");
    return;
  }
  const auto &msgs = s->messages();
  size_t next = 0, plain_next = 0;
  double ours = 0, plain = 0;
  long batches = 0;
  for (auto _ : state) {
    double start = thread_seconds();
    for (int i = 0; i < kBatch; i++) {
      benchmark::DoNotOptimize(routelist_decide(nullptr, s->snap(), msgs[next], nullptr, 0));
      next = (next + 1) % msgs.size();
    }
    ours += thread_seconds() - start;
    start = thread_seconds();
    for (int i = 0; i < kPlainBatch; i++) {
      benchmark::DoNotOptimize(routelist_decide(nullptr, s->snap(), msgs[plain_next], nullptr, 1));
      plain_next = (plain_next + 7919) % msgs.size();
    }
    plain += thread_seconds() - start;
    batches++;
  }
  if (batches == 0) return;
  double ours_rate = batches * kBatch / ours, plain_rate = batches * kPlainBatch / plain;
  state.counters["route_decisions_per_s"] = ours_rate;
  state.counters["plain_scan_decisions_per_s"] = plain_rate;
  state.counters["speedup"] = ours_rate / plain_rate;
  state.counters["goal_decisions_per_s"] = 1e6;
}
BENCHMARK(BM_Interleaved)->Unit(benchmark::kMillisecond);

}  // namespace
