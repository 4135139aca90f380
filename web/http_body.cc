// The body of an incoming HTTP request: exactly Content-Length bytes, or a chunked body decoded
// by the chunk reader, in both cases at most HTTP_MAX_BODY bytes and within the caller's deadline
// (a total: bytes that trickle in never extend it).
//
// A client that sent "Expect: 100-continue" gets the interim 100 reply before its body is read.
// A body that does not arrive whole is not processed; the caller closes the connection. A chunked
// body past the cap or with a malformed size line is answered 400 here first.
#include <strings.h>

#include "base/io.h"
#include "base/log.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "web/http.h"
#include "web/rfc822.h"

namespace {

// An HTTP/1.1 client that asked to be told before it sends its body (Expect: 100-continue) is
// told now, so that it does not first wait for a time of its own.
void send_continue(const http_request_t *req, KIVSocket *conn) {
  if (req->protocol != 11 || conn == nullptr) return;
  const rfc822_headerfield_t *expect = rfc822_findheaderornull(req->headers, "Expect");
  if (expect == nullptr || strcasecmp(vbuf_notnull(&expect->value), "100-continue") != 0) return;
  static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
  xbwrite(conn, kContinue, sizeof kContinue - 1);
}

}  // namespace

int http_readbody(http_request_t *req, deadline_t *deadline, KIVSocket *conn) {
  static const char fn[] = "http_readbody";
  if (req == nullptr) return -1;
  vbuf_init(&req->data);
  const char *label = req->cc != nullptr && req->cc->nameno != nullptr ? req->cc->nameno : "";
  if (req->transferencoding == HTTP_ENCODING_CHUNKED) {
    if (conn == nullptr) return -1;
    send_continue(req, conn);
    int rc = http_read_chunked_request(req->cc, conn, &req->data, HTTP_MAX_BODY, deadline);
    req->contentlength = static_cast<int>(vbuf_length(&req->data));
    if (rc == HTTP_BODY_TOO_LARGE) {
      cc_log(req->cc, XLOG_INFO, "%s: %s chunked body over %d bytes\n", fn, label, HTTP_MAX_BODY);
      http_err_badrequest(req, "Body too large.");
      return -1;
    }
    if (rc == HTTP_BODY_MALFORMED) {
      cc_log(req->cc, XLOG_INFO, "%s: %s malformed chunked body\n", fn, label);
      http_err_badrequest(req, "Invalid chunked body.");
      return -1;
    }
    if (rc < 0) {
      cc_log(req->cc, XLOG_INFO, "%s: %s chunked body incomplete (%d)\n", fn, label, rc);
      return -1;
    }
    return 0;
  }
  if (req->contentlength <= 0) {
    req->contentlength = 0;
    return 0;
  }
  if (req->contentlength > HTTP_MAX_BODY) {
    cc_log(req->cc, XLOG_INFO, "%s: %s body of %d bytes over %d\n", fn, label, req->contentlength,
           HTTP_MAX_BODY);
    req->contentlength = 0;
    http_err_badrequest(req, "Body too large.");
    return -1;
  }
  if (conn == nullptr) return -1;
  send_continue(req, conn);
  const int wanted = req->contentlength;
  char *at = vbuf_ensuredptr(&req->data, wanted);
  int got = xbreadt(conn, at, wanted, deadline);
  if (got < 0) got = 0;
  req->data.len = static_cast<uint32_t>(got);
  req->data.flags |= VBUF_SET;
  req->data.ptr[got] = 0;
  req->contentlength = got;
  if (got != wanted) {
    cc_log(req->cc, XLOG_INFO, "%s: %s body incomplete: %d of %d bytes\n", fn, label, got,
           wanted);
    return -1;
  }
  return 0;
}
