// A socket address record filled from numeric text, for the address list tests and fuzz target.
#ifndef KIV_TESTS_SUPPORT_IPADDR_FIXTURE_H
#define KIV_TESTS_SUPPORT_IPADDR_FIXTURE_H

#include <arpa/inet.h>
#include <netinet/in.h>

#include "base/net/tcp.h"

// Set rec (initialised with ipaddr_init) to the IPv4 or IPv6 address text; false when text is
// neither, rec then left as it was.
inline bool test_ipaddr_set(kiv_ipaddr_t *rec, const char *text) {
  auto *sin = reinterpret_cast<sockaddr_in *>(&rec->addr);
  auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&rec->addr);
  if (inet_pton(AF_INET, text, &sin->sin_addr) == 1) {
    sin->sin_family = AF_INET;
    rec->addrlen = sizeof *sin;
    return true;
  }
  if (inet_pton(AF_INET6, text, &sin6->sin6_addr) == 1) {
    sin6->sin6_family = AF_INET6;
    rec->addrlen = sizeof *sin6;
    return true;
  }
  return false;
}

#endif  // KIV_TESTS_SUPPORT_IPADDR_FIXTURE_H
