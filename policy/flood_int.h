// Inside flood control: the destination map and the entry's life, shared by the filter's
// lifetime (flood.cc) and its check (flood_check.cc).
//
// The map's keys are views of the entries' own `key` bytes: an entry is heap-allocated and its key
// never changes, so a key stays valid until the entry is removed from the map and freed.
#ifndef KIV_POLICY_FLOOD_INT_H
#define KIV_POLICY_FLOOD_INT_H

#include <string_view>
#include <unordered_map>

#include "policy/flood.h"

namespace flood_detail {

struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace flood_detail

struct flood_map_s {
  std::unordered_map<std::string_view, flood_entry_t *, flood_detail::KeyHash> entries;
};

// A new entry for the address, not linked and without slots.
flood_entry_t *flood_entry_create(slice_t address);
void flood_entry_free(flood_entry_t *entry);

#endif  // KIV_POLICY_FLOOD_INT_H
