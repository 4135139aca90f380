// Stand-in until the policy subsystem lands: address lists, throttling, token files.
//
// The least behaviour of the access-control and traffic-policy services that the lower layers
// call: address black and white lists (their loader, interim_keys.cc, reads no file), throttling
// rules that always pass, the OAuth token file checks, and the connector services' address
// checks, rewriting lists and traffic records. The policy subsystem's own code replaces this file.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "base/text/util.h"
#include "base/text/wildcard.h"
#include "base/containers/xmalloc.h"
#include "connector/connector.h"
#include "message/ozm.h"
#include "policy/access.h"
#include "message/record/recordtypes.h"
#include "policy/accesstype.h"
#include "policy/acl.h"
#include "policy/accessuser_int.h"
#include "policy/ipaccess.h"
#include "policy/mapping.h"
#include "policy/oauth.h"
#include "policy/routelist.h"
#include "policy/routelisttype.h"
#include "policy/throttling.h"

namespace {

// The general address lists, consulted after the connector's own; none until installed.
const acl_t *general_black = nullptr;
const acl_t *general_white = nullptr;

}  // namespace

// ---- address black and white lists ----

struct acl_s {
  struct Entry {
    bool wildcard = false;
    std::string user;  // exact address or pattern; unused once the entry holds a run
    acl_action_t action = ACL_ACCESS_NONE;
    std::unique_ptr<std::unordered_map<std::string, acl_action_t>> run;  // consecutive exact ones
  };
  int type = ACL_TYPE_BLACK;
  std::vector<Entry> lists[2];  // by acl_user_type_t
};

namespace {

bool has_wildcard(slice_t s) {
  for (uint32_t i = 0; i < s.len; i++)
    if (strchr("*?[]", s.ptr[i]) != nullptr) return true;
  return false;
}

}  // namespace

acl_t *acl_create(acl_type_t type) {
  acl_t *acl = new acl_t;
  acl->type = type;
  return acl;
}

void acl_add(acl_t *acl, slice_t user, acl_action_t action, acl_user_type_t usertype) {
  if (acl == nullptr || (usertype != ACL_USER_SOURCEADDR && usertype != ACL_USER_DESTADDR)) return;
  auto &list = acl->lists[usertype];
  std::string address(user.ptr != nullptr ? user.ptr : "", user.len);
  if (has_wildcard(user)) {
    acl_t::Entry e;
    e.wildcard = true;
    e.user = address;
    e.action = action;
    list.push_back(std::move(e));
    return;
  }
  if (!list.empty() && !list.back().wildcard) {
    acl_t::Entry &last = list.back();
    if (!last.run) {
      last.run = std::make_unique<std::unordered_map<std::string, acl_action_t>>();
      (*last.run)[last.user] = last.action;
      last.user.clear();
    }
    (*last.run)[address] = action;  // a later equal address replaces the earlier action
    return;
  }
  acl_t::Entry e;
  e.user = address;
  e.action = action;
  list.push_back(std::move(e));
}

acl_action_t xacl_get(const acl_t *acl, slice_t address, acl_user_type_t usertype) {
  if (acl == nullptr || address.len == 0 ||
      (usertype != ACL_USER_SOURCEADDR && usertype != ACL_USER_DESTADDR))
    return ACL_ACCESS_NONE;
  const auto &list = acl->lists[usertype];
  if (list.empty()) return acl->lists[1 - usertype].empty() ? ACL_ACCESS_NONE : ACL_ACCESS_OK;
  std::string text(address.ptr, address.len);
  for (const acl_t::Entry &e : list) {
    if (e.run) {
      auto it = e.run->find(text);
      if (it != e.run->end()) return it->second;
    } else if (e.wildcard ? xstr_wildcardmatch(e.user.c_str(), text.c_str()) != 0 : e.user == text) {
      return e.action;
    }
  }
  return ACL_ACCESS_NONE;
}

void acl_destroy(acl_t *acl) { delete acl; }

acl_action_t acl_docheck(const acl_checklists_t *lists, slice_t address, acl_user_type_t usertype,
                         const char **rejected_by) {
  if (rejected_by != nullptr) *rejected_by = nullptr;
  if (lists == nullptr) return ACL_ACCESS_OK;
  struct Step {
    const acl_t *list;
    bool white;
    const char *name;
  } steps[] = {
      {lists->connector_black, false, "Connector Blacklist"},
      {lists->general_black, false, "General Blacklist"},
      {lists->connector_white, true, "Connector Whitelist"},
      {lists->general_white, true, "General Whitelist"},
  };
  for (const Step &s : steps) {
    if (s.list == nullptr) continue;
    // An empty address is on no list: it passes a black list and fails a white list.
    acl_action_t a = xacl_get(s.list, address, usertype);
    if (a == ACL_ACCESS_LOG) {
      if (rejected_by != nullptr) *rejected_by = s.name;
      continue;
    }
    bool reject = s.white ? a != ACL_ACCESS_OK : a == ACL_ACCESS_REJECT;
    if (reject) {
      if (rejected_by != nullptr) *rejected_by = s.name;
      return ACL_ACCESS_REJECT;
    }
  }
  return ACL_ACCESS_OK;
}

// ---- throttling ----

void throttling_result_init(throttling_result_t *result) {
  if (result == nullptr) return;
  result->delay = 0;
  vbuf_init0(&result->status_info_text);
  vbuf_init0(&result->reroute_to);
}

void throttling_result_cleanup(throttling_result_t *result) {
  if (result == nullptr) return;
  vbuf_freeptr(&result->status_info_text);
  vbuf_freeptr(&result->reroute_to);
}

// No throttling rule is configured yet: every message passes. Weak, so a test scripts a verdict.
__attribute__((weak))
throttling_verdict_t throttling_check(slice_t /*name*/, QE * /*qe*/, int /*incoming*/,
                                      time_t /*now*/, throttling_result_t * /*result*/) {
  return THROTTLING_PASS;
}

__attribute__((weak))
throttling_verdict_t throttling_check_list(const pbuf_t * /*names*/, QE * /*qe*/,
                                           int /*incoming*/, time_t /*now*/,
                                           throttling_result_t * /*result*/) {
  return THROTTLING_PASS;
}

void throttling_foreach(throttling_foreach_func_t /*func*/, void * /*arg*/) {}

// ---- OAuth token files ----

void oauth_token_info_init(oauth_token_info_t *info) {
  if (info == nullptr) return;
  info->loaded_at = 0;
  mutex_init(&info->lock);
  info->token = nullptr;
}

void oauth_token_info_destroy(oauth_token_info_t *info) {
  if (info == nullptr) return;
  if (info->token != nullptr) {
    vbuf_freeptr(&info->token->access_token);
    free(info->token);
    info->token = nullptr;
  }
  mutex_destroy(&info->lock);
}

int oauth_token_file_safe(const char *path) {
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    xlog(XLOG_WARNING, "%s: token file `%s' is accessible by others, ignored\n",
         "oauth_token_file_safe", path);
    return 0;
  }
  return 1;
}

int oauth_token_split_smpp(slice_t token, slice_t *systemid, slice_t *password) {
  const char *dash =
      token.ptr != nullptr ? static_cast<const char *>(memchr(token.ptr, '-', token.len)) : nullptr;
  if (dash == nullptr) return -1;
  uint32_t idlen = static_cast<uint32_t>(dash - token.ptr);
  if (idlen == 0 || idlen + 1 >= token.len) return -1;
  slice_set(systemid, token.ptr, idlen);
  slice_set(password, dash + 1, token.len - idlen - 1);
  return 0;
}

// ---- connector services: address checks, rewriting lists, users and traffic records ----
//
// The address check asks the connector's black and white lists (no general list is loaded yet).
// Substitution lists keep their commands but apply none, masquerading is not available (every call
// fails, leaving the address as it was), a user's source is never replaced, and the user, mapping,
// throttle and flood records have their real lifetimes.

void acl_set_general_lists(const acl_t *black, const acl_t *white) {
  general_black = black;
  general_white = white;
}

int security_docheck(const connectorchild_t *cc, slice_t address, int usertype) {
  // An empty address is checked where it matters (a destination is required before this runs).
  if (address.len == 0) return 1;
  if (cc == nullptr || cc->connector == nullptr) return 1;
  if (usertype != ACL_USER_SOURCEADDR && usertype != ACL_USER_DESTADDR) return 0;
  acl_checklists_t lists = {cc->connector->aclblack, general_black, cc->connector->aclwhite,
                            general_white};
  const char *rejected_by = nullptr;
  acl_action_t action =
      acl_docheck(&lists, address, static_cast<acl_user_type_t>(usertype), &rejected_by);
  if (rejected_by != nullptr)
    xlog(XLOG_INFO, "%s: %s %s `%.*s' %s by %s\n", "security_docheck", cc->nameno,
         usertype == ACL_USER_SOURCEADDR ? "source" : "destination", static_cast<int>(address.len),
         address.ptr, action == ACL_ACCESS_OK ? "logged" : "rejected", rejected_by);
  return action == ACL_ACCESS_OK ? 1 : 0;
}

struct sublist_s {
  std::vector<std::string> commands;  // kept for the real substitution engine; none applied yet
};

void sublist_append(sublist_t **list, const char *text) {
  if (list == nullptr || text == nullptr) return;
  if (*list == nullptr) *list = new sublist_t;
  (*list)->commands.emplace_back(text);
}

// Weak, so a test scripts a substitution.
__attribute__((weak))
int sublist_exec(const sublist_t * /*list*/, const vbuf_t * /*text*/, vbuf_t * /*result*/) {
  return 0;
}

void sublist_free(sublist_t *list) { delete list; }

namespace {

// The input checks the masquerading scheme makes: -1 key not 5 bytes, -2 input not a number.
int masquerade_check(const char *key, const char *digits, int len) {
  if (key == nullptr || strlen(key) != 5) return -1;
  if (digits == nullptr || len <= 0) return -2;
  for (int i = 0; i < len; i++)
    if (digits[i] < '0' || digits[i] > '9') return -2;
  return 0;
}

}  // namespace

// No masquerading scheme is available yet, so no address may be sent as if it were masqueraded:
// the checks of the real scheme apply, and a valid input fails as if the key were unusable.
int masquerade(const char *key, const char *digits, int len, char * /*output*/, int * /*outlen*/) {
  int rc = masquerade_check(key, digits, len);
  return rc != 0 ? rc : -1;
}

int demasquerade(const char *key, const char *digits, int len, char * /*output*/,
                 int * /*outlen*/) {
  int rc = masquerade_check(key, digits, len);
  return rc != 0 ? rc : -1;
}

struct mapping_s {
  std::string file;
};

void mapping_free(mapping_t *mapping) { delete mapping; }

struct throttle_s {
  int speed[2];  // send (0) and receive (1) rates; -1 none
};

throttle_t *throttle_create(int speed_in, int speed_out) {
  if (speed_in == -1 && speed_out == -1) return nullptr;
  return new throttle_t{{speed_out, speed_in}};
}

throttle_t *throttle_setspeed(throttle_t *throttle, int type, int speed) {
  if (throttle == nullptr) throttle = new throttle_t{{-1, -1}};
  if (type == 0 || type == 1) throttle->speed[type] = speed;
  return throttle;
}

void throttle_destroy(throttle_t *throttle) { delete throttle; }

struct flood_s {
  int interval;
  int count;
};

void flood_free(flood_t *flood) { delete flood; }
