// Benchmark helper: a measurement model of keeping idle delivery-report records in a compact
// form, so that its memory and its take/release price can be set beside the store's. It is not
// used by the gateway and covers the steady state only (no removal, no persistence).
//
// Form: one heap block per record (CompactNode) holding the list keys, the flags and the
// record's texts, each as a length byte and its bytes (a text equal to an earlier one as a
// reference to it); a record is busy while it is on the short list of taken records. The id index
// and the keyword index are open-addressing tables of node pointers; the records under one keyword
// are chained through the nodes in insertion order. The two ordered lists are per-second buckets of
// node pointers, ordered by id within a second. Taking a record decodes it into a dlr_t from a
// small pool of expanded records (their text stores kept, so decoding allocates nothing once the
// pool is warm); giving it back encodes it again, keeps the node when nothing changed, else
// rewrites the node in place, and returns the dlr_t to the pool.
//
// Locking: `lock_` guards the tables, the buckets, the taken list, the pool and every node;
// encoding and decoding of a taken record run outside it.
#ifndef KIV_BENCH_DLR_COMPACT_MODEL_H
#define KIV_BENCH_DLR_COMPACT_MODEL_H

#include <malloc.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "message/record/recordtypes.h"
#include "services/dlr_records.h"

struct CompactNode {
  CompactNode *kw_next;  // next record under the same keyword
  time_t created, expires;
  int32_t flags;
  uint16_t size;    // bytes in data
  uint8_t id_len;   // the id is data[0, id_len)
  uint8_t kw_len;   // the keyword follows it
  uint8_t kw_skip;  // its leading zeros
  char data[];      // id, keyword, CompactFixed, then the other texts
};

class CompactModel {
 public:
  CompactModel() = default;
  ~CompactModel() {
    for (CompactNode *n : ids_)
      if (n != nullptr) free(n);
    for (dlr_t *d : pool_) dlr_free(d);
  }
  CompactModel(const CompactModel &) = delete;
  CompactModel &operator=(const CompactModel &) = delete;

  // Add an idle copy of the record; false when it has no id or its id is already held.
  bool add(const dlr_t *dlr) {
    std::string bytes;
    if (!encode(dlr, &bytes)) return false;
    CompactNode *n =
        static_cast<CompactNode *>(malloc(std::max(bytes.size(), sizeof(CompactNode))));
    memcpy(n, bytes.data(), bytes.size());
    n->flags = dlr->flags;
    std::lock_guard<std::mutex> lk(lock_);
    if (find_id(id_of(n)) != nullptr) {
      free(n);
      return false;
    }
    insert(ids_, id_count_, n, id_of(n), id_of);
    if (n->kw_len > n->kw_skip) {
      std::string_view kw = keyword_of(n);
      if (CompactNode *head = find_keyword(kw)) {
        while (head->kw_next != nullptr) head = head->kw_next;
        head->kw_next = n;
      } else {
        insert(keywords_, keyword_count_, n, kw, keyword_of);
      }
    }
    list_insert(trim_, n->created, n);
    list_insert(expires_, n->expires, n);
    return true;
  }

  // True when a record is under the keyword: the index's part of a take, without decoding.
  bool has_keyword(std::string_view keyword) {
    std::lock_guard<std::mutex> lk(lock_);
    return find_keyword(keyword) != nullptr;
  }

  // The first idle record under the keyword (leading zeros ignored), decoded and taken.
  dlr_t *take_by_keyword(std::string_view keyword) {
    while (!keyword.empty() && keyword.front() == '0') keyword.remove_prefix(1);
    if (keyword.empty()) return nullptr;
    CompactNode *n = nullptr;
    dlr_t *dlr = nullptr;
    {
      std::lock_guard<std::mutex> lk(lock_);
      for (n = find_keyword(keyword); n != nullptr; n = n->kw_next)
        if (!is_taken(n) && (n->flags & DLR_FLAG_FREEIT) == 0) break;
      if (n == nullptr) return nullptr;
      if (!pool_.empty()) {
        dlr = pool_.back();
        pool_.pop_back();
      } else {
        dlr = dlr_create();
      }
      taken_.emplace_back(dlr, n);
    }
    // A taken node is not rewritten by anyone else: decode it with the lock released.
    return decode(n, dlr);
  }

  // Give a taken record back: the node stays when the record is unchanged, else it is rewritten.
  void release(dlr_t *dlr) {
    thread_local std::string bytes;
    bool encoded = encode(dlr, &bytes);
    {
      std::lock_guard<std::mutex> lk(lock_);
      CompactNode *n = nullptr;
      for (auto &t : taken_) {
        if (t.first != dlr) continue;
        n = t.second;
        t = taken_.back();
        taken_.pop_back();
        break;
      }
      if (n != nullptr) {
        const char *fresh = bytes.data() + kHead;
        size_t len = bytes.size() - kHead;
        bool same = len == n->size && memcmp(fresh, n->data, len) == 0;
        // Rewritten in place when it fits; a longer record would move with its references.
        if (!same) rewrites_++;
        if (encoded && !same && kHead + len <= malloc_usable_size(n)) {
          memcpy(n->data, fresh, len);
          n->size = static_cast<uint16_t>(len);
        }
        if (n->flags != dlr->flags) n->flags = dlr->flags;
      }
      if (pool_.size() < kPoolSize) {
        pool_.push_back(dlr);
        dlr = nullptr;
      }
    }
    dlr_free(dlr);
  }

  size_t size() const { return id_count_; }
  // Heap held by the nodes and by the two tables, in malloc chunks; the lists hold the rest.
  size_t node_bytes() const {
    size_t n = 0;
    for (const CompactNode *node : ids_)
      if (node != nullptr)
        n += malloc_usable_size(const_cast<CompactNode *>(node)) + sizeof(size_t);
    return n;
  }
  size_t table_bytes() const { return (ids_.capacity() + keywords_.capacity()) * sizeof(void *); }
  // Records given back changed (their node rewritten).
  size_t rewrites() const { return rewrites_; }

 private:
  bool is_taken(const CompactNode *n) const {
    for (const auto &t : taken_)
      if (t.second == n) return true;
    return false;
  }

  static constexpr size_t kHead = offsetof(CompactNode, data);
  static constexpr size_t kPoolSize = 64;  // expanded records kept for reuse
  static constexpr int kTexts = 14;
  // Fields kept in every node's data past the id and keyword.
  struct __attribute__((packed)) CompactFixed {
    int64_t expired, submitted, donets, delay_sec;
    int32_t status, delay_usec;
    uint8_t source_ton, source_npi, dest_ton, dest_npi;
  };
  static constexpr uint8_t kUnset = 0xff, kSameAs = 0xfe, kLong = 0xfd;

  // The texts after the id and keyword, in their encoded order.
  static std::array<vbuf_t *, kTexts> texts(dlr_t *d) {
    return {&d->sourceaddr, &d->sourceaddrin.address,
            &d->destaddr,   &d->destaddrin.address,
            &d->keywordin,  &d->connectorname,
            &d->route,      &d->xusername,
            &d->dlraddress, &d->dlrpid,
            &d->pluginarg,  &d->filename,
            &d->remoteip,   &d->client};
  }
  static std::string_view view(const vbuf_t *v) {
    return std::string_view(vbuf_notnull(v), vbuf_length(v));
  }
  static std::string_view id_of(const CompactNode *n) {
    return std::string_view(n->data, n->id_len);
  }
  static std::string_view keyword_of(const CompactNode *n) {
    return std::string_view(n->data + n->id_len + n->kw_skip, n->kw_len - n->kw_skip);
  }

  // A node image (header, then data) of the record; false when it cannot be encoded.
  static bool encode(const dlr_t *dlr, std::string *out) {
    dlr_t *d = const_cast<dlr_t *>(dlr);  // read only
    std::string_view id = view(&d->id), kw = view(&d->keyword);
    if (id.empty() || id.size() > 255 || kw.size() > 255) return false;
    CompactNode head{};
    head.created = d->created;
    head.expires = d->expires;
    head.id_len = static_cast<uint8_t>(id.size());
    head.kw_len = static_cast<uint8_t>(kw.size());
    while (head.kw_skip < head.kw_len && kw[head.kw_skip] == '0') head.kw_skip++;
    out->assign(reinterpret_cast<const char *>(&head), kHead);
    out->append(id).append(kw);
    CompactFixed f{d->expired,
                   d->submitted,
                   d->donets,
                   d->delay.tv_sec,
                   d->status,
                   static_cast<int32_t>(d->delay.tv_usec),
                   static_cast<uint8_t>(d->sourceaddrin.ton),
                   static_cast<uint8_t>(d->sourceaddrin.npi),
                   static_cast<uint8_t>(d->destaddrin.ton),
                   static_cast<uint8_t>(d->destaddrin.npi)};
    out->append(reinterpret_cast<const char *>(&f), sizeof f);
    std::array<std::string_view, kTexts + 1> earlier;
    int nearlier = 0;
    earlier[nearlier++] = id;
    for (vbuf_t *v : texts(d)) {
      std::string_view s = view(v);
      auto same = std::find(earlier.begin(), earlier.begin() + nearlier, s);
      if (!vbuf_value_set(v)) {
        out->push_back(static_cast<char>(kUnset));
      } else if (!s.empty() && same != earlier.begin() + nearlier) {
        out->push_back(static_cast<char>(kSameAs));
        out->push_back(static_cast<char>(same - earlier.begin()));
      } else if (s.size() < kLong) {
        out->push_back(static_cast<char>(s.size()));
        out->append(s);
      } else {
        if (s.size() > 0xffff) return false;
        out->push_back(static_cast<char>(kLong));
        out->push_back(static_cast<char>(s.size() >> 8));
        out->push_back(static_cast<char>(s.size() & 0xff));
        out->append(s);
      }
      earlier[nearlier++] = s;
    }
    size_t data = out->size() - kHead;
    if (data > 0xffff) return false;
    reinterpret_cast<CompactNode *>(out->data())->size = static_cast<uint16_t>(data);
    return true;
  }

  // Decode into d, an expanded record fresh or from the pool: every text reset (its store kept),
  // every field the form holds set. Parts, options and the callback are empty in this model.
  static dlr_t *decode(const CompactNode *n, dlr_t *d) {
    vbuf_init(&d->id);
    vbuf_init(&d->keyword);
    for (vbuf_t *v : texts(d)) vbuf_init(v);
    const char *p = n->data;
    vbuf_set_slice(&d->id, slice_t{n->id_len, p});
    p += n->id_len;
    if (n->kw_len > 0) vbuf_set_slice(&d->keyword, slice_t{n->kw_len, p});
    p += n->kw_len;
    CompactFixed f;
    memcpy(&f, p, sizeof f);
    p += sizeof f;
    d->expired = f.expired;
    d->submitted = f.submitted;
    d->donets = f.donets;
    d->delay.tv_sec = f.delay_sec;
    d->delay.tv_usec = f.delay_usec;
    d->status = f.status;
    d->sourceaddrin.ton = static_cast<ozm_addrton_t>(f.source_ton);
    d->sourceaddrin.npi = static_cast<ozm_addrnpi_t>(f.source_npi);
    d->destaddrin.ton = static_cast<ozm_addrton_t>(f.dest_ton);
    d->destaddrin.npi = static_cast<ozm_addrnpi_t>(f.dest_npi);
    std::array<slice_t, kTexts + 1> earlier;
    int nearlier = 0;
    earlier[nearlier++] = slice_from_vbuf(&d->id);
    for (vbuf_t *v : texts(d)) {
      uint8_t b = static_cast<uint8_t>(*p++);
      slice_t s{0, nullptr};
      if (b == kUnset) {
        earlier[nearlier++] = s;
        continue;
      }
      if (b == kSameAs) {
        s = earlier[static_cast<uint8_t>(*p++)];
      } else {
        uint32_t len = b;
        if (b == kLong) {
          len =
              (static_cast<uint32_t>(static_cast<uint8_t>(p[0])) << 8) | static_cast<uint8_t>(p[1]);
          p += 2;
        }
        s = slice_t{len, p};
        p += len;
      }
      vbuf_set_slice(v, s);
      earlier[nearlier++] = s;
    }
    d->created = n->created;
    d->expires = n->expires;
    d->flags = n->flags;
    d->busy = 1;
    dlr_set_keyword_without_0(d);
    return d;
  }

  // ---- open-addressing tables of node pointers, linear probing, at most 7/8 full ----

  static size_t hash(std::string_view key) { return std::hash<std::string_view>()(key); }

  template <typename KeyOf>
  static CompactNode *find(const std::vector<CompactNode *> &t, std::string_view key,
                           KeyOf key_of) {
    if (t.empty()) return nullptr;
    size_t mask = t.size() - 1;
    for (size_t i = hash(key) & mask;; i = (i + 1) & mask) {
      CompactNode *n = t[i];
      if (n == nullptr) return nullptr;
      if (key_of(n) == key) return n;
    }
  }
  CompactNode *find_id(std::string_view id) const { return find(ids_, id, id_of); }
  CompactNode *find_keyword(std::string_view kw) const { return find(keywords_, kw, keyword_of); }

  static void insert(std::vector<CompactNode *> &t, size_t &count, CompactNode *n,
                     std::string_view key, std::string_view (*key_of)(const CompactNode *)) {
    if ((count + 1) * 8 > t.size() * 7) grow(t, key_of);
    size_t mask = t.size() - 1;
    size_t i = hash(key) & mask;
    while (t[i] != nullptr) i = (i + 1) & mask;
    t[i] = n;
    count++;
  }
  static void grow(std::vector<CompactNode *> &t, std::string_view (*key_of)(const CompactNode *)) {
    std::vector<CompactNode *> bigger(t.empty() ? 1024 : t.size() * 2, nullptr);
    size_t mask = bigger.size() - 1;
    for (CompactNode *n : t) {
      if (n == nullptr) continue;
      size_t i = hash(key_of(n)) & mask;
      while (bigger[i] != nullptr) i = (i + 1) & mask;
      bigger[i] = n;
    }
    t.swap(bigger);
  }

  // ---- ordered lists: per-second buckets, by id within a second ----

  using Buckets = std::map<time_t, std::vector<CompactNode *>>;
  static void list_insert(Buckets &list, time_t when, CompactNode *n) {
    std::vector<CompactNode *> &b = list[when];
    auto at = std::upper_bound(
        b.begin(), b.end(), n,
        [](const CompactNode *a, const CompactNode *c) { return id_of(a) < id_of(c); });
    b.insert(at, n);
  }

  std::mutex lock_;
  std::vector<dlr_t *> pool_;
  // The few taken records with their nodes: a node is busy while it is here, so taking and giving
  // back an unchanged record writes nothing into its node.
  std::vector<std::pair<dlr_t *, CompactNode *>> taken_;
  std::vector<CompactNode *> ids_, keywords_;
  size_t id_count_ = 0, keyword_count_ = 0, rewrites_ = 0;
  Buckets trim_, expires_;
};

#endif  // KIV_BENCH_DLR_COMPACT_MODEL_H
