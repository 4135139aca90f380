// The profiling line of one outgoing HTTP request, on both roads: "outgoing request", the
// message's own URL when it has one (shown as log lines show request URLs: no user information,
// password parameters as "*"), the message id and the instance, handed to the request's probe,
// which writes it when the request took at least the profiling threshold.
#include "base/log/profiling.h"
#include "base/url.h"
#include "base/vbuftype.h"
#include "config/confmask.h"
#include "connector/connector.h"
#include "connector/core/ccname.h"
#include "message/queuetype.h"
#include "web/httpclient.h"

void http_profiling_complete(connectorthread_t *ct, profiling_t *probe, const QE *qe) {
  if (!profiling_enabled || probe == nullptr) return;
  vbuf_t text;
  vbuf_init0(&text);
  vbuf_append(&text, "outgoing request");
  const url_t *own = qe != nullptr ? qe_more_ro(qe)->url : nullptr;
  if (own != nullptr) {
    vbuf_t plain, masked;
    vbuf_init0(&plain);
    vbuf_init0(&masked);
    url_print_safe(own, &plain);
    conf_mask_url(slice_from_vbuf(&plain), &masked);
    vbuf_append(&text, " to ");
    vbuf_appendbuf(&text, &masked);
    vbuf_freeptr(&plain);
    vbuf_freeptr(&masked);
  }
  if (qe != nullptr) {
    vbuf_append(&text, " for message ");
    vbuf_append(&text, qe_id_s(qe));
  }
  vbuf_append(&text, " on ");
  vbuf_append(&text, connector_ccname(ct != nullptr ? ct->cc : nullptr));
  profiling_complete(probe, &text);
  vbuf_freeptr(&text);
}
