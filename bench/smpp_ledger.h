// Benchmark helper: the ledger of an SMPP relay measurement, which follows every message from the
// sender to the sink, and the clock its times are taken on.
//
// Per message index (session * kPerSession + n) it keeps the send time, whether the sender had it
// accepted and how often and how late it arrived at the sink; in a ledger made for receipts also
// when the sink wrote the message's receipt and how often and how late that receipt reached the
// sender. Each time is written before the write that carries its message and read after the read
// that brought it, so the relaxed atomics only keep the threads formally apart. The sink holds the
// ledger of the phase by a shared pointer (LedgerInUse), so a late arrival never touches a ledger
// already gone.
#ifndef KIV_BENCH_SMPP_LEDGER_H
#define KIV_BENCH_SMPP_LEDGER_H

#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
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
  explicit Ledger(int sessions, bool receipts = false)
      : n_(static_cast<size_t>(sessions) * kPerSession),
        sent_(new std::atomic<int64_t>[n_]()),
        late_us_(new std::atomic<int32_t>[n_]()),
        accepted_(new std::atomic<uint8_t>[n_]()),
        seen_(new std::atomic<uint8_t>[n_]()) {
    if (!receipts) return;
    receipt_sent_.reset(new std::atomic<int64_t>[n_]());
    receipt_late_us_.reset(new std::atomic<int32_t>[n_]());
    receipt_seen_.reset(new std::atomic<uint8_t>[n_]());
  }
  bool receipts() const { return receipt_seen_ != nullptr; }

  void Sent(size_t i, int64_t at) { sent_[i].store(at, std::memory_order_relaxed); }
  void Accepted(size_t i) {
    if (i >= n_ || accepted_[i].exchange(1, std::memory_order_relaxed) != 0) return;
    accepted_n_.fetch_add(1, std::memory_order_relaxed);
  }
  // A submit answered with a status other than 0.
  void Refused() { refused_.fetch_add(1, std::memory_order_relaxed); }
  long refused() const { return refused_.load(std::memory_order_relaxed); }
  // An arrival at the sink at time at: the first of an index counts and keeps its latency (true),
  // a further one is a duplicate, an index never handed out is a stray.
  bool Arrived(size_t i, int64_t at) {
    if (i >= n_ || sent_[i].load(std::memory_order_relaxed) == 0) {
      strays_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    if (seen_[i].fetch_add(1, std::memory_order_relaxed) != 0) {
      duplicates_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    late_us_[i].store(Us(at - sent_[i].load(std::memory_order_relaxed)),
                      std::memory_order_relaxed);
    arrivals_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  // Receipts (a ledger made for them). The sink wrote the receipt of message i at time at.
  void ReceiptSent(size_t i, int64_t at) {
    if (receipts() && i < n_) receipt_sent_[i].store(at, std::memory_order_relaxed);
  }
  // The sender read a receipt for message i at time at: the first counts and keeps its latency
  // from the sink's write, a further one is a duplicate; one for a message whose receipt was
  // never written (or for no message the sender knows: i out of range) is a stray. True for
  // the first.
  bool ReceiptArrived(size_t i, int64_t at) {
    if (!receipts() || i >= n_ || receipt_sent_[i].load(std::memory_order_relaxed) == 0) {
      receipt_strays_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    if (receipt_seen_[i].fetch_add(1, std::memory_order_relaxed) != 0) {
      receipt_duplicates_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    receipt_late_us_[i].store(Us(at - receipt_sent_[i].load(std::memory_order_relaxed)),
                              std::memory_order_relaxed);
    receipts_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  long receipts_arrived() const { return receipts_.load(std::memory_order_relaxed); }
  long receipt_duplicates() const { return receipt_duplicates_.load(std::memory_order_relaxed); }
  long receipt_strays() const { return receipt_strays_.load(std::memory_order_relaxed); }
  // Accepted by the receiving side and no receipt (yet) at the sender.
  long ReceiptsMissing() const {
    long n = 0;
    for (size_t i = 0; receipts() && i < n_; i++)
      if (accepted_[i].load(std::memory_order_relaxed) &&
          !receipt_seen_[i].load(std::memory_order_relaxed))
        n++;
    return n;
  }
  // The q-quantile of the receipts' latencies in microseconds; -1 when none arrived.
  double ReceiptLatencyUs(double q) const {
    return receipts() ? Quantile(receipt_seen_.get(), receipt_late_us_.get(), q) : -1;
  }

  // The most messages accepted and not yet at the sink that the senders let wait (0: no limit):
  // a sender sends nothing new while the backlog is full, so that what a relay takes in faster
  // than it hands on stays a bounded drain.
  void LimitBacklog(long most) { backlog_max_ = most; }
  bool BacklogFull() const { return backlog_max_ > 0 && accepted() - arrivals() >= backlog_max_; }

  // Set by a session that ran out of indices before its time was up: the load has thinned since.
  // The first such session notes when, and how many messages had arrived by then.
  void SetCapped() {
    if (capped_.load()) return;
    std::lock_guard<std::mutex> g(capped_mu_);
    if (capped_.load()) return;
    capped_at_ = now_ns();
    capped_arrivals_ = arrivals();
    capped_.store(true);
  }
  bool capped() const { return capped_.load(); }
  // When the first session ran out, and the arrivals then (valid once capped()).
  int64_t capped_at() const {
    std::lock_guard<std::mutex> g(capped_mu_);
    return capped_at_;
  }
  long capped_arrivals() const {
    std::lock_guard<std::mutex> g(capped_mu_);
    return capped_arrivals_;
  }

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
  // The drain after a load: waits until as many arrived as were accepted, at most total_s, and
  // gives up sooner when none arrived for idle_s (a relay that stopped delivering).
  void AwaitArrivals(int total_s, int idle_s) const {
    const int64_t end = now_ns() + total_s * 1'000'000'000LL;
    long seen = arrivals();
    int64_t seen_at = now_ns();
    while (arrivals() < accepted() && now_ns() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const long now_seen = arrivals();
      if (now_seen != seen) {
        seen = now_seen;
        seen_at = now_ns();
      } else if (now_ns() - seen_at > idle_s * 1'000'000'000LL) {
        return;
      }
    }
  }
  // The q-quantile (0..1) of the arrival latencies in microseconds; -1 when none arrived.
  double LatencyUs(double q) const { return Quantile(seen_.get(), late_us_.get(), q); }

 private:
  static int32_t Us(int64_t ns) {
    return static_cast<int32_t>(std::clamp<int64_t>(ns / 1000, INT32_MIN, INT32_MAX));
  }
  // The q-quantile of late_us over the indices seen.
  double Quantile(const std::atomic<uint8_t> *seen, const std::atomic<int32_t> *late_us,
                  double q) const {
    std::vector<int32_t> v;
    for (size_t i = 0; i < n_; i++)
      if (seen[i].load(std::memory_order_relaxed)) v.push_back(late_us[i].load());
    if (v.empty()) return -1;
    const size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return v[k];
  }

  size_t n_;
  std::unique_ptr<std::atomic<int64_t>[]> sent_;
  std::unique_ptr<std::atomic<int32_t>[]> late_us_;
  std::unique_ptr<std::atomic<uint8_t>[]> accepted_, seen_;
  std::unique_ptr<std::atomic<int64_t>[]> receipt_sent_;  // receipts only
  std::unique_ptr<std::atomic<int32_t>[]> receipt_late_us_;
  std::unique_ptr<std::atomic<uint8_t>[]> receipt_seen_;
  std::atomic<long> accepted_n_{0}, refused_{0}, arrivals_{0}, duplicates_{0}, strays_{0};
  std::atomic<long> receipts_{0}, receipt_duplicates_{0}, receipt_strays_{0};
  std::atomic<bool> capped_{false};
  mutable std::mutex capped_mu_;
  int64_t capped_at_ = 0;      // under capped_mu_
  long capped_arrivals_ = 0;   // under capped_mu_
  long backlog_max_ = 0;  // set before the senders start
};

// The ledger a receiving peer marks in, swapped between phases (null: none). A reader takes it
// for the batch in hand, so a phase's ledger lives on until its last late mark.
class LedgerInUse {
 public:
  void Use(std::shared_ptr<Ledger> ledger) {
    std::lock_guard<std::mutex> g(mu_);
    ledger_ = std::move(ledger);
  }
  std::shared_ptr<Ledger> Current() const {
    std::lock_guard<std::mutex> g(mu_);
    return ledger_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Ledger> ledger_;  // under mu_
};

}  // namespace smppload

#endif  // KIV_BENCH_SMPP_LEDGER_H
