// Fuzz target: address list texts as IP_DENY, IP_ALLOW and ACCESS values and `kivuseraccess`
// address texts give them. Names are never looked up (every name is unknown), so only the
// splitting, the widths and the numeric forms are exercised. Each range must fit its family, and
// matching peers of both families against the list must hold.
#include <netdb.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "base/log.h"
#include "policy/ipaccess.h"
#include "tests/support/ipaddr_fixture.h"

namespace {

int no_names(const char * /*host*/, struct addrinfo ** /*res*/) { return EAI_NONAME; }

kiv_ipaddr_t peer(const char *text) {
  kiv_ipaddr_t rec;
  ipaddr_init(&rec);
  test_ipaddr_set(&rec, text);
  return rec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool once = (ipaccess_set_resolver(no_names), true);
  (void)once;
  thread_loglevel = XLOG_CRITICAL;
  static kiv_ipaddr_t peers[] = {peer("10.1.2.3"), peer("127.0.0.1"), peer("::1"),
                                 peer("2001:db8::7"), peer("::ffff:192.0.2.1")};
  const std::string text(reinterpret_cast<const char *>(data), size);  // stops at a NUL
  pbuf_t *list = nullptr;
  accessaddr_parse_to_pbuf(text.c_str(), &list);
  for (int i = 0; i < pbuf_size(list); i++) {
    const auto *range = static_cast<const ipaccess_t *>(pbuf_getat(list, i));
    const int family = reinterpret_cast<const struct sockaddr *>(&range->addr.addr)->sa_family;
    if (range->ipwidth > (family == AF_INET ? 32u : 128u)) abort();
  }
  for (const kiv_ipaddr_t &p : peers) ipaccess_isok(list, &p);
  pbuf_free(list);
  return 0;
}
