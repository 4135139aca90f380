// Benchmark helper: the ledger of an SMPP relay measurement, which follows every message from the
// sender to the sink, and the clock its times are taken on.
//
// Per message index (session * kPerSession + n) it keeps the send time, whether the sender had it
// accepted and how often and how late it arrived at the sink. The sender writes its index's send
// time before the write that carries it and the sink reads it after the read that brought it, so
// the relaxed atomics only keep the two threads formally apart. The sink holds the ledger of the
// phase by a shared pointer, so a late arrival never touches a ledger already gone.
#ifndef KIV_BENCH_SMPP_LEDGER_H
#define KIV_BENCH_SMPP_LEDGER_H

#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace smppload {

// Most messages one session sends in one phase (the ledger has room for that many per session).
constexpr uint32_t kPerSession = 1u << 19;

// The clock every time in the ledger is taken on: steady, in nanoseconds.
inline int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What one phase sent, had accepted and saw arrive, per message index (session * kPerSession + n).
class Ledger {
 public:
  explicit Ledger(int sessions)
      : n_(static_cast<size_t>(sessions) * kPerSession),
        sent_(new std::atomic<int64_t>[n_]()),
        late_us_(new std::atomic<int32_t>[n_]()),
        accepted_(new std::atomic<uint8_t>[n_]()),
        seen_(new std::atomic<uint8_t>[n_]()) {}

  void Sent(size_t i, int64_t at) { sent_[i].store(at, std::memory_order_relaxed); }
  void Accepted(size_t i) {
    if (i >= n_ || accepted_[i].exchange(1, std::memory_order_relaxed) != 0) return;
    accepted_n_.fetch_add(1, std::memory_order_relaxed);
  }
  // A submit answered with a status other than 0.
  void Refused() { refused_.fetch_add(1, std::memory_order_relaxed); }
  long refused() const { return refused_.load(std::memory_order_relaxed); }
  // An arrival at the sink at time at: the first of an index counts and keeps its latency, a
  // further one is a duplicate, an index never handed out is a stray.
  void Arrived(size_t i, int64_t at) {
    if (i >= n_ || sent_[i].load(std::memory_order_relaxed) == 0) {
      strays_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (seen_[i].fetch_add(1, std::memory_order_relaxed) != 0) {
      duplicates_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    const int64_t us = (at - sent_[i].load(std::memory_order_relaxed)) / 1000;
    late_us_[i].store(static_cast<int32_t>(std::min<int64_t>(us, INT32_MAX)),
                      std::memory_order_relaxed);
    arrivals_.fetch_add(1, std::memory_order_relaxed);
  }

  // Set by a session that ran out of indices before its time was up: the load has thinned since.
  void SetCapped() { capped_.store(true); }
  bool capped() const { return capped_.load(); }

  long arrivals() const { return arrivals_.load(std::memory_order_relaxed); }
  long duplicates() const { return duplicates_.load(std::memory_order_relaxed); }
  long strays() const { return strays_.load(std::memory_order_relaxed); }
  // Accepted by the receiving side and not (yet) at the sink.
  long Missing() const {
    long n = 0;
    for (size_t i = 0; i < n_; i++)
      if (accepted_[i].load(std::memory_order_relaxed) && !seen_[i].load(std::memory_order_relaxed))
        n++;
    return n;
  }
  long accepted() const { return accepted_n_.load(std::memory_order_relaxed); }
  // The q-quantile (0..1) of the arrival latencies in microseconds; -1 when none arrived.
  double LatencyUs(double q) const {
    std::vector<int32_t> v;
    v.reserve(static_cast<size_t>(arrivals()));
    for (size_t i = 0; i < n_; i++)
      if (seen_[i].load(std::memory_order_relaxed)) v.push_back(late_us_[i].load());
    if (v.empty()) return -1;
    const size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return v[k];
  }

 private:
  size_t n_;
  std::unique_ptr<std::atomic<int64_t>[]> sent_;
  std::unique_ptr<std::atomic<int32_t>[]> late_us_;
  std::unique_ptr<std::atomic<uint8_t>[]> accepted_, seen_;
  std::atomic<long> accepted_n_{0}, refused_{0}, arrivals_{0}, duplicates_{0}, strays_{0};
  std::atomic<bool> capped_{false};
};

}  // namespace smppload

#endif  // KIV_BENCH_SMPP_LEDGER_H
