// The inside of an address list, shared by its builder (acl.cc), its file reader (acl_load.cc) and
// the checks (acl_check.cc).
//
// A list holds, per address type, its entries in file order. An entry is a wildcard pattern, one
// exact address, or a run: the consecutive exact addresses of the file, kept in one hash map so a
// list of a million numbers costs one look-up per run. Once loaded, a list never changes; it is freed
// when its last holder lets go (the owner's acl_destroy and every published set of general lists
// hold it), so a check that holds a list may go on reading it while a reload replaces it.
#ifndef KIV_POLICY_ACL_INT_H
#define KIV_POLICY_ACL_INT_H

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/matcher.h"
#include "policy/acl.h"

namespace acl_detail {

struct Hash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

using Run = std::unordered_map<std::string, acl_action_t, Hash, std::equal_to<>>;

struct Entry {
  bool wildcard = false;
  std::string user;  // the address or pattern; empty once the entry holds a run
  acl_action_t action = ACL_ACCESS_NONE;
  std::unique_ptr<Run> run;
};

}  // namespace acl_detail

struct acl_s {
  int type = ACL_TYPE_BLACK;
  std::atomic<int> holders{1};
  std::vector<acl_detail::Entry> lists[2];  // by acl_user_type_t
};

// One more holder of a list (null is ignored); acl_destroy lets one go.
void acl_hold(const acl_t *acl);

// One line of a list file into acl, matched with m (REGEXP_MATCHER_ACLENTRY); file names the file
// in the log lines. 0 when the line was added, -1 for a line that is not an entry (it begins with a
// TAB, or text follows the entry) or that names an unknown address type (logged at ERROR).
int acl_parse_line(acl_t *acl, regexp_matcher_t *m, const char *line, int len, const char *file);

#endif  // KIV_POLICY_ACL_INT_H
