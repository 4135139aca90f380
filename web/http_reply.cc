// The reply to an incoming HTTP request: the header block in its fixed order, the body as it is
// or chunked, and the two error replies (400, 501) that the request checks answer with.
//
// Header block and body go out in one write, so a small reply on a kept-alive connection never
// waits on a delayed acknowledgement of a first segment; they are put together in a store on the
// stack, so an ordinary reply allocates nothing. A reply to HTTP/1.0 is never chunked
// (that version has no chunked coding); writing a reply starts the idle wait for the next request.
// The method a 501 names is the peer's own word: it is escaped, so it never becomes markup.
#include <sys/time.h>

#include "base/io.h"
#include "base/text/vbufcodec.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "connector/core/options.h"
#include "message/ozm.h"
#include "web/cookie.h"
#include "web/http.h"
#include "web/rfc822.h"

namespace {

const char kServerName[] = "Quorvane 8.1.1";
constexpr int kHeaderRoom = 4096;

slice_t server_name(const http_request_t *req) {
  const connector_t *c = req->cc != nullptr ? req->cc->connector : nullptr;
  slice_t configured = c != nullptr ? connector_option_get_slice(c, OZM_KEY_SYSTEMTYPE) : slice_t{};
  if (configured.len > 0) return configured;
  return slice_t{sizeof kServerName - 1, kServerName};
}

// The body as sent: a SOAP body is recoded from ISO-8859-1 to UTF-8 first.
slice_t reply_body(const http_request_t *req, vbuf_t *recoded) {
  if (req->response_contenttype != HTTP_CONTENTTYPE_SOAP) return slice_from_vbuf(&req->statustext);
  const auto *p = reinterpret_cast<const unsigned char *>(req->statustext.ptr);
  for (uint32_t i = 0; i < vbuf_length(&req->statustext); ++i) vbuf_append_utf8(recoded, p[i]);
  return slice_from_vbuf(recoded);
}

// Status line and headers of the reply into out; *chunked tells whether the body is to be
// chunked. Sets willkeepalive for a reply that leaves the connection open.
void append_header_block(http_request_t *req, slice_t body, vbuf_t *out, int *chunked) {
  const slice_t server = server_name(req);
  const int status = req->status;
  vbuf_append2(out, "HTTP/1.1 ", 9);
  http_append_statusline(req, out);
  vbuf_append2(out, "\r\n", 2);
  if (status >= 300 && status <= 399 && vbuf_length(&req->redirected_to) > 0) {
    vbuf_append(out, "Location: ");
    vbuf_appendbuf(out, &req->redirected_to);
    vbuf_append2(out, "\r\n", 2);
  }
  if (status == HTTP_STATUS_401_UNAUTHORIZED) {
    vbuf_append(out, "WWW-Authenticate: ");
    if (req->wwwprompt == 1) {
      vbuf_append(out, "Basic realm=\"");
      vbuf_append_slice(out, server);
      vbuf_append(out, "\"\r\n");
    } else {
      vbuf_append(out, "X-ZRT-KIV\r\n");
    }
  }
  if (req->response_contenttype == HTTP_CONTENTTYPE_HTML ||
      req->response_contenttype == HTTP_CONTENTTYPE_TEXT) {
    vbuf_append(out, "Date: ");
    smtp_append_date(out, 0);
    vbuf_append(out, "\r\nServer: ");
    vbuf_append_slice(out, server);
    vbuf_append2(out, "\r\n", 2);
  }
  int chunkable = 1;
  http_add_contenttype(out, req->response_contenttype, &chunkable);
  if (req->protocol == 10 || req->forceclose) {
    vbuf_append(out, "Connection: close\r\n");
    *chunked = chunkable && req->protocol == 11 &&
               req->transferencoding == HTTP_ENCODING_CHUNKED;
  } else {
    req->willkeepalive = 1;
    *chunked = chunkable;
  }
  if (req->jar != nullptr) cookie_appendformattedreply(req->jar, req, out);
  if (status != HTTP_STATUS_204_NOCONTENT) {
    if (*chunked) {
      vbuf_append(out, "Transfer-Encoding: chunked\r\n");
    } else {
      vbuf_append(out, "Content-Length: ");
      vbuf_append_s_i_s(out, "", static_cast<long>(body.len), "\r\n");
    }
  }
  vbuf_appendbuf(out, &req->request_headers);
  vbuf_append2(out, "\r\n", 2);
}

void append_body(const http_request_t *req, slice_t body, int chunked, vbuf_t *out) {
  if (req->status == HTTP_STATUS_204_NOCONTENT) return;
  if (!chunked) {
    vbuf_append_slice(out, body);
    return;
  }
  if (body.len > 0) {
    vbuf_append_int_hex(out, body.len, 1);
    vbuf_append2(out, "\r\n", 2);
    vbuf_append_slice(out, body);
    vbuf_append2(out, "\r\n", 2);
  }
  vbuf_append(out, "0\r\n\r\n");
}

void mark_reply_written(http_request_t *req) {
  struct timeval tv;
  get_timing_tv(&tv);
  req->idlesince_ms = static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

int write_reply(http_request_t *req, KIVSocket *conn, int with_body) {
  if (req == nullptr || conn == nullptr) return -1;
  if (with_body) http_pdudump(req->cc, req, 0, 1);
  vbuf_t recoded, out;
  vbuf_init0(&recoded);
  // An ordinary reply fits the stack store; a larger one grows onto the heap.
  char store[kHeaderRoom];
  vbuf_initbuf(&out, store, sizeof store);
  slice_t body = reply_body(req, &recoded);
  int chunked = 0;
  append_header_block(req, body, &out, &chunked);
  if (with_body) append_body(req, body, chunked, &out);
  int rc = xbwrite(conn, out.ptr, static_cast<int>(out.len));
  vbuf_freeptr(&out);
  vbuf_freeptr(&recoded);
  mark_reply_written(req);
  return rc;
}

}  // namespace

int http_basic_header_fb(http_request_t *req, KIVSocket *conn) { return write_reply(req, conn, 0); }

int http_send_response_fb(http_request_t *req, KIVSocket *conn) {
  return write_reply(req, conn, 1);
}

int http_send_response(http_request_t *req) {
  if (req == nullptr || req->cc == nullptr) return -1;
  KIVSocket *conn = fd_fb_get(req->cc->FD);
  if (conn == nullptr) return -1;
  int rc = http_send_response_fb(req, conn);
  fd_fb_release(conn);
  return rc;
}

int http_err_notimplemented(http_request_t *req) {
  if (req == nullptr) return -1;
  static const char *const kNames[] = {nullptr, "GET", "POST", "HEAD"};
  req->status = HTTP_STATUS_501_NOTIMPLEMENTED;
  req->response_contenttype = HTTP_CONTENTTYPE_HTML;
  req->forceclose = 1;
  vbuf_init(&req->statustext);
  vbuf_append(&req->statustext, "<html><body>Method ");
  if (req->nmethod > HTTP_METHOD_UNKNOWN && req->nmethod <= HTTP_METHOD_HEAD)
    vbuf_append(&req->statustext, kNames[req->nmethod]);
  else
    vbuf_appendcdatabuf(&req->statustext, &req->method);  // a peer's word, not markup
  vbuf_append(&req->statustext, " not implemented.</body></html>\r\n");
  return http_send_response(req);
}

int http_err_badrequest(http_request_t *req, const char *message) {
  if (req == nullptr) return -1;
  req->status = HTTP_STATUS_400_BADREQUEST;
  req->response_contenttype = HTTP_CONTENTTYPE_HTML;
  req->forceclose = 1;
  vbuf_init(&req->statustext);
  vbuf_append(&req->statustext, "<html><body>Bad request.<br>");
  if (message != nullptr) vbuf_append(&req->statustext, message);
  vbuf_append(&req->statustext, "</body></html>\r\n");
  return http_send_response(req);
}
