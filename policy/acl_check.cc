// The address check of a connector: its own black and white lists and the general ones.
//
// The general lists are published as one pair by one swap (a pointer exchanged under a lock held
// for nothing else); a check takes the pair it finds and holds it to its end, so a reload that
// installs new lists and lets the old ones go never frees a list that a check is reading (the last
// holder frees it).
//
// Order: connector black list, general black list, connector white list, general white list, each
// only when configured. A black list's REJECT rejects; a white list rejects what it does not list
// as OK; LOG notes the list and goes on. What was noted and what rejected go to the instance's
// periodic log ("Sender 4670 from IP 127.0.0.1 accessing connector in rejected by the General
// Blacklist"), where repeats are summarised.
#include <atomic>
#include <memory>
#include <mutex>

#include "base/log.h"
#include "base/log/repeat.h"
#include "base/vbuftype.h"
#include "config/dynconf3.h"
#include "connector/connector.h"
#include "policy/acl_int.h"

namespace {

struct GeneralLists {
  const acl_t *black = nullptr;
  const acl_t *white = nullptr;
  GeneralLists(const acl_t *b, const acl_t *w) : black(b), white(w) {
    acl_hold(black);
    acl_hold(white);
  }
  ~GeneralLists() {
    acl_destroy(const_cast<acl_t *>(black));
    acl_destroy(const_cast<acl_t *>(white));
  }
  GeneralLists(const GeneralLists &) = delete;
  GeneralLists &operator=(const GeneralLists &) = delete;
};

// The published pair: replaced or copied in one step under general_lists_lock, which is held for
// nothing else. general_lists_set tells a check without general lists to skip the lock.
std::mutex general_lists_lock;
std::shared_ptr<const GeneralLists> general_lists;
std::atomic<bool> general_lists_set{false};

std::shared_ptr<const GeneralLists> current_general_lists() {
  if (!general_lists_set.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard<std::mutex> hold(general_lists_lock);
  return general_lists;
}

struct Verdict {
  acl_action_t action = ACL_ACCESS_OK;
  const char *logged_by = nullptr;    // the last list that logged the address
  const char *rejected_by = nullptr;  // the list that rejected it
};

Verdict check(const acl_checklists_t &lists, slice_t address, acl_user_type_t usertype,
              const char *instance) {
  struct Step {
    const acl_t *list;
    bool white;
    const char *name;
    const char *trace;
  } steps[] = {
      {lists.connector_black, false, "Connector Blacklist", "connector->black"},
      {lists.general_black, false, "General Blacklist", "global->black"},
      {lists.connector_white, true, "Connector Whitelist", "connector->white"},
      {lists.general_white, true, "General Whitelist", "global->white"},
  };
  Verdict v;
  for (const Step &s : steps) {
    if (s.list == nullptr) continue;
    // An empty address is on no list: it passes a black list and fails a white list.
    const acl_action_t a = xacl_get(s.list, address, usertype);
    xlog(XLOG_DEBUG, "%s: %s returned %d\n", instance, s.trace, static_cast<int>(a));
    if (a == ACL_ACCESS_LOG) {
      v.logged_by = s.name;
    } else if (s.white ? a != ACL_ACCESS_OK : a == ACL_ACCESS_REJECT) {
      v.rejected_by = s.name;
      v.action = ACL_ACCESS_REJECT;
      break;
    }
  }
  return v;
}

void periodic_line(const connectorchild_t *cc, slice_t address, int usertype, const char *what,
                   const char *list) {
  vbuf_t text;
  vbuf_init0(&text);
  vbuf_append(&text, usertype == ACL_USER_SOURCEADDR ? "Sender " : "Receiver ");
  vbuf_append_slice(&text, address);
  if (cc->remoteip != nullptr && *cc->remoteip != '\0') {
    vbuf_append(&text, " from IP ");
    vbuf_append(&text, cc->remoteip);
  }
  vbuf_append(&text, " accessing connector ");
  vbuf_append(&text, cc->connector->name != nullptr ? cc->connector->name : "");
  vbuf_append(&text, " ");
  vbuf_append(&text, what);
  vbuf_append(&text, " by the ");
  vbuf_append(&text, list);
  periodic_entry(const_cast<connectorchild_t *>(cc), XLOG_INFO, &text);
  vbuf_freeptr(&text);
}

}  // namespace

acl_action_t acl_docheck(const acl_checklists_t *lists, slice_t address, acl_user_type_t usertype,
                         const char **rejected_by) {
  if (rejected_by != nullptr) *rejected_by = nullptr;
  if (lists == nullptr) return ACL_ACCESS_OK;
  const Verdict v = check(*lists, address, usertype, "acl_docheck");
  if (rejected_by != nullptr) *rejected_by = v.rejected_by != nullptr ? v.rejected_by : v.logged_by;
  return v.action;
}

void acl_set_general_lists(const acl_t *black, const acl_t *white) {
  std::shared_ptr<const GeneralLists> next;
  if (black != nullptr || white != nullptr) next = std::make_shared<const GeneralLists>(black, white);
  const bool set = next != nullptr;
  {
    std::lock_guard<std::mutex> hold(general_lists_lock);
    general_lists.swap(next);
    general_lists_set.store(set, std::memory_order_release);
  }
  // The old pair (now in next) lets its lists go here, outside the lock, unless a check holds it.
}

int security_docheck(const connectorchild_t *cc, slice_t address, int usertype) {
  // An empty address is checked where it matters (a destination is required before this runs).
  if (address.len == 0) return 1;
  if (cc == nullptr || cc->connector == nullptr) return 1;
  if (usertype != ACL_USER_SOURCEADDR && usertype != ACL_USER_DESTADDR) return 0;
  const char *instance = cc->nameno != nullptr ? cc->nameno : "";
  xlog(XLOG_DEBUG, "%s: %s %s address `%.*s'\n", "security_docheck", instance,
       usertype == ACL_USER_SOURCEADDR ? "Sender" : "Receiver", static_cast<int>(address.len),
       address.ptr);
  const acl_t *cblack = cc->connector->aclblack;
  const acl_t *cwhite = cc->connector->aclwhite;
  // Held to the end of the check: a reload may swap in new lists meanwhile.
  const std::shared_ptr<const GeneralLists> general = current_general_lists();
  if (cblack == nullptr && cwhite == nullptr && general == nullptr) return 1;
  const acl_checklists_t lists = {cblack, general != nullptr ? general->black : nullptr, cwhite,
                                  general != nullptr ? general->white : nullptr};
  const Verdict v = check(lists, address, static_cast<acl_user_type_t>(usertype), instance);
  if (v.logged_by != nullptr) periodic_line(cc, address, usertype, "logged", v.logged_by);
  if (v.rejected_by != nullptr) periodic_line(cc, address, usertype, "rejected", v.rejected_by);
  return v.action == ACL_ACCESS_OK ? 1 : 0;
}

int acl_verify_general(const dynconf3_t *conf) {
  static const struct {
    conf_name_t key;
    acl_type_t type;
  } keys[] = {{CONF_BLACKLIST, ACL_TYPE_BLACK}, {CONF_WHITELIST, ACL_TYPE_WHITE}};
  int bad = 0;
  for (const auto &k : keys) {
    vbuf_t file;
    vbuf_init0(&file);
    dynconf3_get_vbuf(conf, k.key, &file);
    if (vbuf_length(&file) > 0) {
      acl_t *acl = acl_load(slice_from_vbuf(&file), k.type);
      if (acl == nullptr) bad++;
      acl_destroy(acl);
    }
    vbuf_freeptr(&file);
  }
  return bad == 0 ? 0 : -1;
}
