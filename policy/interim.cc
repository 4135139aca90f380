// INTERIM versions of the routing, access-control and traffic-policy services that the lower layers
// call: the lifetimes of route targets and access users, adding connectors to a target by name, and
// the least behaviour of the checks that lets the base, configuration, message and connector code
// build and be tested: address black and white lists without their file reader, throttling rules
// that always pass, the OAuth token file checks, and the loaders connector creation calls (users
// files, user databases; the access lists are read by interim_ipaccess.cc).
// The policy subsystem's own code replaces this file.
//
// The name lookups of route targets are installed once at start-up (before worker threads run) and
// only read afterwards.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "base/util.h"
#include "base/wildcard.h"
#include "base/xmalloc.h"
#include "connector/connector.h"
#include "message/ozm.h"
#include "policy/access.h"
#include "message/recordtypes.h"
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

routetarget_names_t names;  // all null until the connector framework installs its lookups

// The general address lists, consulted after the connector's own; none until installed.
const acl_t *general_black = nullptr;
const acl_t *general_white = nullptr;

// Warning texts with and without the file name.
void rle_warn(const vbuf_t *filename, const char *plain, const char *withfile, const char *name) {
  if (filename != nullptr && vbuf_length(filename) > 0)
    xlog(XLOG_WARNING, withfile, "rle_addout", name, vbuf_tostring(filename));
  else
    xlog(XLOG_WARNING, plain, "rle_addout", name);
}

}  // namespace

// ---- route targets ----

routetarget_t *routetarget_create(void) {
  routetarget_t *t =
      static_cast<routetarget_t *>(log_calloc(1, sizeof(routetarget_t), "routetarget_create"));
  mutex_init(&t->lock);
  pbuf_init(&t->outs, 4, 4, PBUF_NOFREE);
  pbuf_init(&t->options, 4, 4, ozm_option_free);
  vbuf_init0(&t->username);
  vbuf_init0(&t->pluginarg);
  return t;
}

routetarget_t *routetarget_dup(const routetarget_t *orig) {
  routetarget_t *t = routetarget_create();
  if (orig == nullptr) return t;
  for (int i = 0; i < pbuf_size(&orig->outs); i++) pbuf_append(&t->outs, pbuf_getat(&orig->outs, i));
  t->group = orig->group;
  vbuf_appendbuf(&t->username, &orig->username);
  vbuf_appendbuf(&t->pluginarg, &orig->pluginarg);
  for (int i = 0; i < pbuf_size(&orig->options); i++) {
    auto *opt = static_cast<const ozm_option_t *>(pbuf_getat(&orig->options, i));
    if (opt != nullptr) pbuf_append(&t->options, ozm_option_dup(opt));
  }
  return t;
}

void routetarget_free(void *target) {
  auto *t = static_cast<routetarget_t *>(target);
  if (t == nullptr) return;
  pbuf_destroy(&t->outs);
  pbuf_destroy(&t->options);
  vbuf_freeptr(&t->username);
  vbuf_freeptr(&t->pluginarg);
  free(t->url);  // no URL is ever set on an interim target
  mutex_destroy(&t->lock);
  free(t);
}

int rle_addout(routetarget_t *target, int namelen, const char *name, const vbuf_t *filename) {
  if (target == nullptr || name == nullptr || namelen <= 0) return 0;
  slice_t outname;
  slice_set(&outname, name, static_cast<uint32_t>(namelen));
  char *text = log_xstrndup(name, static_cast<size_t>(namelen), "rle_addout");
  connector_t *c = names.find_connector != nullptr ? names.find_connector(outname) : nullptr;
  connectorgroup_t *g =
      c == nullptr && names.find_group != nullptr ? names.find_group(outname) : nullptr;
  if (c != nullptr) {
    if (target->group != nullptr) {
      rle_warn(filename,
               "%s: route target already contains a group, can't add individual connector `%s'\n",
               "%s: route target already contains a group, can't add individual connector `%s' "
               "in file `%s'\n",
               text);
    } else {
      pbuf_append(&target->outs, c);
      xlog(XLOG_DEBUG, "%s: added connector `%s', list size now %d\n", "rle_addout", text,
           pbuf_size(&target->outs));
    }
  } else if (g != nullptr) {
    if (pbuf_size(&target->outs) > 0) {
      rle_warn(filename,
               "%s: route target already contains individual connectors, can't add connector "
               "group `%s'\n",
               "%s: route target already contains individual connectors, can't add connector "
               "group `%s' in file `%s'\n",
               text);
    } else if (target->group != nullptr) {
      rle_warn(filename,
               "%s: route target already contains a group, can't add additional group `%s'\n",
               "%s: route target already contains a group, can't add additional group `%s' in "
               "file `%s'\n",
               text);
    } else {
      target->group = g;
    }
  } else {
    rle_warn(filename, "%s: route target connector `%s' not found, ignored\n",
             "%s: route target connector `%s' not found in file `%s', ignored\n", text);
  }
  free(text);
  return 0;
}

slice_t routetarget_outname(const routetarget_t *target, int index) {
  slice_t empty = {0, nullptr};
  if (target == nullptr || names.connector_name == nullptr) return empty;
  auto *c = static_cast<const connector_t *>(pbuf_getat(&target->outs, index));
  return c != nullptr ? names.connector_name(c) : empty;
}

void routetarget_set_names(const routetarget_names_t *lookups) {
  names = lookups != nullptr ? *lookups : routetarget_names_t{};
}

const routetarget_names_t *routetarget_names(void) { return &names; }

namespace {

// The keyword-session record reaches its route target through these, installed with the routing
// code (before any session is read).
const kwsession_target_ops_t session_target_ops = {
    routetarget_create,
    routetarget_free,
    [](const routetarget_t *t) { return t->lb; },
    [](routetarget_t *t, int lb) { t->lb = lb; },
    [](routetarget_t *t) { return &t->username; },
    [](const routetarget_t *t) { return pbuf_size(&t->outs); },
    routetarget_outname,
    [](routetarget_t *t, slice_t name) {
      rle_addout(t, static_cast<int>(name.len), name.ptr, nullptr);
    },
    [](const routetarget_t *t) { return pbuf_size(&t->options); },
    [](const routetarget_t *t, int i) {
      return static_cast<const ozm_option_t *>(pbuf_getat(&t->options, i));
    },
    [](routetarget_t *t, ozm_option_t *opt) { return pbuf_append(&t->options, opt); },
};

struct session_target_hook {
  session_target_hook() { kwsession_set_target_ops(&session_target_ops); }
} session_target_hook_installed;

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

// Routing files are registered by name and never read yet: a user's list names its file only.
struct routelist_s {
  vbuf_t filename;
};

namespace {

mutex_t routelists_lock = MUTEX_INITIALIZER;  // guards routelists
std::unordered_map<std::string, std::unique_ptr<routelist_t, void (*)(routelist_t *)>>
    *routelists = nullptr;

void routelist_free(routelist_t *list) {
  vbuf_freeptr(&list->filename);
  delete list;
}

}  // namespace

const vbuf_t *routelist_filename(const routelist_t *list) {
  return list != nullptr ? &list->filename : nullptr;
}

routelist_t *routelist_load(routelist_t *oldlist, slice_t filename) {
  if (filename.len == 0) return oldlist;
  std::string name(filename.ptr, filename.len);
  MutexGuard guard(&routelists_lock);
  if (routelists == nullptr)
    routelists = new std::unordered_map<std::string,
                                        std::unique_ptr<routelist_t, void (*)(routelist_t *)>>;
  auto it = routelists->find(name);
  if (it != routelists->end()) return it->second.get();
  auto *list = new routelist_t;
  vbuf_init0(&list->filename);
  vbuf_set_slice(&list->filename, filename);
  routelists->emplace(name, std::unique_ptr<routelist_t, void (*)(routelist_t *)>(
                                list, routelist_free));
  return list;
}
