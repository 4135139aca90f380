// Whether the SMTP session (or, for other protocols, the connection to one DLRADDRESS host) of an
// ADDRESS=MX instance may take an entry: it may when the entry is for the session's current
// domain and that domain's throttle allows one more mail now. An entry for another domain with a
// free session and room in its throttle is noted in the selection's result (one session counted
// for that domain), so that the instance may switch to it when nothing is left for its own.
//
// Runs under the list's lock as part of the list predicate; the domain records' locks are taken
// innermost. The entry's domain record, once found, is kept in the entry (counted with
// dns_usedomain, released with the entry).
#include <string.h>

#include "base/net/dnstype.h"
#include "base/log.h"
#include "base/url.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "connector/queue/queue.h"
#include "message/queuetype.h"

namespace {

bool same_text(const vbuf_t *v, slice_t s) {
  return vbuf_length(v) == s.len && (s.len == 0 || memcmp(vbuf_notnull(v), s.ptr, s.len) == 0);
}

// The domain and port the entry is for; false when it has none.
bool entry_domain(connector_t *c, QE *qe, vbuf_t *name, vbuf_t *port) {
  slice_t address = vbuf_length(&c->subaddress) > 0 ? slice_from_vbuf(&c->subaddress)
                                                    : qe_text_slice(&qe->destaddr);
  if (address.len == 0) return false;
  if (c->protocol == PROTOCOL_SMTP) {
    const char *at = static_cast<const char *>(memchr(address.ptr, '@', address.len));
    if (at != nullptr) {
      const size_t off = static_cast<size_t>(at - address.ptr) + 1;
      vbuf_append2_full(name, address.ptr + off, static_cast<int>(address.len - off));
    } else {
      slice_t def = connector_option_get_slice(c, OZM_KEY_DOMAIN);
      vbuf_append2_full(name, def.ptr, static_cast<int>(def.len));
    }
    return vbuf_length(name) > 0;
  }
  qe_more_t *more = qe_more(qe);
  if (more == nullptr) return false;
  if (more->url == nullptr) {
    slice_t dlraddress = qe_option_get_slice(qe, OZM_KEY_DLRADDRESS);
    if (dlraddress.len > 0) more->url = url_create2(dlraddress);
  }
  if (more->url == nullptr) return false;
  vbuf_appendbuf(name, &more->url->host);
  vbuf_appendbuf(port, &more->url->port);
  return vbuf_length(name) > 0;
}

}  // namespace

int connector_domainok(qe_match_t *match, QE *qe) {
  static const char kFunc[] = "connector_domainok";
  if (match == nullptr || qe == nullptr || match->cc == nullptr || match->cc->connector == nullptr)
    return 0;
  connectorchild_t *cc = match->cc;
  connector_t *c = cc->connector;
  vbuf_t name, port;
  vbuf_init0(&name);
  vbuf_init0(&port);
  int ok = 0;
  if (!entry_domain(c, qe, &name, &port)) {
    vbuf_freeptr(&name);
    vbuf_freeptr(&port);
    return 0;
  }
  cc_log(cc, XLOG_DEBUG2, "%s: %s checking with qe-domain %s on port %s\n", kFunc, cc->nameno,
         vbuf_notnull(&name), vbuf_notnull(&port));
  domaininfo_t *own = qe->more != nullptr ? qe->more->domaininfo : nullptr;
  domaininfo_t *current = cc->domaininfo;
  bool is_current = false;
  if (current != nullptr) {
    if (own != nullptr) {
      is_current = own == current;
    } else {
      dns_domainlock(current);
      is_current = same_text(&current->domainname, slice_from_vbuf(&name)) &&
                   (vbuf_length(&port) == 0 || same_text(&current->port, slice_from_vbuf(&port)));
      dns_domainunlock(current);
    }
  }
  qe_match_out_t *result = match->result;
  if (is_current) {
    if (dns_throttleok(current, 1)) {
      if (result != nullptr && result->domaininfo != nullptr) {
        dns_domainrelease(result->domaininfo);
        result->domaininfo = nullptr;
        result->anotherdomain = nullptr;
      }
      cc_log(cc, XLOG_DEBUG, "%s: Mail to %s ok\n", kFunc, vbuf_notnull(&name));
      ok = 1;
    } else {
      cc_log(cc, XLOG_DEBUG2, "%s: %s No, too many emails to %s for now\n", kFunc, cc->nameno,
             vbuf_notnull(&name));
    }
  } else if (result != nullptr && result->anotherdomain == nullptr) {
    domaininfo_t *d = own;
    if (d != nullptr) {
      dns_domainlock(d);
    } else {
      d = dns_getlockeddomain(&name, &port);
      qe_more_t *more = qe_more(qe);
      if (d != nullptr && more != nullptr) {
        dns_usedomain(d);
        more->domaininfo = d;
      }
    }
    if (d != nullptr) {
      if (d->sessions < d->maxsessions && dns_throttleok(d, 0)) {
        result->anotherdomain = qe;
        result->domaininfo = d;
        d->sessions++;
      }
      dns_domainunlock(d);
    }
  }
  vbuf_freeptr(&name);
  vbuf_freeptr(&port);
  return ok;
}
