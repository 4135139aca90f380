// Reading the reply to one request on the blocking road: replies are read as long as the peer
// answers 100 Continue, all within one deadline (so endless 100 replies end at it), a close asked
// for by any of them is kept, and the final reply goes to the PDU log and the dialect's reply
// interpretation. Also the status an attempt counts as, which both blocking hooks share.
//
// Caps of a reply: those of the reply reader (status line, header block, fields), and a body of at
// most HTTP_MAX_BODY bytes; past any of them, or past the deadline, the attempt counts as 500 and
// the connection closes. Runs on the instance thread; the response record and jar are its own.
#include "base/io.h"
#include "base/mutex.h"
#include "connector/connector.h"
#include "connector/core/ccname.h"
#include "connector/core/core.h"
#include "web/client/serve_int.h"
#include "web/http.h"
#include "web/httpclient.h"
#include "web/rfc822.h"

static_assert(RFC822_TOO_LARGE == HTTP_BODY_TOO_LARGE, "one code for a reply past its caps");

void http_reply_deadline(const connector_t *connector, deadline_t *deadline) {
  int secs = 0;
  if (connector != nullptr) {
    // A reload changes IDLETIMEOUT under the flag lock.
    mutex_lock(connector->flaglock);
    secs = connector->idletimeout;
    mutex_unlock(connector->flaglock);
  }
  if (secs <= 0) secs = HTTP_REPLY_DEFAULT_SECS;
  deadline_init_usecs(secs, 0, deadline);
}

int http_effective_status(const http_response_t *resp, const deadline_t *deadline) {
  if (resp == nullptr) return HTTP_STATUS_400_BADREQUEST;
  const int status = resp->status;
  if (status > 0) return status;
  switch (status) {
    case -2:                // closed
    case HTTP_BODY_TOO_LARGE:  // the body, or (RFC822_TOO_LARGE) the header block, past its cap
      return HTTP_STATUS_500_INTERNALSERVERERROR;
    case -1:  // the deadline, or a status line that was none
      return deadline != nullptr && deadline_remains(deadline, nullptr) != 0
                 ? HTTP_STATUS_500_INTERNALSERVERERROR
                 : HTTP_STATUS_400_BADREQUEST;
    default:
      return HTTP_STATUS_400_BADREQUEST;
  }
}

int http_read_response(connectorthread_t *ct, http_response_t *resp, cookiejar_t *jar,
                       deadline_t *deadline) {
  if (ct == nullptr || ct->cc == nullptr || resp == nullptr) return -1;
  connectorchild_t *cc = ct->cc;
  KIVSocket *conn = fd_fb_get(cc->FD);
  if (conn == nullptr) {
    resp->status = -2;
    resp->forceclose = 1;
    return -1;
  }
  int close_asked = 0;
  for (;;) {
    http_read_reqresponse(cc, conn, resp, deadline, jar);
    if (resp->status != HTTP_STATUS_100_CONTINUE) break;
    close_asked |= resp->forceclose;
    http_response_clear(resp);
  }
  fd_fb_release(conn);
  resp->forceclose |= close_asked;
  if (resp->status >= 0 && vbuf_length(&resp->data) > HTTP_MAX_BODY) {
    cc_log(cc, XLOG_WARNING, "%s: %s reply body of %u bytes is past the cap of %d\n",
           "http_read_response", connector_ccname(cc), vbuf_length(&resp->data), HTTP_MAX_BODY);
    resp->status = HTTP_BODY_TOO_LARGE;
  }
  if (resp->status < 0) {
    resp->forceclose = 1;
    return -1;
  }
  http_logpdu_response(cc, resp);
  return http_response_post_process(cc, resp);
}
