// Masquerading of addresses with the connector's MASQUERADE key: the outgoing source is
// masqueraded, the incoming destination (a reply to a masqueraded sender) is turned back. The
// first `prefixlength` characters are kept as they are; an error leaves the address unchanged.
#include <string>

#include "base/log.h"
#include "connector/core/core.h"
#include "connector/receive/address.h"
#include "connector/connector.h"
#include "connector/config/replace.h"
#include "policy/mapping.h"

namespace {

typedef int (*masq_func_t)(const char *key, const char *digits, int len, char *output,
                           int *outlen);

struct MasqDirection {
  const char *fn;
  masq_func_t func;
  const char *done;  // log text of a success
  // Room for the converted rest of n characters.
  int (*room)(int n);
};

const MasqDirection kMasq = {"qe_masq", masquerade, "%s: %s Masqed %.*s -> %.*s\n",
                             [](int n) { return (n - 1) / 9 * 10 + 12; }};
const MasqDirection kUnmasq = {"qe_unmasq", demasquerade, "%s: %s Unmasqed %.*s -> %.*s\n",
                               [](int n) { return (n - 2) / 10 * 9 + 20; }};

void convert(connectorchild_t *cc, vbuf_t *addr, const MasqDirection &dir) {
  if (cc == nullptr || cc->connector == nullptr || addr == nullptr) return;
  const connector_t *connector = cc->connector;
  if (vbuf_length(&connector->masqkey) == 0) return;
  int keep = connector->prefixlength > 0 ? connector->prefixlength : 0;
  int len = static_cast<int>(vbuf_length(addr));
  if (len <= keep) return;
  int n = len - keep;
  std::string out(static_cast<size_t>(dir.room(n)), '\0');
  int outlen = static_cast<int>(out.size());
  int rc = dir.func(vbuf_tostring(&connector->masqkey), addr->ptr + keep, n, out.data(), &outlen);
  if (rc != 0 || outlen < 0 || outlen > static_cast<int>(out.size())) {
    cc_log(cc, XLOG_WARNING, "%s: %s Masquerade error %d for address %.*s\n", dir.fn, cc->nameno,
           rc, len, addr->ptr);
    return;
  }
  std::string before(addr->ptr, static_cast<size_t>(len));
  slice_t with = {static_cast<uint32_t>(outlen), out.data()};
  // Replace everything after the kept prefix.
  vbuf_t rest;
  vbuf_init0(&rest);
  vbuf_append2(&rest, addr->ptr, keep);
  vbuf_append_slice(&rest, with);
  replace_head(addr, static_cast<uint32_t>(len), slice_from_vbuf(&rest));
  vbuf_freeptr(&rest);
  cc_log(cc, XLOG_DEBUG, dir.done, dir.fn, cc->nameno, len, before.data(),
         static_cast<int>(vbuf_length(addr)), addr->ptr);
}

}  // namespace

void qe_masq(connectorchild_t *cc, vbuf_t *addr) { convert(cc, addr, kMasq); }

void qe_unmasq(connectorchild_t *cc, vbuf_t *addr) { convert(cc, addr, kUnmasq); }
