// A message's own address on outgoing HTTP connectors, and whom a request's credentials may
// reach.
//
// A DLRADDRESS is set by whoever sends the message; taken as a URL everywhere, it would make the
// gateway connect wherever a client says, with the connector's credentials. So it becomes the
// message's own URL only on a connector whose URL_ALLOWED_HOSTS names its host and port, and a
// request to a message's own URL never carries the connector's credentials. Runs on the instance
// thread that holds the message; no shared state.
#include <strings.h>

#include "base/url.h"
#include "base/vbuftype.h"
#include "config/confmask.h"
#include "connector/config/allowed_hosts.h"
#include "connector/connector.h"
#include "connector/core/ccname.h"
#include "connector/core/core.h"
#include "message/queuetype.h"
#include "web/client/serve_int.h"
#include "web/postdata.h"

namespace {

constexpr const char *kFunc = "http_serve";

bool has_http_scheme(slice_t text) {
  return (text.len > 7 && strncasecmp(text.ptr, "http://", 7) == 0) ||
         (text.len > 8 && strncasecmp(text.ptr, "https://", 8) == 0);
}

void log_refused(connectorchild_t *cc, const QE *qe, slice_t address, const char *why) {
  if (!cc_log_passes(cc, XLOG_INFO)) return;
  vbuf_t shown;
  vbuf_init0(&shown);
  conf_mask_url(address, &shown);
  cc_log(cc, XLOG_INFO, "%s: %s message %s: DLRADDRESS %s is not used as a URL (%s)\n", kFunc,
         connector_ccname(cc), qe_id_s(qe), vbuf_notnull(&shown), why);
  vbuf_freeptr(&shown);
}

}  // namespace

int http_own_url_from_dlraddress(connectorchild_t *cc, QE *qe) {
  if (cc == nullptr || cc->connector == nullptr || qe == nullptr) return 0;
  if (qe_more_ro(qe)->url != nullptr) return 1;
  slice_t address = qe_option_get_slice(qe, OZM_KEY_DLRADDRESS);
  if (address.len == 0 || !has_http_scheme(address)) return 0;
  const vbuf_t *allowed = &cc->connector->url_allowed_hosts;
  if (vbuf_length(allowed) == 0) {
    log_refused(cc, qe, address, "the connector has no URL_ALLOWED_HOSTS");
    return 0;
  }
  url_t *url = url_create2(address);
  if (url == nullptr || pbuf_size(&url->alternatives) > 0) {
    url_free(url);
    log_refused(cc, qe, address, "not a single address");
    return 0;
  }
  if (!connector_allowed_hosts_match(slice_from_vbuf(allowed), slice_from_vbuf(&url->host),
                                     slice_from_vbuf(&url->port))) {
    url_free(url);
    log_refused(cc, qe, address, "host and port not in URL_ALLOWED_HOSTS");
    return 0;
  }
  qe_more_t *more = qe_more(qe);
  if (more == nullptr) {
    url_free(url);
    return 0;
  }
  more->url = url;
  return 1;
}

void http_request_auth_by_xauth(http_request_t *req, connector_t *connector, const url_t *own) {
  if (req == nullptr || connector == nullptr || connector->xauth == 0) return;
  if (own == nullptr) {
    http_request_set_auth(req, connector, connector->full_url);
    return;
  }
  http_addauth_basic(&req->auth, slice_from_vbuf(&own->username),
                     slice_from_vbuf(&own->password));
}
