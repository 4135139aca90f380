// The node tables and time lists of the delivery-report store (services/dlr_index.h).
#include "services/dlr_index.h"

#include <stddef.h>

#include <algorithm>
#include <functional>

namespace {

// A power of two, because slots are picked by masking with size - 1; doubling in grow keeps it
// one.
constexpr size_t kFirstSize = 1024;

uint64_t hash_of(std::string_view key) { return std::hash<std::string_view>()(key); }
// The tag comes from the hash's top 16 bits while the slot index comes from its low bits, so
// entries crowded into one run still tend to differ in tag.
uintptr_t tag_of(uint64_t hash) { return static_cast<uintptr_t>(hash >> 48) << 48; }
constexpr uintptr_t kTag = ~((uintptr_t{1} << 48) - 1);

bool by_id(const dlr_node_t *a, const dlr_node_t *b) { return dlr_node_id(a) < dlr_node_id(b); }

}  // namespace

// ---- tables ----

size_t DlrNodeTable::probe(std::string_view key, uint64_t hash) const {
  // Needs a non-empty table, so callers test for that first. The loop ends because insert keeps at
  // least a quarter of the slots empty.
  const size_t mask = slots_.size() - 1;
  const uintptr_t tag = tag_of(hash);
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uintptr_t s = slots_[i];
    if (s == 0) return i;
    if ((s & kTag) == tag && key_of_(node_of(s)) == key) return i;
  }
}

dlr_node_t *DlrNodeTable::find(std::string_view key) const {
  if (slots_.empty()) return nullptr;
  const uintptr_t s = slots_[probe(key, hash_of(key))];
  return s != 0 ? node_of(s) : nullptr;
}

void DlrNodeTable::insert(dlr_node_t *n) {
  // With 1024 slots, 768 nodes fit (768 * 4 = 3072, not above 1024 * 3); the 769th doubles the
  // table first. An empty table grows here too, before probe runs.
  if ((count_ + 1) * 4 > slots_.size() * 3) grow();
  const std::string_view key = key_of_(n);
  const uint64_t hash = hash_of(key);
  slots_[probe(key, hash)] = tag_of(hash) | reinterpret_cast<uintptr_t>(n);
  count_++;
}

void DlrNodeTable::grow() {
  std::vector<uintptr_t> bigger(slots_.empty() ? kFirstSize : slots_.size() * 2, 0);
  const size_t mask = bigger.size() - 1;
  for (uintptr_t s : slots_) {
    if (s == 0) continue;
    // The hash is taken from the key again, as the slot keeps only its top bits. Keys are already
    // distinct, so the first empty slot will do, and the tagged word moves unchanged.
    size_t i = hash_of(key_of_(node_of(s))) & mask;
    while (bigger[i] != 0) i = (i + 1) & mask;
    bigger[i] = s;
  }
  slots_.swap(bigger);
}

void DlrNodeTable::erase(const dlr_node_t *n) {
  if (slots_.empty()) return;
  const size_t mask = slots_.size() - 1;
  size_t hole = probe(key_of_(n), hash_of(key_of_(n)));
  if (slots_[hole] == 0 || node_of(slots_[hole]) != n) return;
  slots_[hole] = 0;
  count_--;
  // Shift back every entry of the run after the hole that may sit in it.
  for (size_t i = (hole + 1) & mask; slots_[i] != 0; i = (i + 1) & mask) {
    // A search stops at the first empty slot, so no entry may be left beyond a hole that lies
    // between its home and itself. With 8 slots, hole 6 and i 1, homes 7, 0 and 1 stay, while home
    // 6 moves into the hole.
    const size_t home = hash_of(key_of_(node_of(slots_[i]))) & mask;
    // The entry stays when its home lies cyclically in (hole, i].
    const bool stays = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
    if (stays) continue;
    slots_[hole] = slots_[i];
    slots_[i] = 0;
    hole = i;
  }
}

void DlrNodeTable::replace(const dlr_node_t *old, dlr_node_t *fresh) {
  if (slots_.empty()) return;
  const std::string_view key = key_of_(old);
  const uint64_t hash = hash_of(key);
  const size_t i = probe(key, hash);
  // Both nodes must still be readable with the same key: old's key finds the slot and supplies the
  // tag stored with fresh.
  if (slots_[i] != 0 && node_of(slots_[i]) == old)
    slots_[i] = tag_of(hash) | reinterpret_cast<uintptr_t>(fresh);
}

// ---- lists ----

void DlrNodeList::insert(int64_t when, dlr_node_t *n) {
  Bucket &b = buckets_[when];
  const auto first = b.v.begin() + static_cast<std::ptrdiff_t>(b.head);
  const auto at = std::upper_bound(first, b.v.end(), n, by_id);
  // A node that sorts before the whole second reuses a slot freed at the front, so nothing shifts.
  if (at == first && b.head > 0)
    b.v[--b.head] = n;
  else
    b.v.insert(at, n);
  count(1);
}

size_t DlrNodeList::take_out(Bucket &b, size_t i) {
  const auto begin = b.v.begin();
  // Compares the nodes before i with those after it. In five nodes with head 0, taking index 1
  // moves one pointer up and advances head; taking index 3 closes the gap from the back.
  if (i - b.head >= b.v.size() - 1 - i) {
    b.v.erase(begin + static_cast<std::ptrdiff_t>(i));
    return i;
  }
  std::move_backward(begin + static_cast<std::ptrdiff_t>(b.head),
                     begin + static_cast<std::ptrdiff_t>(i),
                     begin + static_cast<std::ptrdiff_t>(i) + 1);
  b.v[b.head++] = nullptr;
  size_t after = i + 1;
  // The room left at the front is given back once it outgrows what is still there.
  if (b.head >= 64 && b.head > b.v.size() - b.head) {
    // Fewer pointers move here than were taken off the front. With 100 entries, removing index 63
    // makes head 64, leaves 36 to move, and after becomes 0.
    b.v.erase(begin, begin + static_cast<std::ptrdiff_t>(b.head));
    after -= b.head;
    b.head = 0;
  }
  return after;
}

void DlrNodeList::erase(int64_t when, const dlr_node_t *n) {
  auto it = buckets_.find(when);
  if (it == buckets_.end()) return;
  Bucket &b = it->second;
  const auto at =
      std::lower_bound(b.v.begin() + static_cast<std::ptrdiff_t>(b.head), b.v.end(), n, by_id);
  // A different node with the same id is left alone, and the count with it.
  if (at == b.v.end() || *at != n) return;
  take_out(b, static_cast<size_t>(at - b.v.begin()));
  count(-1);
  if (b.head == b.v.size()) buckets_.erase(it);
}

void DlrNodeList::replace(int64_t when, const dlr_node_t *old, dlr_node_t *fresh) {
  auto it = buckets_.find(when);
  if (it == buckets_.end()) return;
  Bucket &b = it->second;
  const auto at =
      std::lower_bound(b.v.begin() + static_cast<std::ptrdiff_t>(b.head), b.v.end(), old, by_id);
  // Overwritten in place, so fresh must have old's id or the binary searches would miss it.
  if (at != b.v.end() && *at == old) *at = fresh;
}

DlrNodeList::Cursor DlrNodeList::next(Cursor c) {
  while (c.bucket != buckets_.end() && c.i >= c.bucket->second.v.size()) {
    ++c.bucket;
    c.i = c.bucket != buckets_.end() ? c.bucket->second.head : 0;
  }
  return c;
}

DlrNodeList::Cursor DlrNodeList::erase_at(Cursor c) {
  Bucket &b = c.bucket->second;
  c.i = take_out(b, c.i);
  count(-1);
  // The emptied second leaves the map, which invalidates c.bucket; the walk goes on from the
  // iterator that erase returns.
  if (b.head == b.v.size()) return first_of(buckets_.erase(c.bucket));
  return next(c);
}

// ---- taken map ----

size_t DlrTakenMap::home(const dlr_t *d) const {
  // Addresses of aligned records share their low bits, so the product's higher bits pick the slot.
  // The record itself is never read.
  const uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(d)) * 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(h >> 20) & (slots_.size() - 1);
}

dlr_node_t *DlrTakenMap::find(const dlr_t *d) const {
  if (slots_.empty()) return nullptr;
  const size_t mask = slots_.size() - 1;
  for (size_t i = home(d);; i = (i + 1) & mask) {
    if (slots_[i].d == d) return slots_[i].n;
    if (slots_[i].d == nullptr) return nullptr;
  }
}

void DlrTakenMap::set(const dlr_t *d, dlr_node_t *n) {
  // Of 64 slots 32 may be used. The test runs before the lookup, so setting a record already
  // present can also grow the map.
  if ((count_ + 1) * 2 > slots_.size()) grow();
  const size_t mask = slots_.size() - 1;
  size_t i = home(d);
  while (slots_[i].d != nullptr && slots_[i].d != d) i = (i + 1) & mask;
  if (slots_[i].d == nullptr) count_++;
  slots_[i] = Slot{d, n};
}

void DlrTakenMap::grow() {
  std::vector<Slot> old(slots_.empty() ? 64 : slots_.size() * 2, Slot{nullptr, nullptr});
  // Swapped before rehashing because home masks with the size of slots_; old then holds the
  // previous entries.
  old.swap(slots_);
  const size_t mask = slots_.size() - 1;
  for (const Slot &s : old) {
    if (s.d == nullptr) continue;
    size_t i = home(s.d);
    while (slots_[i].d != nullptr) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

void DlrTakenMap::erase(const dlr_t *d) {
  if (slots_.empty()) return;
  const size_t mask = slots_.size() - 1;
  size_t hole = home(d);
  while (slots_[hole].d != d) {
    if (slots_[hole].d == nullptr) return;
    hole = (hole + 1) & mask;
  }
  slots_[hole] = Slot{nullptr, nullptr};
  count_--;
  for (size_t i = (hole + 1) & mask; slots_[i].d != nullptr; i = (i + 1) & mask) {
    const size_t h = home(slots_[i].d);
    // The same cyclic test as in DlrNodeTable::erase, with homes computed from the record
    // addresses.
    const bool stays = hole <= i ? (hole < h && h <= i) : (hole < h || h <= i);
    if (stays) continue;
    slots_[hole] = slots_[i];
    slots_[i] = Slot{nullptr, nullptr};
    hole = i;
  }
}
