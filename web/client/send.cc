// Writing the request of one message on the blocking road: the address preparation of the
// dialects that need it, the URL (the message's own or the connector's), the method by SMSCOP,
// the dialect's body, Authorization by XAUTH (only toward the connector's own address), the
// message's checked HTTP_HEADERS lines, the PDU-log entry, and one write. The steps that make a
// message's request ready and the write are also those of the keyword batches, the transport of
// loadable drivers and (but the write) the state machine road.
//
// Runs on the instance thread with the connection it holds; the request record lives on its
// stack. Log lines show the request URL masked.
#include "base/io.h"
#include "base/url.h"
#include "base/vbuftype.h"
#include "config/confmask.h"
#include "connector/connector.h"
#include "connector/core/ccname.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/receive/address.h"
#include "message/queuetype.h"
#include "policy/oauth.h"
#include "web/client/serve_int.h"
#include "web/http.h"
#include "web/httpclient.h"

namespace {

constexpr int kSmscopPost = 2;
constexpr int kSmscopPostForm = 3;

bool needs_addresses(const connector_t *c) {
  return c->subprotocol == SUBPROTOCOL_HTTP_MOBILEWAY ||
         c->subprotocol == SUBPROTOCOL_HTTP_SWAPCOM;
}

void log_failed_write(connectorchild_t *cc, const QE *qe, const http_request_t *req, int rc) {
  if (!cc_log_passes(cc, XLOG_WARNING)) return;
  vbuf_t shown;
  vbuf_init0(&shown);
  conf_mask_url(slice_from_vbuf(&req->url), &shown);
  cc_log(cc, XLOG_WARNING, "%s: %s writing the request for message %s to %s failed (%d)\n",
         "http_send", connector_ccname(cc), qe_id_s(qe), vbuf_notnull(&shown), rc);
  vbuf_freeptr(&shown);
}

}  // namespace

void http_request_begin(http_request_t *req, connectorthread_t *ct, const url_t *own, int smscop) {
  connectorchild_t *cc = ct->cc;
  http_request_init(req);
  req->cc = cc;
  req->ct = ct;
  http_request_set_url(req, own, cc->connector);
  oauth_load_access_token(cc);
  req->nmethod = smscop == kSmscopPost || smscop == kSmscopPostForm ? HTTP_METHOD_POST
                                                                    : HTTP_METHOD_GET;
}

int http_request_ready(http_request_t *req, connector_t *connector, QE *qe, const url_t *own) {
  http_request_auth_by_xauth(req, connector, own);
  http_request_add_qe_headers(req, qe);
  http_pdudump(req->cc, req, 0, 0);
  // A request to a message's own URL goes on a connection of its own, closed after the reply.
  return http_connector_forceclose(connector) || own != nullptr;
}

int http_connector_forceclose(const connector_t *connector) {
  return (connector_peekflags(connector, CONNECTOR_FLAGS_WORD0) & CONNECTOR_FLAG_FORCECLOSE) != 0;
}

int http_write_request(connectorchild_t *cc, http_request_t *req, int forceclose,
                       cookiejar_t *jar) {
  KIVSocket *conn = fd_fb_get(cc->FD);
  if (conn == nullptr) return -1;
  const int rc = http_send_request(req, conn, forceclose, jar);
  fd_fb_release(conn);
  return rc;
}

int http_send(connectorthread_t *ct, QE *qe, int smscop, cookiejar_t *jar) {
  if (ct == nullptr || ct->cc == nullptr || ct->cc->connector == nullptr || qe == nullptr)
    return 5;
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  vbuf_t sourceaddr, destaddr;
  vbuf_init0(&sourceaddr);
  vbuf_init0(&destaddr);
  int rc = needs_addresses(c) ? connector_getaddresses(cc, qe, &sourceaddr, &destaddr) : 0;
  if (rc != 0) {
    vbuf_freeptr(&sourceaddr);
    vbuf_freeptr(&destaddr);
    return rc;
  }
  const url_t *own = qe_more_ro(qe)->url;
  http_request_t req;
  http_request_begin(&req, ct, own, smscop);
  rc = http_gendata(&req, ct, qe, nullptr, &sourceaddr, &destaddr);
  if (rc == 0) {
    const int forceclose = http_request_ready(&req, c, qe, own);
    const int written = http_write_request(cc, &req, forceclose, jar);
    if (written != 0) {
      log_failed_write(cc, qe, &req, written);
      rc = HTTP_RESULT_WRITE_FAILED;
    }
  }
  http_request_destroy(&req);
  vbuf_freeptr(&sourceaddr);
  vbuf_freeptr(&destaddr);
  return rc;
}
