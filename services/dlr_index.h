// The delivery-report store's indexes over compact nodes (services/dlr_node.h): a table of nodes
// by id, a table of the first node under each index keyword (the others chained through kw_next,
// in the order they were indexed), and ordered lists of nodes by a time key, then by id.
//
// Tables: open addressing with linear probing, at most 3/4 full; a slot holds a node pointer with
// 16 bits of the key's hash in its top bits, so a probe reads a node only when those bits agree.
// Removal shifts the entries that follow back (no tombstones). Lists: one vector per second,
// ordered by id, in a map by second; a node taken out moves the shorter side of its vector, so a
// second emptied from its front moves nothing. The taken map finds the node of an expanded
// record.
//
// No lock inside: the store's lock guards every index; a list's size alone may be read without it
// (a moment old, as any size is once the lock is dropped).
#ifndef KIV_SERVICES_DLR_INDEX_H
#define KIV_SERVICES_DLR_INDEX_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <map>
#include <string_view>
#include <vector>

#include "services/dlr_node.h"

class DlrNodeTable {
 public:
  using KeyOf = std::string_view (*)(const dlr_node_t *n);
  explicit DlrNodeTable(KeyOf key_of) : key_of_(key_of) {}
  dlr_node_t *find(std::string_view key) const;
  // REQUIRES: no node under n's key.
  void insert(dlr_node_t *n);
  // Takes the node (found by its key) out; nothing when it is not the one under its key.
  void erase(const dlr_node_t *n);
  // The node under old's key becomes fresh (same key).
  void replace(const dlr_node_t *old, dlr_node_t *fresh);
  size_t size() const { return count_; }
  size_t bytes() const { return slots_.capacity() * sizeof(uintptr_t); }
  template <typename Fn>
  void for_each(Fn fn) const {
    for (uintptr_t s : slots_)
      if (s != 0) fn(node_of(s));
  }
  void clear() {
    std::vector<uintptr_t>().swap(slots_);
    count_ = 0;
  }

 private:
  static dlr_node_t *node_of(uintptr_t slot) {
    return reinterpret_cast<dlr_node_t *>(slot & kPointer);
  }
  static constexpr uintptr_t kPointer = (uintptr_t{1} << 48) - 1;
  // The slot of the key's node, or of the empty slot where its probe ends.
  size_t probe(std::string_view key, uint64_t hash) const;
  void grow();

  KeyOf key_of_;
  std::vector<uintptr_t> slots_;
  size_t count_ = 0;
};

class DlrNodeList {
 public:
  void insert(int64_t when, dlr_node_t *n);
  void erase(int64_t when, const dlr_node_t *n);
  void replace(int64_t when, const dlr_node_t *old, dlr_node_t *fresh);
  size_t size() const { return count_.load(std::memory_order_relaxed); }
  void clear() {
    buckets_.clear();
    count_.store(0, std::memory_order_relaxed);
  }
  // One second's nodes, ordered by id: v[head, end). Taking a node out moves the shorter side
  // of the vector, so a second emptied from its front (the common order) moves nothing.
  struct Bucket {
    std::vector<dlr_node_t *> v;
    size_t head = 0;
  };
  // A position: a second and an index in its vector.
  struct Cursor {
    std::map<int64_t, Bucket>::iterator bucket;
    size_t i;
  };
  Cursor begin() { return first_of(buckets_.begin()); }
  bool at_end(const Cursor &c) const { return c.bucket == buckets_.end(); }
  dlr_node_t *at(const Cursor &c) const { return c.bucket->second.v[c.i]; }
  Cursor advance(Cursor c) {
    c.i++;
    return next(c);
  }
  // Takes the node at c out; the cursor then names the node after it.
  Cursor erase_at(Cursor c);

 private:
  Cursor next(Cursor c);  // c, or the first node at or past it
  Cursor first_of(std::map<int64_t, Bucket>::iterator b) {
    return next({b, b != buckets_.end() ? b->second.head : 0});
  }
  // Takes v[i] out of b; the index at which the node that followed it now is.
  static size_t take_out(Bucket &b, size_t i);
  void count(int delta) {
    count_.store(count_.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
  }
  std::map<int64_t, Bucket> buckets_;
  std::atomic<size_t> count_{0};  // changed under the store's lock only
};

// The node of each expanded record: open addressing by the record's address, linear probing, at
// most half full, removal by shifting back.
class DlrTakenMap {
 public:
  dlr_node_t *find(const dlr_t *d) const;
  void set(const dlr_t *d, dlr_node_t *n);
  void erase(const dlr_t *d);
  void clear() {
    std::vector<Slot>().swap(slots_);
    count_ = 0;
  }

 private:
  struct Slot {
    const dlr_t *d;
    dlr_node_t *n;
  };
  size_t home(const dlr_t *d) const;
  void grow();
  std::vector<Slot> slots_;
  size_t count_ = 0;
};

#endif  // KIV_SERVICES_DLR_INDEX_H
