// The index of a parsed routing file and the scan over it.
//
// Lines that a plain address prefix decides are filed in a trie over the lower-cased literal head
// of each prefix (destination and source apart; an expression without a literal head under each
// first byte its compiled form allows); every other line that can hit at all (plug-in,
// condition and in-connector lines, prefixes without a literal head) is tested for every message.
// A scan merges the trie nodes on the address's path with those lines in file order and runs the
// per-line test on each until one hits, so it decides as a scan of every line would.
#include <algorithm>

#include "message/option/ozmkeys.h"
#include "policy/routelist_int.h"
#include "policy/routelist_prefix.h"

namespace {

// Append line to a sorted list unless it is already its last element.
void add_line(std::vector<int> &lines, int line) {
  if (lines.empty() || lines.back() != line) lines.push_back(line);
}

// Text prefixes compare ignoring case as the C locale does: A to Z only.
inline unsigned char ascii_lower(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// The child of a node for a lower-cased byte; -1 when none.
inline int child_of(const routelist_trie_node &node, unsigned char c) {
  if (c >= '0' && c <= '9') return node.digit[c - '0'];
  for (const auto &e : node.edges)
    if (e.first == c) return e.second;
  return -1;
}

// The node for text (lower-cased), created as needed.
routelist_trie_node &node_for(std::vector<routelist_trie_node> &trie, slice_t text) {
  int at = 0;
  for (uint32_t i = 0; i < text.len; i++) {
    unsigned char c = ascii_lower(static_cast<unsigned char>(text.ptr[i]));
    int next = child_of(trie[at], c);
    if (next < 0) {
      next = static_cast<int>(trie.size());
      if (c >= '0' && c <= '9')
        trie[at].digit[c - '0'] = next;
      else
        trie[at].edges.emplace_back(c, next);
      trie.emplace_back();
    }
    at = next;
  }
  return trie[at];
}


struct span {
  const int *next;
  const int *end;
};

constexpr int kMaxSpans = 96;

// The lists of the nodes on the address's path.
bool add_path(const std::vector<routelist_trie_node> &trie, slice_t addr, span *spans, int *n) {
  if (trie.empty() || addr.len == 0) return true;
  int at = 0;
  for (uint32_t depth = 0;; depth++) {
    const routelist_trie_node &node = trie[at];
    if (!node.lines.empty()) {
      if (*n == kMaxSpans) return false;
      spans[(*n)++] = {node.lines.data(), node.lines.data() + node.lines.size()};
    }
    if (depth == addr.len) {
      if (!node.exact.empty()) {
        if (*n == kMaxSpans) return false;
        spans[(*n)++] = {node.exact.data(), node.exact.data() + node.exact.size()};
      }
      return true;
    }
    at = child_of(node, ascii_lower(static_cast<unsigned char>(addr.ptr[depth])));
    if (at < 0) return true;
  }
}

// Record a hit of the line in the decision's state; true when the scan stops.
bool record(rle_matcharg_t *m, const routelistentry_t *rle, rle_hit_t hit) {
  switch (hit) {
    case RLE_PASS: return false;
    case RLE_HIT_PREFIX: m->prefixrle = rle; break;
    case RLE_HIT_KEYWORD: m->kwrle = rle; break;
    case RLE_HIT_WEAK: m->kwrle_weak = rle; break;
    case RLE_HIT_STAR: m->starrle = rle; break;
    case RLE_HIT_CONN: m->connrle = rle; break;
    case RLE_HIT_PLUGIN: m->pluginrle = rle; break;
    case RLE_STOP: break;
  }
  return true;
}

}  // namespace

void routelist_snapshot::build_index() {
  generic.clear();
  for (auto &t : trie) {
    t.clear();
    t.emplace_back();
  }
  for (int i = 0; i < static_cast<int>(entries.size()); i++) {
    const routelistentry_t *rle = entries[i];
    if (rle->flags & ROUTELISTENTRY_DISABLED) continue;
    if (rle->plugin != nullptr || rle->filter->conditions != nullptr || vbuf_length(&rle->in) > 0) {
      generic.push_back(i);
      continue;
    }
    bool any = false;
    for (int k = 0; k < pbuf_size(&rle->prefixes) && !any; k++) {
      auto *p = static_cast<const routeprefix_t *>(pbuf_getat(&rle->prefixes, k));
      if (routeprefix_head(p).kind == ROUTEPREFIX_HEAD_ANY) any = true;
    }
    if (any) {
      generic.push_back(i);
      continue;
    }
    for (int k = 0; k < pbuf_size(&rle->prefixes); k++) {
      auto *p = static_cast<const routeprefix_t *>(pbuf_getat(&rle->prefixes, k));
      routeprefix_head_t h = routeprefix_head(p);
      int side = p->option == OZM_KEY_SOURCEADDR ? 1 : 0;
      if (h.kind == ROUTEPREFIX_HEAD_FIRSTSET) {
        for (int c = 0; c < 256; c++) {
          if ((h.firstset[c / 8] & (1u << (c % 8))) == 0) continue;
          char byte = static_cast<char>(c);
          add_line(node_for(trie[side], slice_t{1, &byte}).lines, i);
        }
        maxdepth[side] = std::max<size_t>(maxdepth[side], 1);
        continue;
      }
      if (h.kind == ROUTEPREFIX_HEAD_PREFIX)
        add_line(node_for(trie[side], h.text).lines, i);
      else if (h.kind == ROUTEPREFIX_HEAD_EXACT)
        add_line(node_for(trie[side], h.text).exact, i);
      else
        continue;
      maxdepth[side] = std::max<size_t>(maxdepth[side], h.text.len);
    }
  }
}

void routelist_scan(const routelist_snapshot *snap, rle_matcharg_t *m, int linear) {
  const auto &entries = snap->entries;
  span spans[kMaxSpans];
  int n = 0;
  if (!linear) {
    if (!snap->generic.empty())
      spans[n++] = {snap->generic.data(), snap->generic.data() + snap->generic.size()};
    // Every prefix needs a destination address, also a source prefix.
    if (m->destaddr.len > 0)
      linear = !add_path(snap->trie[0], m->destaddr, spans, &n) ||
               !add_path(snap->trie[1], m->sourceaddr, spans, &n);
  }
  if (linear) {
    for (const routelistentry_t *rle : entries)
      if (record(m, rle, rle_testline(m, rle))) return;
    return;
  }
  int last = -1;
  for (;;) {
    int best = -1;
    for (int k = 0; k < n; k++)
      if (spans[k].next != spans[k].end && (best < 0 || *spans[k].next < *spans[best].next))
        best = k;
    if (best < 0) return;
    int line = *spans[best].next++;
    if (line == last) continue;
    last = line;
    if (record(m, entries[line], rle_testline(m, entries[line]))) return;
  }
}
