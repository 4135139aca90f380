// Writing one outgoing HTTP request: request line, Host, the prepared Authorization line, the
// caller's extra header lines, body length and kind, the close wish, the jar's Cookie lines and
// the body, built in one buffer and sent with one write.
//
// The request URI and the host name come from configuration and message fields; one holding a
// line end or a NUL would split the request into two, so such a request is refused unsent.
#include <string.h>

#include "base/log.h"
#include "base/text/vbufcodec.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "web/cookie.h"
#include "web/http.h"

namespace {

bool splits_request(const vbuf_t *text) {
  for (uint32_t i = 0; i < text->len; i++) {
    char c = text->ptr[i];
    if (c == '\r' || c == '\n' || c == '\0') return true;
  }
  return false;
}

}  // namespace

int http_send_request(http_request_t *req, KIVSocket *conn, int forceclose, cookiejar_t *jar) {
  if (req == nullptr || conn == nullptr) return -1;
  if (splits_request(&req->url) || splits_request(&req->host)) {
    cc_log(req->cc, XLOG_ERROR, "%s: line end or NUL in the request URI or host, not sent\n",
           "http_send_request");
    return -1;
  }
  const uint32_t bodylen = vbuf_length(&req->data);
  vbuf_t out;
  vbuf_init3(&out, 4096 + static_cast<int>(bodylen), 0);
  http_request_append_method(req, &out);
  vbuf_appendbyte(&out, ' ');
  vbuf_appendbuf(&out, &req->url);
  vbuf_append(&out, req->protocol == 10 ? " HTTP/1.0\r\nHost: " : " HTTP/1.1\r\nHost: ");
  vbuf_appendbuf(&out, &req->host);
  vbuf_append2(&out, "\r\n", 2);
  vbuf_appendbuf(&out, &req->auth);
  vbuf_appendbuf(&out, &req->request_headers);
  if (bodylen > 0) {
    vbuf_append(&out, "Content-Length: ");
    vbuf_appendint(&out, static_cast<long>(bodylen));
    vbuf_append2(&out, "\r\n", 2);
  }
  if (req->request_contenttype != HTTP_CONTENTTYPE_NONE)
    http_add_contenttype(&out, req->request_contenttype, nullptr);
  if (forceclose && req->protocol != 10) vbuf_append(&out, "Connection: close\r\n");
  if (jar != nullptr) cookie_appendformatted(jar, req, &out);
  vbuf_append2(&out, "\r\n", 2);
  vbuf_appendbuf(&out, &req->data);

  const int total = static_cast<int>(out.len);
  int written = -2;  // the handle is closing
  if (KIVSocket *ref = fd_fb_get(reinterpret_cast<FaxData *>(conn))) {
    written = xbwrite(ref, out.ptr, total);
    fd_fb_release(ref);
  }
  vbuf_freeptr(&out);
  if (written < 0) return written;
  return written == total ? 0 : -1;
}
