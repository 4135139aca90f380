// The rewriting core of the address roads and the address access check.
//
// connector_formataddr applies a connector's rules in their fixed order to one address, in place.
// It runs for every address of every message on both roads, so it works on the caller's vbuf and
// allocates only when a rule makes the address longer than its store.
#include <string.h>

#include <string>

#include "base/log.h"
#include "connector/address.h"
#include "connector/connector.h"
#include "connector/connectoropts.h"
#include "connector/logdata.h"
#include "connector/replace.h"
#include "policy/acl.h"
#include "policy/mapping.h"

namespace {

bool starts_with(const vbuf_t *addr, slice_t prefix) {
  return vbuf_length(addr) >= prefix.len && replace_bytes_equal(addr->ptr, prefix.ptr, prefix.len);
}

// The address as it came in, for the log line. It is copied only when a rule is about to change
// the address, so an address that no rule touches costs nothing here.
class Original {
 public:
  explicit Original(const vbuf_t *addr) : addr_(addr) {}
  void keep() {
    if (kept_) return;
    kept_ = true;
    text_.assign(vbuf_tostring(addr_), vbuf_length(addr_));
  }
  bool differs() const {
    return kept_ && (text_.size() != vbuf_length(addr_) ||
                     !replace_bytes_equal(text_.data(), vbuf_tostring(addr_), vbuf_length(addr_)));
  }
  const char *text() const { return text_.c_str(); }

 private:
  const vbuf_t *addr_;
  bool kept_ = false;
  std::string text_;  // short addresses stay in its inline store
};

struct RuleRun {
  vbuf_t *addr;
  Original *orig;
};

void apply_rule(void *item, void *arg) {
  auto *run = static_cast<RuleRun *>(arg);
  auto *rule = static_cast<const replace_t *>(item);
  slice_t oldstr = {vbuf_length(&rule->oldstr), rule->oldstr.ptr};
  slice_t newstr = {vbuf_length(&rule->newstr), rule->newstr.ptr};
  if (!starts_with(run->addr, oldstr) || (oldstr.len == 0 && newstr.len == 0)) return;
  run->orig->keep();
  replace_head(run->addr, oldstr.len, newstr);
}

void set_to(vbuf_t *addr, const vbuf_t *value, Original *orig) {
  orig->keep();
  vbuf_init(addr);
  vbuf_appendbuf(addr, value);
}

}  // namespace

void connector_formataddr(const connector_t *connector, int msgtype, const vbuf_t *force_addr,
                          const vbuf_t *default_addr, vbuf_t *addr, int removeop,
                          list_t *rep_list, int requireop, const sublist_t *job) {
  if (connector == nullptr || addr == nullptr) return;
  Original orig(addr);

  // A forced address counts whenever its key was given, even with an empty value.
  if (vbuf_value_set(force_addr))
    set_to(addr, force_addr, &orig);
  else if (vbuf_length(addr) == 0 && vbuf_length(default_addr) > 0)
    set_to(addr, default_addr, &orig);

  if (vbuf_length(addr) > 0) {
    if (msgtype == OZM_MSGTYPE_EMAIL && connector->default_msgtype == OZM_MSGTYPE_NORMAL &&
        memchr(addr->ptr, '@', vbuf_length(addr)) != nullptr) {
      orig.keep();
      vbuf_cuton(addr, '@');
    }
    if (removeop >= 0) {
      slice_t prefix = connector_option_get_slice(connector, removeop);
      if (prefix.len > 0 && starts_with(addr, prefix)) {
        orig.keep();
        replace_head(addr, prefix.len, {0, ""});
      }
    }
    if (requireop >= 0) {
      slice_t prefix = connector_option_get_slice(connector, requireop);
      if (prefix.len > 0 && !starts_with(addr, prefix)) {
        orig.keep();
        replace_head(addr, 0, prefix);
      }
    }
    // Each rule sees the result of the one before it.
    if (rep_list != nullptr) {
      RuleRun run = {addr, &orig};
      list_foreach(rep_list, apply_rule, &run);
    }
    if (job != nullptr) {
      vbuf_t result;
      vbuf_init0(&result);
      if (sublist_exec(job, addr, &result) > 0) set_to(addr, &result, &orig);
      vbuf_freeptr(&result);
    }
  }

  if (orig.differs())
    cc_log(connector->dummychild, XLOG_DEBUG, "%s: %s Rewrote `%s' -> `%s'\n",
           "connector_formataddr", connector->name, orig.text(), vbuf_tostring(addr));
}

int connector_check_address(connectorchild_t *cc, slice_t address, int usertype) {
  if (security_docheck(cc, address, usertype) == 1) return 0;
  // The REJECT event names the peer, for the access-list statistics.
  std::string reason(address.ptr != nullptr ? address.ptr : "", address.len);
  if (cc != nullptr && cc->remoteip != nullptr && cc->remoteip[0] != 0) {
    reason += ' ';
    reason += cc->remoteip;
  }
  connector_log(XLOG_WARNING, CONNECTOR_EVENT_REJECT, cc, logdata_create2(0, 3, reason.c_str()));
  return -1;
}
