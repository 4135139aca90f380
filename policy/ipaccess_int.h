// Internals shared by the files of the IP access module: a peer address reduced to its family and
// bytes, matching against ranges and lists, and the per-connector store's clean-up.
#ifndef KIV_POLICY_IPACCESS_INT_H
#define KIV_POLICY_IPACCESS_INT_H

#include "policy/ipaccess.h"

// An address as family and network-order bytes; len counts the bytes that the socket address
// really holds (fewer than 4 or 16 for a short record).
typedef struct ipaccess_peer_s {
  int family;  // AF_INET (also for an IPv4-mapped IPv6 address), AF_INET6, or 0
  int len;
  unsigned char bytes[16];
} ipaccess_peer_t;

// false (peer->family 0) for no address or a family other than IPv4 and IPv6 (logged ERROR).
bool ipaccess_peer_bytes(const kiv_ipaddr_t *addr, ipaccess_peer_t *peer);
bool ipaccess_range_matches(const ipaccess_t *range, const ipaccess_peer_t *peer);
bool ipaccess_list_matches(const pbuf_t *list, const ipaccess_peer_t *peer);

// IP_ACCESS_TIMEOUT as the last refresh read it.
int ipaccess_access_timeout(void);
// Drop every per-connector list (process exit, tests).
void ipaccess_userlists_cleanup(void);

#endif  // KIV_POLICY_IPACCESS_INT_H
