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

int connector_logcheck_cb(void *connector, int flags) {
  return connector_logcheck(static_cast<connector_t *>(connector), flags);
}

bool starts_with(const vbuf_t *addr, slice_t prefix) {
  return vbuf_length(addr) >= prefix.len && memcmp(addr->ptr, prefix.ptr, prefix.len) == 0;
}

void apply_rule(void *item, void *arg) {
  replace_apply(static_cast<const replace_t *>(item), static_cast<vbuf_t *>(arg));
}

}  // namespace

void connector_formataddr(const connector_t *connector, int msgtype, const vbuf_t *force_addr,
                          const vbuf_t *default_addr, vbuf_t *addr, int removeop,
                          list_t *rep_list, int requireop, const sublist_t *job) {
  if (connector == nullptr || addr == nullptr) return;
  // The original, for the log line: addresses are short, so this stays on the stack.
  char origbuf[64];
  vbuf_t orig;
  vbuf_initbuf(&orig, origbuf, sizeof origbuf);
  vbuf_appendbuf(&orig, addr);

  // A forced address counts whenever its key was given, even with an empty value.
  if (vbuf_value_set(force_addr)) {
    vbuf_init(addr);
    vbuf_appendbuf(addr, force_addr);
  } else if (vbuf_length(addr) == 0 && vbuf_length(default_addr) > 0) {
    vbuf_init(addr);
    vbuf_appendbuf(addr, default_addr);
  }

  if (vbuf_length(addr) > 0) {
    if (msgtype == OZM_MSGTYPE_EMAIL && connector->default_msgtype == OZM_MSGTYPE_NORMAL)
      vbuf_cuton(addr, '@');
    if (removeop >= 0) {
      slice_t prefix = connector_option_get_slice(connector, removeop);
      if (prefix.len > 0 && starts_with(addr, prefix)) replace_head(addr, prefix.len, {0, ""});
    }
    if (requireop >= 0) {
      slice_t prefix = connector_option_get_slice(connector, requireop);
      if (prefix.len > 0 && !starts_with(addr, prefix)) replace_head(addr, 0, prefix);
    }
    // Each rule sees the result of the one before it.
    if (rep_list != nullptr) list_foreach(rep_list, apply_rule, addr);
    if (job != nullptr) {
      vbuf_t result;
      vbuf_init0(&result);
      if (sublist_exec(job, addr, &result) > 0) {
        vbuf_init(addr);
        vbuf_appendbuf(addr, &result);
      }
      vbuf_freeptr(&result);
    }
  }

  if (vbuf_length(&orig) != vbuf_length(addr) ||
      memcmp(vbuf_tostring(&orig), vbuf_tostring(addr), vbuf_length(addr)) != 0) {
    xlog_cb(connector_logcheck_cb, const_cast<connector_t *>(connector), connector->rotate_params,
            XLOG_FAC_CONNECTOR | XLOG_DEBUG, "%s: %s Rewrote `%s' -> `%s'\n",
            "connector_formataddr", connector->name, vbuf_tostring(&orig), vbuf_tostring(addr));
  }
  vbuf_freeptr(&orig);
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
