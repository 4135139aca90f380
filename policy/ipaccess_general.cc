// The general IP access settings: IP_DENY, IP_ALLOW, PERMIT_LOCALHOST and IP_ACCESS_TIMEOUT, read
// at start-up and at every refresh or reload, and the checks against them.
//
// ipaccess_refresh parses the new lists (host names resolved) before it takes `general_lock`, then
// swaps them in under it; every check holds the lock for its match only, so a list is never freed
// while a check reads it. The deny list fails closed: an entry that cannot be read keeps every
// range denied before (and a server connector is refused at creation, ipaccess_deny_readable). A connector's own list belongs to the connector and is only read here.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "base/log.h"
#include "base/vbuftype.h"
#include "config/dynconf3.h"
#include "policy/ipaccess.h"
#include "policy/ipaccess_int.h"

namespace {

std::mutex general_lock;
bool permit_localhost = false;      // guarded by general_lock
pbuf_t *globally_denied = nullptr;  // guarded by general_lock
pbuf_t *globally_allowed = nullptr;  // guarded by general_lock
std::atomic<int> ip_access_timeout{0};

bool in_general(pbuf_t *const *list, const kiv_ipaddr_t *addr) {
  ipaccess_peer_t peer;
  if (!ipaccess_peer_bytes(addr, &peer)) return false;
  std::lock_guard<std::mutex> hold(general_lock);
  return ipaccess_list_matches(*list, &peer);
}

// 127.0.0.1 or ::1, the addresses PERMIT_LOCALHOST lets through (also 127.0.0.1 seen through an
// IPv6 socket).
bool is_localhost(const ipaccess_peer_t &peer) {
  static const unsigned char v4[4] = {127, 0, 0, 1};
  static const unsigned char v6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (peer.family == AF_INET) return peer.len == 4 && memcmp(peer.bytes, v4, 4) == 0;
  return peer.family == AF_INET6 && peer.len == 16 && memcmp(peer.bytes, v6, 16) == 0;
}

// Every value of a general key, of conf or (none) of the current configuration: reading none as
// an empty configuration would empty IP_DENY.
void general_texts(const dynconf3_t *conf, conf_name_t key, pbuf_t *texts) {
  if (conf != nullptr) {
    dynconf3_append_pbuf(conf, key, CONF_TYPE_STRING, texts);
    return;
  }
  struct wanted {
    conf_name_t key;
    pbuf_t *texts;
  } w{key, texts};
  dynconf3_foreach_section_type(
      [](slice_t, conf_section_t *section, void *arg) {
        const auto *t = static_cast<const dynconf3_foreach_section_type_t *>(arg);
        if (t->section_no != CONF_SECTION_GENERAL) return;
        const auto *want = static_cast<const wanted *>(t->arg);
        dynconf3_section_append_pbuf(section, want->key, CONF_TYPE_STRING, want->texts);
      },
      &w);
}

// A new list from every value of a general key; null when the key has none. *rc (when given) is
// -1 when an entry was dropped, the first such entry in *bad (when given).
pbuf_t *general_list(const dynconf3_t *conf, conf_name_t key, int *rc = nullptr,
                     vbuf_t *bad = nullptr) {
  pbuf_t texts;
  pbuf_init(&texts, 4, 4, reinterpret_cast<pbuf_func_free_t>(vbuf_destroy));
  general_texts(conf, key, &texts);
  pbuf_t *list = nullptr;
  int result = 0;
  for (int i = 0; i < pbuf_size(&texts); i++) {
    const vbuf_t *v = static_cast<const vbuf_t *>(pbuf_getat(&texts, i));
    if (v == nullptr || vbuf_length(v) == 0) continue;
    if (accessaddr_parse_checked(vbuf_tostring(v), &list, result == 0 ? bad : nullptr) != 0)
      result = -1;
  }
  pbuf_destroy(&texts);
  if (rc != nullptr) *rc = result;
  return list;
}

// Copies of the ranges of the current deny list appended to deny (created when null).
void keep_current_denies(pbuf_t **deny) {
  if (*deny == nullptr) *deny = pbuf_create(4, 4, nullptr);
  std::lock_guard<std::mutex> hold(general_lock);
  for (int i = 0; i < pbuf_size(globally_denied); i++) {
    const auto *range = static_cast<const ipaccess_t *>(pbuf_getat(globally_denied, i));
    auto *copy = static_cast<ipaccess_t *>(malloc(sizeof(ipaccess_t)));
    if (copy == nullptr) continue;
    memcpy(copy, range, sizeof(ipaccess_t));  // a range holds no name: a flat copy owns itself
    pbuf_append(*deny, copy);
  }
}

// Make deny, allow and localhost the general lists (taking the lists), and free the ones before
// once no check can be using them.
void install_general(pbuf_t *deny, pbuf_t *allow, bool localhost) {
  {
    std::lock_guard<std::mutex> hold(general_lock);
    std::swap(globally_denied, deny);
    std::swap(globally_allowed, allow);
    permit_localhost = localhost;
  }
  pbuf_free(deny);
  pbuf_free(allow);
}

}  // namespace

int ipaccess_access_timeout(void) { return ip_access_timeout.load(); }

bool ipaccess_isok(const pbuf_t *list, const kiv_ipaddr_t *addr) {
  static const char fn[] = "ipaccess_isok";
  ipaccess_peer_t peer;
  if (!ipaccess_peer_bytes(addr, &peer)) return false;
  bool permit;
  {
    std::lock_guard<std::mutex> hold(general_lock);
    permit = permit_localhost;
  }
  if (permit) {
    char text[INET6_ADDRSTRLEN] = "";
    xinet_ntoa(reinterpret_cast<const struct sockaddr *>(&addr->addr), text, sizeof text);
    xlog(XLOG_DEBUG2, "%s: check ip address `%s'\n", fn, text);
    if (is_localhost(peer)) return true;
  }
  return ipaccess_list_matches(list, &peer);
}

bool ipaccess_globally_denied(const kiv_ipaddr_t *addr) {
  return in_general(&globally_denied, addr);
}

bool ipaccess_globally_allowed(const kiv_ipaddr_t *addr) {
  return in_general(&globally_allowed, addr);
}

int ipaccess_deny_readable(const dynconf3_t *conf, vbuf_t *bad) {
  int rc = 0;
  pbuf_free(general_list(conf, CONF_IP_DENY, &rc, bad));
  return rc;
}

void ipaccess_refresh(const dynconf3_t *conf) {
  int rc = 0;
  vbuf_t bad;
  vbuf_init0(&bad);
  pbuf_t *deny = general_list(conf, CONF_IP_DENY, &rc, &bad);
  if (rc != 0) {
    // Fail closed: what the deny list held stays denied, beside the entries that could be read.
    xlog(XLOG_ERROR, "%s: IP_DENY entry `%s' cannot be read: the addresses denied until now stay "
         "denied\n", "ipaccess_refresh", vbuf_notnull(&bad));
    keep_current_denies(&deny);
  }
  vbuf_freeptr(&bad);
  pbuf_t *allow = general_list(conf, CONF_IP_ALLOW);
  install_general(deny, allow, dynconf3_get_long_value(conf, CONF_PERMIT_LOCALHOST, 0) > 0);
  const long timeout = dynconf3_get_long_value(conf, CONF_IP_ACCESS_TIMEOUT, 0);
  ip_access_timeout.store(timeout > INT32_MAX ? INT32_MAX : static_cast<int>(timeout));
}

void ipaccess_cleanup(void) {
  install_general(nullptr, nullptr, false);
  ip_access_timeout.store(0);
  ipaccess_userlists_cleanup();
}
