// The store's time lists: whatever order nodes are put in and taken out of a second (from its
// front, its back, its middle, or while a walk takes them), a walk gives every node still listed
// once, by second and then by id, and the size follows.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "services/dlr_index.h"

namespace {

// Nodes with ids only: what the lists order by.
class Nodes {
 public:
  ~Nodes() {
    for (dlr_node_t *n : all_) free(n);
  }
  dlr_node_t *make(const std::string &id) {
    auto *n = static_cast<dlr_node_t *>(calloc(1, sizeof(dlr_node_t) + id.size()));
    n->id_len = static_cast<uint16_t>(id.size());
    memcpy(n->data, id.data(), id.size());
    all_.push_back(n);
    return n;
  }

 private:
  std::vector<dlr_node_t *> all_;
};

using Model = std::set<std::pair<int64_t, std::string>>;

std::string id_of(int i) {
  std::string s = std::to_string(i);
  return std::string(8 - s.size(), '0') + s;  // ids of one length sort as their numbers
}

std::vector<std::pair<int64_t, std::string>> walk(DlrNodeList &l) {
  std::vector<std::pair<int64_t, std::string>> out;
  for (DlrNodeList::Cursor c = l.begin(); !l.at_end(c); c = l.advance(c))
    out.emplace_back(c.bucket->first, std::string(dlr_node_id(l.at(c))));
  return out;
}

// Which node of a second a step takes out: its first, its last, or one at random.
enum class Pick { kFront, kBack, kAny };

TEST(DlrIndex, ListStaysOrderedWhateverEndNodesLeaveBy) {
  for (Pick pick : {Pick::kFront, Pick::kBack, Pick::kAny}) {
    SCOPED_TRACE(static_cast<int>(pick));
    Nodes nodes;
    DlrNodeList list;
    Model model;
    std::map<std::pair<int64_t, std::string>, dlr_node_t *> by_key;
    std::mt19937 rng(7);
    int next = 0;
    for (int round = 0; round < 6; round++) {
      // Mostly rising ids, a few put in before earlier ones, over three seconds.
      for (int k = 0; k < 400; k++) {
        const int64_t when = 100 + static_cast<int64_t>(rng() % 3);
        const int i = rng() % 10 == 0 ? static_cast<int>(rng() % (next + 1)) * 2 + 1 : ++next * 2;
        const std::pair<int64_t, std::string> key{when, id_of(i)};
        if (!model.insert(key).second) continue;
        by_key[key] = nodes.make(key.second);
        list.insert(when, by_key[key]);
      }
      for (int k = 0; k < 300 && !model.empty(); k++) {
        const int64_t when = 100 + static_cast<int64_t>(rng() % 3);
        auto lo = model.lower_bound({when, ""}), hi = model.lower_bound({when + 1, ""});
        if (lo == hi) continue;
        auto at = lo;
        if (pick == Pick::kBack) at = std::prev(hi);
        if (pick == Pick::kAny) std::advance(at, rng() % std::distance(lo, hi));
        list.erase(when, by_key[*at]);
        model.erase(at);
      }
      ASSERT_EQ(list.size(), model.size());
      const std::vector<std::pair<int64_t, std::string>> expected(model.begin(), model.end());
      ASSERT_EQ(walk(list), expected);
    }
    // A node put back where a taken one was keeps its place.
    if (!model.empty()) {
      const auto key = *model.begin();
      dlr_node_t *fresh = nodes.make(key.second);
      list.replace(key.first, by_key[key], fresh);
      EXPECT_EQ(list.at(list.begin()), fresh);
    }
  }
}

TEST(DlrIndex, WalkTakingNodesVisitsEachOnce) {
  // Taken: every node, every other one, or a run at each second's front.
  struct Case {
    const char *name;
    bool (*take)(int i);
  };
  const Case cases[] = {
      {"all", [](int) { return true; }},
      {"every other", [](int i) { return i % 2 == 0; }},
      {"front runs", [](int i) { return i % 500 < 300; }},
      {"some", [](int i) { return i % 7 == 3; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Nodes nodes;
    DlrNodeList list;
    std::vector<std::pair<int64_t, std::string>> kept;
    for (int64_t when = 10; when < 13; when++)
      for (int i = 0; i < 500; i++) list.insert(when, nodes.make(id_of(i)));
    std::vector<std::pair<int64_t, std::string>> seen;
    for (DlrNodeList::Cursor cur = list.begin(); !list.at_end(cur);) {
      const std::pair<int64_t, std::string> key{cur.bucket->first,
                                                std::string(dlr_node_id(list.at(cur)))};
      seen.push_back(key);
      if (c.take(std::stoi(key.second))) {
        cur = list.erase_at(cur);
      } else {
        kept.push_back(key);
        cur = list.advance(cur);
      }
    }
    ASSERT_EQ(seen.size(), 1500u);
    for (size_t i = 1; i < seen.size(); i++) ASSERT_LT(seen[i - 1], seen[i]);
    EXPECT_EQ(list.size(), kept.size());
    EXPECT_EQ(walk(list), kept);
  }
}

}  // namespace
