// INTERIM: ipaccess_add for numeric addresses only. The IP access module proper resolves host
// names; until it exists, a text that is not a literal IPv4 or IPv6 address is refused (logged),
// as is a prefix width larger than the address. An entry is a plain heap record (a list holding
// them frees them with the plain free).
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include "base/log.h"
#include "policy/ipaccess.h"

namespace {

struct ipaccess_interim_entry {
  int family;               // AF_INET or AF_INET6
  unsigned char addr[16];   // network order
  int width;                // prefix width; the whole address when none was given
};

}  // namespace

int ipaccess_add(pbuf_t *list, const char *host, int width) {
  if (list == nullptr || host == nullptr) return -1;
  ipaccess_interim_entry e{};
  int bits = 0;
  if (inet_pton(AF_INET, host, e.addr) == 1) {
    e.family = AF_INET;
    bits = 32;
  } else if (inet_pton(AF_INET6, host, e.addr) == 1) {
    e.family = AF_INET6;
    bits = 128;
  } else {
    xlog(XLOG_WARNING, "%s: %s is not a numeric address\n", "ipaccess_add", host);
    return -1;
  }
  if (width > bits || width < -1) {
    xlog(XLOG_WARNING, "%s: prefix width %d too large for %s\n", "ipaccess_add", width, host);
    return -1;
  }
  e.width = width < 0 ? bits : width;
  auto *copy = static_cast<ipaccess_interim_entry *>(malloc(sizeof e));
  memcpy(copy, &e, sizeof e);
  pbuf_append(list, copy);
  return 0;
}
