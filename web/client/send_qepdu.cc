// Sending one message on the state machine road (the func_send hook): the request in the
// connector's dialect, its Authorization by XAUTH, the message's checked HTTP_HEADERS lines, the
// PDU-log entry and the write; then the message is the thread's pending one, its reply due within
// IDLETIMEOUT, and the instance's window is full until the reply is read, so that one request at
// a time is in flight.
//
// The session of a machine goes to the connector's address; a message whose own URL names
// another host or port is not sent over it (it fails with 400: it cannot be delivered on this
// road). Runs on the instance thread with the message's lock held by the framework.
#include <strings.h>

#include "base/log.h"
#include "base/url.h"
#include "config/confmask.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "connector/csm.h"
#include "connector/send/qepdu.h"
#include "message/queuetype.h"
#include "web/client/out_ct.h"
#include "web/client/serve_int.h"
#include "web/cookie.h"
#include "web/http.h"
#include "web/httpclient.h"

namespace {

constexpr const char *kFunc = "http_send_qepdu";
// What a message gets whose own URL this session cannot reach.
constexpr int kNotOnThisSession = HTTP_STATUS_400_BADREQUEST;

// Whether the URL names the host and port of the connector's address.
bool same_address(const url_t *a, const url_t *b) {
  if (a == nullptr || b == nullptr) return false;
  return a->host.len == b->host.len && a->port.len == b->port.len &&
         strncasecmp(vbuf_notnull(&a->host), vbuf_notnull(&b->host), a->host.len) == 0 &&
         vbuf_strcmp(&a->port, vbuf_notnull(&b->port)) == 0;
}

int reply_seconds(connector_t *c) {
  mutex_lock(c->flaglock);
  const int secs = c->idletimeout;
  mutex_unlock(c->flaglock);
  return secs > 0 ? secs : HTTP_REPLY_DEFAULT_SECS;
}

// The request's target as log lines may show it.
void log_request(connectorchild_t *cc, const http_request_t *req, const QE *qe) {
  if (!cc_log_passes(cc, XLOG_DEBUG)) return;
  vbuf_t shown;
  vbuf_init0(&shown);
  conf_mask_url(slice_from_vbuf(&req->url), &shown);
  cc_log(cc, XLOG_DEBUG, "%s: %s message %s sent to %s%s\n", kFunc, cc->nameno, qe_id_s(qe),
         vbuf_notnull(&req->host), vbuf_notnull(&shown));
  vbuf_freeptr(&shown);
}

}  // namespace

int http_send_qepdu(connectorthread_t *ct, qepdu_t **pdup) {
  if (ct == nullptr || ct->cc == nullptr || ct->cc->connector == nullptr || pdup == nullptr ||
      *pdup == nullptr || (*pdup)->qe == nullptr)
    return -1;
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  qepdu_t *pdu = *pdup;
  QE *qe = pdu->qe;
  http_out_ct_t *out = http_out_ct_of(ct, true);
  if (out == nullptr) return -1;
  if (out->qe != nullptr) {
    // One request in flight: a further part of the same message is carried by its request.
    if (out->qe == qe) return 0;
    cc_log(cc, XLOG_ERROR, "%s: %s message %s handed over while %s awaits its reply\n", kFunc,
           cc->nameno, qe_id_s(qe), qe_id_s(out->qe));
    return -1;
  }
  const url_t *own = qe_more_ro(qe)->url;
  if (own != nullptr && !same_address(own, c->full_url)) {
    vbuf_t plain, shown;
    vbuf_init0(&plain);
    vbuf_init0(&shown);
    url_print_safe(own, &plain);
    conf_mask_url(slice_from_vbuf(&plain), &shown);
    cc_log(cc, XLOG_WARNING, "%s: %s message %s is for %s, not this connection's address\n",
           kFunc, cc->nameno, qe_id_s(qe), vbuf_notnull(&shown));
    vbuf_freeptr(&plain);
    vbuf_freeptr(&shown);
    return kNotOnThisSession;
  }

  cookiejar_expire(out->jar);
  const int smscop = qe_option_getint(qe, OZM_KEY_SMSCOP, static_cast<int>(c->smscop));
  http_request_t req;
  http_request_begin(&req, ct, own, smscop);
  int rc = http_gendata(&req, ct, qe, pdu, &pdu->sourceaddr, &pdu->destaddr);
  if (rc != 0) {
    cc_log(cc, XLOG_DEBUG, "%s: %s message %s: no request (%d)\n", kFunc, cc->nameno,
           qe_id_s(qe), rc);
    http_request_destroy(&req);
    return rc;
  }
  const int forceclose = http_request_ready(&req, c, qe, own);
  rc = http_send_request(&req, reinterpret_cast<KIVSocket *>(cc->FD), forceclose, out->jar);
  if (rc != 0) {
    cc_log(cc, XLOG_DEBUG, "%s: %s message %s: the request could not be written (%d)\n", kFunc,
           cc->nameno, qe_id_s(qe), rc);
    http_request_destroy(&req);
    return HTTP_RESULT_WRITE_FAILED;
  }
  log_request(cc, &req, qe);
  http_request_destroy(&req);
  http_out_ct_init(out, qe);
  out->smscop = smscop;
  if (forceclose && ct->http_response != nullptr) ct->http_response->forceclose = 1;
  http_out_ct_arm(out, ct, reply_seconds(c));
  csm_handle_event(cc->csm, CSM_EVENT_WINDOW_IS_FULL, nullptr);
  return 0;
}
