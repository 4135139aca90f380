// IP ranges and address list texts: building ranges from addresses and host names, matching a
// peer against them, and splitting a list text into entries.
//
// Numeric entries never reach the DNS; a name is asked only when it could be one (letters,
// digits, '-', '.', '_'), so that a stray comma or a typo costs no lookup. The resolver for names
// is replaceable (ipaccess_set_resolver) and read without a lock: it is set before any thread
// parses lists.
#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/net/tcp.h"
#include "policy/ipaccess.h"
#include "policy/ipaccess_int.h"

namespace {

ipaccess_resolver_t name_resolver = nullptr;

int system_resolver(const char *host, struct addrinfo **res) {
  return tcp_resolve(host, AI_ADDRCONFIG, res);
}

// Letters, digits, '-', '.' and '_' only: the texts a host name lookup can answer.
bool could_be_host_name(const char *host) {
  if (*host == '\0') return false;
  for (const char *p = host; *p != '\0'; p++) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (!(isalnum(c) || c == '-' || c == '.' || c == '_')) return false;
  }
  return true;
}

// getaddrinfo's answer for host: numerically first, then as a name. Digits and dots are an
// IPv4 address in its full dotted form only: the short forms ("10.1" for 10.0.0.1) are refused
// rather than taken as an address the operator did not mean.
int resolve_entry(const char *host, struct addrinfo **res) {
  if (strspn(host, "0123456789.") == strlen(host)) {
    struct in_addr v4;
    if (inet_pton(AF_INET, host, &v4) != 1) return EAI_NONAME;
  }
  int rc = tcp_resolve(host, AI_NUMERICHOST, res);
  if (rc != EAI_NONAME) return rc;
  if (!could_be_host_name(host)) return EAI_NONAME;
  return (name_resolver != nullptr ? name_resolver : system_resolver)(host, res);
}

int full_width(int family) { return family == AF_INET ? 32 : family == AF_INET6 ? 128 : -1; }

// The width text after "/": decimal digits only (a sign, a blank or nothing is an error). A
// number too large for an int stays too large, so that it is refused, never cut to a small one.
bool parse_width(const std::string &digits, int *width) {
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  const long n = strtol(digits.c_str(), nullptr, 10);  // LONG_MAX when out of range
  *width = n > INT_MAX ? INT_MAX : static_cast<int>(n);
  return true;
}

// The bytes of a range's base as stored: an IPv6 base stays IPv6 (a range of IPv4-mapped
// addresses is stored as the IPv4 range it is, ipaccess_create_raw).
bool range_base_bytes(const ipaccess_t *range, ipaccess_peer_t *base) {
  *base = ipaccess_peer_t{};
  const auto *sa = reinterpret_cast<const struct sockaddr *>(&range->addr.addr);
  if (range->addr.addrlen < sizeof(sa_family_t)) return false;
  if (sa->sa_family == AF_INET6 && range->addr.addrlen >= sizeof(struct sockaddr_in6)) {
    base->family = AF_INET6;
    base->len = 16;
    memcpy(base->bytes, &reinterpret_cast<const struct sockaddr_in6 *>(sa)->sin6_addr, 16);
    return true;
  }
  return ipaccess_peer_bytes(&range->addr, base);
}

// An IPv4-mapped IPv6 range (::ffff:a.b.c.d/w, w of 96 or more) as the IPv4 range a.b.c.d/(w-96)
// that its peers are matched as; false for any other address.
bool mapped_as_ipv4(const struct sockaddr *addr, socklen_t addrlen, int width,
                    struct sockaddr_in *v4, int *v4width) {
  if (addr->sa_family != AF_INET6 || addrlen < sizeof(struct sockaddr_in6)) return false;
  const auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(addr);
  if (!IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr) || (width >= 0 && width < 96)) return false;
  *v4 = sockaddr_in{};
  v4->sin_family = AF_INET;
  v4->sin_port = sin6->sin6_port;
  memcpy(&v4->sin_addr, sin6->sin6_addr.s6_addr + 12, 4);
  *v4width = width < 0 ? -1 : width - 96;
  return true;
}

}  // namespace

bool ipaccess_peer_bytes(const kiv_ipaddr_t *addr, ipaccess_peer_t *peer) {
  static const char fn[] = "ipaccess_findaccess";
  *peer = ipaccess_peer_t{};
  if (addr == nullptr || addr->addrlen < sizeof(sa_family_t)) return false;
  const struct sockaddr *sa = reinterpret_cast<const struct sockaddr *>(&addr->addr);
  const size_t len = addr->addrlen;
  if (sa->sa_family == AF_INET) {
    const auto *sin = reinterpret_cast<const struct sockaddr_in *>(sa);
    const size_t at = offsetof(struct sockaddr_in, sin_addr);
    peer->family = AF_INET;
    peer->len = len > at ? static_cast<int>(len - at < 4 ? len - at : 4) : 0;
    memcpy(peer->bytes, &sin->sin_addr, peer->len);
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    const auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(sa);
    const size_t at = offsetof(struct sockaddr_in6, sin6_addr);
    const int have = len > at ? static_cast<int>(len - at < 16 ? len - at : 16) : 0;
    if (have == 16 && IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
      peer->family = AF_INET;
      peer->len = 4;
      memcpy(peer->bytes, sin6->sin6_addr.s6_addr + 12, 4);
    } else {
      peer->family = AF_INET6;
      peer->len = have;
      memcpy(peer->bytes, &sin6->sin6_addr, have);
    }
    return true;
  }
  xlog(XLOG_ERROR, "%s: unknown address family %d\n", fn, sa->sa_family);
  return false;
}

bool ipaccess_range_matches(const ipaccess_t *range, const ipaccess_peer_t *peer) {
  static const char fn[] = "ipaccess_findaccess";
  if (range == nullptr || peer->family == 0) return false;
  ipaccess_peer_t base;
  if (!range_base_bytes(range, &base) || base.family != peer->family) return false;
  const int whole = static_cast<int>(range->ipwidth / 8);
  const int rest = static_cast<int>(range->ipwidth % 8);
  const int needed = whole + (rest != 0 ? 1 : 0);
  if (peer->len < needed || base.len < needed) {
    xlog(XLOG_DEBUG2, "%s: address just %d bytes, required match %d bytes\n", fn, peer->len,
         needed);
    return false;
  }
  if (memcmp(base.bytes, peer->bytes, whole) != 0) return false;
  if (rest == 0) return true;
  const unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (base.bytes[whole] & mask) == (peer->bytes[whole] & mask);
}

bool ipaccess_list_matches(const pbuf_t *list, const ipaccess_peer_t *peer) {
  for (int i = 0; i < pbuf_size(list); i++)
    if (ipaccess_range_matches(static_cast<const ipaccess_t *>(pbuf_getat(list, i)), peer))
      return true;
  return false;
}

bool ipaccess_findaccess(const ipaccess_t *range, const kiv_ipaddr_t *addr) {
  ipaccess_peer_t peer;
  return ipaccess_peer_bytes(addr, &peer) && ipaccess_range_matches(range, &peer);
}

ipaccess_t *ipaccess_create_raw(const struct sockaddr *addr, socklen_t addrlen, int width) {
  static const char fn[] = "ipaccess_create_raw";
  if (addr == nullptr || addrlen < sizeof(sa_family_t)) return nullptr;
  struct sockaddr_in v4;
  int v4width;
  if (width <= 128 && mapped_as_ipv4(addr, addrlen, width, &v4, &v4width))
    return ipaccess_create_raw(reinterpret_cast<const struct sockaddr *>(&v4), sizeof v4, v4width);
  const int bits = full_width(addr->sa_family);
  if (bits < 0) return nullptr;
  if (width < 0) width = bits;
  if (width > bits) {
    xlog(XLOG_ERROR, "%s: width %d is larger than the address (%d bits)\n", fn, width, bits);
    return nullptr;
  }
  xlog(XLOG_DEBUG2, "%s: adding address with length %d and width %d\n", fn,
       static_cast<int>(addrlen), width);
  auto *range = static_cast<ipaccess_t *>(calloc(1, sizeof(ipaccess_t)));
  if (range == nullptr) return nullptr;
  ipaddr_init(&range->addr);  // no name: the plain free releases the range
  range->addr.addrlen = addrlen > sizeof range->addr.addr ? sizeof range->addr.addr : addrlen;
  memcpy(&range->addr.addr, addr, range->addr.addrlen);
  range->ipwidth = static_cast<unsigned>(width);
  return range;
}

int ipaccess_add(pbuf_t *list, const char *host, int width) {
  static const char fn[] = "ipaccess_add";
  if (list == nullptr || host == nullptr) return -1;
  struct addrinfo *res = nullptr;
  const int rc = resolve_entry(host, &res);
  if (rc != 0) {
    xlog(XLOG_WARNING, "%s: getaddrinfo host `%s' failed errno=%d error %d: %s\n", fn, host, errno,
         rc, gai_strerror(rc));
    return -1;
  }
  std::unique_ptr<struct addrinfo, void (*)(struct addrinfo *)> hold(res, freeaddrinfo);
  // All or nothing: an entry whose width does not fit one of its addresses is dropped whole.
  std::vector<ipaccess_t *> ranges;
  for (const struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
    ipaccess_t *range = ipaccess_create_raw(ai->ai_addr, ai->ai_addrlen, width);
    if (range == nullptr) {
      for (ipaccess_t *r : ranges) free(r);
      return -1;
    }
    ranges.push_back(range);
  }
  for (ipaccess_t *r : ranges) pbuf_append(list, r);
  return ranges.empty() ? -1 : 0;
}

void ipaccess_set_resolver(ipaccess_resolver_t resolver) { name_resolver = resolver; }

void accessaddr_parse_to_pbuf(const char *text, pbuf_t **list) {
  accessaddr_parse_checked(text, list, nullptr);
}

int accessaddr_parse_checked(const char *text, pbuf_t **list, vbuf_t *bad) {
  static const char fn[] = "accessaddr_parse_to_pbuf";
  if (text == nullptr || list == nullptr) return 0;
  if (*list == nullptr) *list = pbuf_create(4, 4, nullptr);
  int rc = 0;
  // The first entry that could not be read, as written.
  auto dropped = [&](const std::string &entry) {
    if (rc == 0 && bad != nullptr) {
      vbuf_init(bad);
      vbuf_append2(bad, entry.data(), static_cast<int>(entry.size()));
    }
    rc = -1;
  };
  const std::string all(text);
  size_t at = 0;
  while (at < all.size()) {
    // An entry ends at the next blank; once the rest holds no blank, at the next comma.
    size_t end = all.find_first_of(" \t", at);
    if (end == std::string::npos) end = all.find(',', at);
    if (end == std::string::npos) end = all.size();
    std::string entry = all.substr(at, end - at);
    at = end + 1;
    if (entry.empty()) continue;  // blanks or commas in a row
    const std::string written = entry;
    int width = -1;
    if (const size_t slash = entry.find('/'); slash != std::string::npos) {
      // A bad width drops the entry: read as 0 it would admit the whole family.
      const bool ok = parse_width(entry.substr(slash + 1), &width);
      entry.resize(slash);
      if (!ok) {
        xlog(XLOG_DEBUG, "%s: invalid number of bits in %s\n", fn, text);
        xlog(XLOG_ERROR, "%s: Invalid format: %s.\n", fn, text);
        dropped(written);
        continue;
      }
    }
    xlog(XLOG_DEBUG, "%s: addr=%s bits=%d\n", fn, entry.c_str(), width);
    if (ipaccess_add(*list, entry.c_str(), width) != 0) {
      xlog(XLOG_ERROR, "%s: Invalid format: %s.\n", fn, text);
      dropped(written);
    }
  }
  return rc;
}

void ipaccess_parse_vbufs(const pbuf_t *texts, pbuf_t **list) {
  if (list == nullptr) return;
  if (*list == nullptr) *list = pbuf_create(4, 4, nullptr);
  for (int i = 0; i < pbuf_size(texts); i++) {
    const vbuf_t *v = static_cast<const vbuf_t *>(pbuf_getat(texts, i));
    if (vbuf_length(v) > 0) accessaddr_parse_to_pbuf(vbuf_tostring(v), list);
  }
}
