// INTERIM: the parsing and the address checks of the IP access lists, for numeric addresses and
// networks, until the IP access module proper lands (host names, the per-connector lists of the
// user database).
//
// An entry is the plain heap record that ipaccess_add (policy/interim_parse.cc) appends; the
// layout below must stay the same as there. A range matches an address of its own family whose
// first `width` bits are equal; a width of 0 matches every address of the family. An IPv4 peer
// seen through an IPv6 socket (::ffff:a.b.c.d) is matched as the IPv4 address it is.
//
// The general lists (IP_DENY, IP_ALLOW) and PERMIT_LOCALHOST are replaced by ipaccess_refresh
// under `general_lock`, which every check against them takes too; a connector's own list belongs
// to the connector and is only read here.
#include <arpa/inet.h>
#include <limits.h>
#include <stdlib.h>
#include <netinet/in.h>
#include <string.h>

#include <mutex>
#include <string>

#include "base/log.h"
#include "base/vbuftype.h"
#include "config/dynconf3.h"
#include "policy/ipaccess.h"

namespace {

struct ipaccess_interim_entry {
  int family;              // AF_INET or AF_INET6
  unsigned char addr[16];  // network order
  int width;               // prefix width in bits
};

// A peer address reduced to family and bytes; family 0 for anything else.
struct peer_bytes {
  int family = 0;
  unsigned char addr[16] = {};
};

peer_bytes peer_of(const struct sockaddr *sa) {
  peer_bytes p;
  if (sa == nullptr) return p;
  if (sa->sa_family == AF_INET) {
    const auto *sin = reinterpret_cast<const struct sockaddr_in *>(sa);
    p.family = AF_INET;
    memcpy(p.addr, &sin->sin_addr, 4);
  } else if (sa->sa_family == AF_INET6) {
    const auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
      p.family = AF_INET;
      memcpy(p.addr, sin6->sin6_addr.s6_addr + 12, 4);
    } else {
      p.family = AF_INET6;
      memcpy(p.addr, &sin6->sin6_addr, 16);
    }
  }
  return p;
}

bool range_matches(const ipaccess_interim_entry *e, const peer_bytes &p) {
  if (e == nullptr || p.family == 0 || e->family != p.family) return false;
  const int bits = p.family == AF_INET ? 32 : 128;
  const int width = e->width < 0 || e->width > bits ? bits : e->width;
  const int whole = width / 8, rest = width % 8;
  if (memcmp(e->addr, p.addr, whole) != 0) return false;
  if (rest == 0) return true;
  const unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (e->addr[whole] & mask) == (p.addr[whole] & mask);
}

bool list_matches(const pbuf_t *list, const peer_bytes &p) {
  for (int i = 0; i < pbuf_size(list); i++)
    if (range_matches(static_cast<const ipaccess_interim_entry *>(pbuf_getat(list, i)), p))
      return true;
  return false;
}

bool is_loopback_text(const peer_bytes &p) {
  static const unsigned char v4[4] = {127, 0, 0, 1};
  static const unsigned char v6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (p.family == AF_INET) return memcmp(p.addr, v4, 4) == 0;
  return p.family == AF_INET6 && memcmp(p.addr, v6, 16) == 0;
}

std::mutex general_lock;
bool permit_localhost = false;
pbuf_t *globally_denied = nullptr;
pbuf_t *globally_allowed = nullptr;

bool in_general(pbuf_t *const *list, const struct sockaddr *addr) {
  const peer_bytes p = peer_of(addr);
  std::lock_guard<std::mutex> hold(general_lock);
  return list_matches(*list, p);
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

// A new list from every value of a general key.
pbuf_t *general_list(const dynconf3_t *conf, conf_name_t key) {
  pbuf_t texts;
  pbuf_init(&texts, 4, 4, reinterpret_cast<pbuf_func_free_t>(vbuf_destroy));
  general_texts(conf, key, &texts);
  pbuf_t *list = nullptr;
  for (int i = 0; i < pbuf_size(&texts); i++) {
    const vbuf_t *v = static_cast<const vbuf_t *>(pbuf_getat(&texts, i));
    if (v != nullptr && vbuf_length(v) > 0) accessaddr_parse_to_pbuf(vbuf_tostring(v), &list);
  }
  pbuf_destroy(&texts);
  return list;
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

void accessaddr_parse_to_pbuf(const char *text, pbuf_t **list) {
  static const char fn[] = "accessaddr_parse_to_pbuf";
  if (text == nullptr || list == nullptr) return;
  if (*list == nullptr) *list = pbuf_create(4, 4, nullptr);
  const std::string all(text);
  size_t at = 0;
  while (at <= all.size()) {
    // An entry ends at the next blank; once the rest holds no blank, at the next comma.
    const char sep = all.find(' ', at) != std::string::npos ? ' ' : ',';
    size_t end = all.find(sep, at);
    if (end == std::string::npos) end = all.size();
    std::string entry = all.substr(at, end - at);
    at = end + 1;
    if (entry.empty()) continue;
    int width = -1;
    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      // Digits only: strtol would also take a sign or blanks ("/-0" would be width 0, every
      // address). A width too large for an int stays too large, so that the entry is refused
      // rather than cut to a small width.
      const std::string digits = entry.substr(slash + 1);
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
        xlog(XLOG_DEBUG, "%s: invalid number of bits in %s\n", fn, text);
      } else {
        const long n = strtol(digits.c_str(), nullptr, 10);  // LONG_MAX when out of range
        width = n > INT_MAX ? INT_MAX : static_cast<int>(n);
      }
      entry.resize(slash);
    }
    xlog(XLOG_DEBUG, "%s: addr=%s bits=%d\n", fn, entry.c_str(), width);
    if (ipaccess_add(*list, entry.c_str(), width) != 0)
      xlog(XLOG_ERROR, "%s: Invalid format: %s.\n", fn, text);
  }
}

void ipaccess_parse_vbufs(pbuf_t *values, pbuf_t **list) {
  if (list == nullptr) return;
  if (*list == nullptr) *list = pbuf_create(4, 4, nullptr);
  for (int i = 0; i < pbuf_size(values); i++) {
    const vbuf_t *v = static_cast<const vbuf_t *>(pbuf_getat(values, i));
    if (vbuf_length(v) > 0) accessaddr_parse_to_pbuf(vbuf_tostring(v), list);
  }
}

int ipaccess_isok(const pbuf_t *list, const struct sockaddr *addr) {
  const peer_bytes p = peer_of(addr);
  bool permit;
  {
    std::lock_guard<std::mutex> hold(general_lock);
    permit = permit_localhost;
  }
  if (permit && is_loopback_text(p)) return 1;
  return list_matches(list, p) ? 1 : 0;
}

int ipaccess_globally_denied(const struct sockaddr *addr) {
  return in_general(&globally_denied, addr) ? 1 : 0;
}

int ipaccess_globally_allowed(const struct sockaddr *addr) {
  return in_general(&globally_allowed, addr) ? 1 : 0;
}

void ipaccess_refresh(const dynconf3_t *conf) {
  pbuf_t *deny = general_list(conf, CONF_IP_DENY);
  pbuf_t *allow = general_list(conf, CONF_IP_ALLOW);
  install_general(deny, allow, dynconf3_get_long_value(conf, CONF_PERMIT_LOCALHOST, 0) > 0);
}

void ipaccess_cleanup(void) { install_general(nullptr, nullptr, false); }
