// Address lists: building one entry at a time and looking an address up.
//
// Entries keep file order. A wildcard address is an entry of its own; an exact address following
// another exact one joins that entry's run (the first exact address of the run moves into it), and
// a later equal address in the run replaces the earlier one's action. A look-up tests the entries in
// order and the first that matches gives the action.
#include <string.h>

#include "base/log.h"
#include "base/text/wildcard.h"
#include "policy/acl_int.h"

using acl_detail::Entry;
using acl_detail::Run;

namespace {

bool has_wildcard(slice_t s) {
  for (uint32_t i = 0; i < s.len; i++)
    if (strchr("*?[]", s.ptr[i]) != nullptr) return true;
  return false;
}

bool valid_usertype(int usertype) {
  return usertype == ACL_USER_SOURCEADDR || usertype == ACL_USER_DESTADDR;
}

}  // namespace

acl_t *acl_create(acl_type_t type) {
  acl_t *acl = new acl_t;
  acl->type = type;
  return acl;
}

void acl_hold(const acl_t *acl) {
  if (acl != nullptr) const_cast<acl_t *>(acl)->holders.fetch_add(1, std::memory_order_relaxed);
}

void acl_destroy(acl_t *acl) {
  if (acl != nullptr && acl->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete acl;
}

void acl_add(acl_t *acl, slice_t user, acl_action_t action, acl_user_type_t usertype) {
  static const char fn[] = "acl_add";
  if (acl == nullptr || !valid_usertype(usertype) || user.len == 0) return;
  std::vector<Entry> &list = acl->lists[usertype];
  std::string address(user.ptr, user.len);
  if (has_wildcard(user)) {
    Entry e;
    e.wildcard = true;
    e.user = std::move(address);
    e.action = action;
    list.push_back(std::move(e));
    return;
  }
  if (!list.empty() && !list.back().wildcard) {
    Entry &last = list.back();
    if (!last.run) {
      last.run = std::make_unique<Run>();
      xlog(XLOG_DEBUG2, "%s: moving user %s to tree at %p\n", fn, last.user.c_str(),
           static_cast<void *>(last.run.get()));
      last.run->emplace(std::move(last.user), last.action);
      last.user.clear();
    }
    xlog(XLOG_DEBUG2, "%s: saving user %s in tree at %p\n", fn, address.c_str(),
         static_cast<void *>(last.run.get()));
    (*last.run)[std::move(address)] = action;
    return;
  }
  Entry e;
  e.user = std::move(address);
  e.action = action;
  list.push_back(std::move(e));
}

acl_action_t xacl_get(const acl_t *acl, slice_t address, acl_user_type_t usertype) {
  if (acl == nullptr || address.len == 0 || !valid_usertype(usertype)) return ACL_ACCESS_NONE;
  const std::vector<Entry> &list = acl->lists[usertype];
  if (list.empty()) return acl->lists[1 - usertype].empty() ? ACL_ACCESS_NONE : ACL_ACCESS_OK;
  const std::string_view key(address.ptr, address.len);
  std::string text;  // NUL-terminated copy for the wildcard matcher, made on the first pattern
  for (const Entry &e : list) {
    acl_action_t found = ACL_ACCESS_NONE;
    if (e.run) {
      auto it = e.run->find(key);
      if (it != e.run->end()) found = it->second;
    } else if (e.wildcard) {
      if (text.empty()) text.assign(key);
      if (xstr_wildcardmatch(e.user.c_str(), text.c_str()) != 0) found = e.action;
    } else if (e.user == key) {
      found = e.action;
    }
    if (found != ACL_ACCESS_NONE) {
      xlog(XLOG_DEBUG2, "%s: found address=%.*s, type=%d action=%d\n", "xacl_get",
           static_cast<int>(address.len), address.ptr, static_cast<int>(usertype),
           static_cast<int>(found));
      return found;
    }
  }
  return ACL_ACCESS_NONE;
}
