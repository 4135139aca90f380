// The delivery-report store with 1,000,000 pending records, each as the message road leaves it:
// requested by dlr_add for a message with a 20-character id and 11-digit addresses, then re-keyed
// by dlr_update with a 10-character SMSC id. The backend is replaced by no-ops below, so only the
// in-memory store is measured.
//
// Memory: heap growth (mallinfo2: chunks in use and mapped blocks) per record with every index,
// beside the same ids and keywords in std::unordered_map<std::string, void*>; goal under 300
// bytes per record. The breakdown splits it into the compact records, the id and keyword tables
// and the rest (the ordered lists); packing and unpacking one record in the backend's format give
// the price of a save and a load.
// Matching: dlr_extract of a receipt and dlr_release in random order over the pending records
// (each record expanded from its compact form when taken, packed again when given back), beside
// std::unordered_map<std::string, void*>::find of the same keys; goal a third of its rate or
// more. The store's keyword and id lookups alone, the same record over and over (every line
// cached: the take's and release's own work), and the baseline with its nodes spread as the
// store's are, show where the time goes.
//
// One thread; the store is built once and shared by the benchmarks of a run.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "connector/connector.h"
#include "connector/core/core.h"
#include "message/queuetype.h"
#include "message/storage.h"
#include "services/dlr.h"
#include "services/dlr_db.h"
#include "services/dlr_match.h"
#include "services/dlr_records.h"

// The store without a backend: saves succeed, there is nothing to remove.
int dlr_db_save(dlr_t *) { return 0; }
int dlr_db_save_unsynced(dlr_t *) { return 0; }
void dlr_db_remove(dlr_t *) {}

namespace {

// The pending records: 1,000,000, or KIV_BENCH_DLR_RECORDS for a quick run (a sanitizer build).
const int kRecords = [] {
  const char *n = getenv("KIV_BENCH_DLR_RECORDS");
  return n != nullptr && atoi(n) > 0 ? atoi(n) : 1000000;
}();
constexpr double kGoalBytes = 300;
constexpr double kGoalShare = 1.0 / 3;

// Bytes in use: the heap's chunks and the blocks malloc maps apart (large tables and arrays).
long in_use() {
  malloc_trim(0);
  struct mallinfo2 mi = mallinfo2();
  return static_cast<long>(mi.uordblks + mi.hblkhd);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Record i's texts: distinct ids, SMSC ids and addresses; the SMSC ids are a permutation of the
// ten-digit numbers, so none repeats and none has a leading zero.
struct Keys {
  std::vector<std::string> ids, keywords;
  explicit Keys(int n) {
    ids.reserve(n);
    keywords.reserve(n);
    char buf[32];
    for (int i = 0; i < n; i++) {
      snprintf(buf, sizeof buf, "%08x%012llx", 0x5f3a0000u + static_cast<unsigned>(i >> 20),
               0x1c0000000ull + static_cast<unsigned long long>(i) * 7919);
      ids.emplace_back(buf);
      snprintf(buf, sizeof buf, "%llu",
               1000000000ull + static_cast<unsigned long long>(i) * 2654435761ull % 9000000000ull);
      keywords.emplace_back(buf);
    }
  }
  static std::string address(const char *prefix, int i) {
    char buf[16];
    snprintf(buf, sizeof buf, "%s%07d", prefix, i % 10000000);
    return buf;
  }
};

// The pending records of the run and the connector they came in on.
class PendingStore {
 public:
  static PendingStore &get() {
    static PendingStore *p = new PendingStore;
    return *p;
  }
  const Keys &keys() const { return keys_; }
  connectorchild_t *cc() const { return cc_; }
  // Heap growth of filling the store from empty, bytes; 0 before the fill.
  double growth() const { return growth_; }
  // Add every record (once per run); false when the store refused one.
  bool fill() {
    if (filled_) return true;
    long before = in_use();
    for (int i = 0; i < kRecords; i++) {
      QE *qe = qe_create_at(1700000000 + i / 1000);
      // Numbered as the id state numbers a message; qe_option_add of a text id would draw a
      // fresh counter value from the id state file for every record.
      qe->id_private = i + 1;
      snprintf(qe->id_s, sizeof qe->id_s, "%s", keys_.ids[i].c_str());
      qe_option_add(qe, OZM_KEY_SOURCEADDR, Keys::address("4915", i).c_str());
      qe_option_add(qe, OZM_KEY_DESTADDR, Keys::address("4917", i).c_str());
      // Queued with a report request, then the SMSC answered the submit with its message id.
      dlr_add(cc_, qe, DLRVALUE_FINAL);
      dlr_update(cc_, qe, slice_from_str(keys_.keywords[i].c_str()));
      qe_free0(qe);
    }
    if (dlr_count() != kRecords) return false;
    growth_ = static_cast<double>(in_use() - before);
    filled_ = true;
    return true;
  }

 private:
  PendingStore() : keys_(kRecords) {
    ozm_init_options();
    connector_ = connector_create("smsc-in");
    cc_ = connectorchild_create(connector_, 0);
  }
  Keys keys_;
  connector_t *connector_ = nullptr;
  connectorchild_t *cc_ = nullptr;
  double growth_ = 0;
  bool filled_ = false;
};

// Memory per pending record: the baseline maps first, then the store, from the same keys.
void BM_DlrMemoryPerRecord(benchmark::State &state) {
  PendingStore &p = PendingStore::get();
  const Keys &k = p.keys();
  double id_map = 0, both_maps = 0, store = 0;
  for (auto _ : state) {
    {
      long before = in_use();
      std::unordered_map<std::string, void *> ids, keywords;
      for (int i = 0; i < kRecords; i++) ids.emplace(k.ids[i], nullptr);
      id_map = static_cast<double>(in_use() - before);
      for (int i = 0; i < kRecords; i++) keywords.emplace(k.keywords[i], nullptr);
      both_maps = static_cast<double>(in_use() - before);
    }
    if (!p.fill()) {
      state.SkipWithError("the store refused a record");
      break;
    }
    store = p.growth();
  }
  state.counters["records"] = dlr_count();
  state.counters["store_B_per_record"] = store / kRecords;
  state.counters["baseline_id_map_B"] = id_map / kRecords;
  state.counters["baseline_id+kw_maps_B"] = both_maps / kRecords;
  state.counters["goal_B"] = kGoalBytes;
  state.counters["goal_met"] = store > 0 && store / kRecords < kGoalBytes;
}

// Where the memory goes: the compact records and the tables (counted by the store, chunk by
// chunk) and the rest of the store's growth (the ordered lists).
void BM_DlrMemoryBreakdown(benchmark::State &state) {
  PendingStore &p = PendingStore::get();
  if (!p.fill()) {
    state.SkipWithError("the store refused a record");
    return;
  }
  double store = p.growth();
  dlr_store_bytes_t b{};
  for (auto _ : state) b = dlr_store_bytes();
  const double n = dlr_count() > 0 ? dlr_count() : 1;
  state.counters["sizeof_dlr_t"] = sizeof(dlr_t);
  state.counters["compact_record_B"] = b.nodes / n;
  state.counters["expanded_B"] = b.expanded / n;
  state.counters["tables_B"] = b.tables / n;
  state.counters["lists_and_rest_B"] = store / n - (b.nodes + b.expanded + b.tables) / n;
}

// A record's packed form (the backend's record format), the price of keeping idle records
// packed: packing one (a changed record given back), and unpacking it into a fresh dlr_t that
// is freed again (an unchanged record taken and given back). Also the packed size as one block.
class PackedSample {
 public:
  explicit PackedSample(benchmark::State &state) {
    vbuf_init0(&packed_);
    PendingStore &p = PendingStore::get();
    if (!p.fill()) {
      state.SkipWithError("the store refused a record");
      return;
    }
    const std::string &id = p.keys().ids[kRecords / 2];
    dlr_ = dlr_extractbyid(id.data(), static_cast<int>(id.size()));
    if (dlr_ == nullptr) {
      state.SkipWithError("record not found");
      return;
    }
    storage_pack_dlr(&packed_, dlr_);
    void *block = malloc(vbuf_length(&packed_));
    state.counters["packed_len"] = vbuf_length(&packed_);
    state.counters["packed_block_B"] = malloc_usable_size(block) + sizeof(size_t);
    free(block);
  }
  ~PackedSample() {
    vbuf_freeptr(&packed_);
    dlr_release(dlr_);
  }
  PackedSample(const PackedSample &) = delete;
  PackedSample &operator=(const PackedSample &) = delete;
  const dlr_t *dlr() const { return dlr_; }
  vbuf_t *packed() { return &packed_; }

 private:
  dlr_t *dlr_ = nullptr;
  vbuf_t packed_;
};

void BM_DlrPack(benchmark::State &state) {
  PackedSample sample(state);
  if (sample.dlr() == nullptr) return;
  for (auto _ : state) {
    vbuf_init(sample.packed());
    storage_pack_dlr(sample.packed(), sample.dlr());
    benchmark::DoNotOptimize(sample.packed()->len);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DlrUnpack(benchmark::State &state) {
  PackedSample sample(state);
  if (sample.dlr() == nullptr) return;
  const vbuf_t *packed = sample.packed();
  for (auto _ : state) {
    dlr_t *copy = dlr_create();
    if (storage_unpack_dlr(copy, vbuf_notnull(packed), static_cast<int>(vbuf_length(packed))) !=
        0) {
      state.SkipWithError("unpack failed");
      dlr_free(copy);
      break;
    }
    benchmark::DoNotOptimize(copy->keyword.len);
    dlr_free(copy);
  }
  state.SetItemsProcessed(state.iterations());
}

// Matching rate over the pending records in one random order, beside the baseline's finds of the
// same keys in the same order. Each pass visits every record once; the best pass counts.
template <typename Lookup>
double per_second(const std::vector<int> &order, Lookup lookup, bool *ok) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i : order)
    if (!lookup(i)) *ok = false;
  return static_cast<double>(order.size()) / seconds_since(t0);
}

std::vector<int> random_order() {
  std::vector<int> order(kRecords);
  for (int i = 0; i < kRecords; i++) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(42));
  return order;
}

// keys: the texts match looks up (ids or keywords), which the baseline finds.
void match_beside_baseline(benchmark::State &state, const std::vector<std::string> &keys,
                           bool (*match)(const std::string &key)) {
  std::unordered_map<std::string, void *> baseline;
  baseline.reserve(kRecords);
  for (int i = 0; i < kRecords; i++) baseline.emplace(keys[i], nullptr);
  std::vector<int> order = random_order();
  double store_rate = 0, baseline_rate = 0;
  bool ok = true;
  for (auto _ : state) {
    baseline_rate =
        std::max(baseline_rate,
                 per_second(
                     order, [&](int i) { return baseline.find(keys[i]) != baseline.end(); }, &ok));
    store_rate = std::max(store_rate, per_second(
                                          order, [&](int i) { return match(keys[i]); }, &ok));
  }
  if (!ok) state.SkipWithError("a record was not found");
  state.counters["matches_per_s"] = store_rate;
  state.counters["baseline_finds_per_s"] = baseline_rate;
  state.counters["share_of_baseline"] = baseline_rate > 0 ? store_rate / baseline_rate : 0;
  state.counters["goal_share"] = kGoalShare;
}

// The receipt as the SMPP driver hands it to matching; the connector's defaults match by the SMSC
// id alone (no DLRMINMATCHLENGTH, keyword not ignored).
bool by_receipt(const std::string &kw) {
  static dlrinfo_t *info = [] {
    dlrinfo_t *i = dlrinfo_create();
    i->status = OZM_STATUS_DELIVERED;
    return i;
  }();
  dlr_t *dlr = dlr_extract(PendingStore::get().cc(), kw.data(), static_cast<int>(kw.size()), info);
  dlr_release(dlr);
  return dlr != nullptr;
}

bool by_keyword(const std::string &kw) {
  dlr_t *dlr =
      dlr_extractbykeyword(slice_t{static_cast<uint32_t>(kw.size()), kw.data()}, nullptr, nullptr);
  dlr_release(dlr);
  return dlr != nullptr;
}

bool by_id(const std::string &id) {
  dlr_t *dlr = dlr_extractbyid(id.data(), static_cast<int>(id.size()));
  dlr_release(dlr);
  return dlr != nullptr;
}

void BM_DlrMatch(benchmark::State &state) {
  PendingStore &p = PendingStore::get();
  if (!p.fill()) {
    state.SkipWithError("the store refused a record");
    return;
  }
  match_beside_baseline(state, p.keys().keywords, by_receipt);
}

// The store's own part of a match: the keyword index walked without the receipt's tests.
void BM_DlrMatchByKeyword(benchmark::State &state) {
  PendingStore &p = PendingStore::get();
  if (!p.fill()) {
    state.SkipWithError("the store refused a record");
    return;
  }
  match_beside_baseline(state, p.keys().keywords, by_keyword);
}

void BM_DlrTakeById(benchmark::State &state) {
  PendingStore &p = PendingStore::get();
  if (!p.fill()) {
    state.SkipWithError("the store refused a record");
    return;
  }
  match_beside_baseline(state, p.keys().ids, by_id);
}

// Part of what the store's lookups pay: the baseline's finds when its nodes lie between records
// of the store's size, as the store's index nodes do, beside the same map built alone.
void BM_BaselineFindSpread(benchmark::State &state) {
  const Keys &k = PendingStore::get().keys();
  std::vector<int> order = random_order();
  double packed_rate = 0, spread_rate = 0;
  bool ok = true;
  for (auto _ : state) {
    std::unordered_map<std::string, void *> packed, spread;
    packed.reserve(kRecords);
    spread.reserve(kRecords);
    std::vector<void *> records;
    records.reserve(kRecords);
    for (int i = 0; i < kRecords; i++) packed.emplace(k.keywords[i], nullptr);
    for (int i = 0; i < kRecords; i++) {
      records.push_back(calloc(1, sizeof(dlr_t)));
      spread.emplace(k.keywords[i], records.back());
    }
    auto find = [&](std::unordered_map<std::string, void *> &m) {
      return per_second(
          order, [&](int i) { return m.find(k.keywords[i]) != m.end(); }, &ok);
    };
    for (int pass = 0; pass < 3; pass++) {
      packed_rate = std::max(packed_rate, find(packed));
      spread_rate = std::max(spread_rate, find(spread));
    }
    for (void *r : records) free(r);
  }
  if (!ok) state.SkipWithError("a key was not found");
  state.counters["finds_per_s"] = packed_rate;
  state.counters["spread_finds_per_s"] = spread_rate;
}

// The same record taken by its SMSC id and given back over and over: the take's and release's
// own work with every line cached, beside the random order's rate.
void BM_DlrMatchHot(benchmark::State &state) {
  PendingStore &p = PendingStore::get();
  if (!p.fill()) {
    state.SkipWithError("the store refused a record");
    return;
  }
  const std::string &kw = p.keys().keywords[kRecords / 2];
  for (auto _ : state) {
    if (!by_keyword(kw)) {
      state.SkipWithError("a record was not found");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_DlrMemoryPerRecord)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DlrMemoryBreakdown)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DlrPack);
BENCHMARK(BM_DlrUnpack);
BENCHMARK(BM_DlrMatch)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DlrMatchByKeyword)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DlrTakeById)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineFindSpread)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DlrMatchHot);
