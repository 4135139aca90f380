// Building blocks that both HTTP sides write with: the request target of an outgoing request, the
// method word, the Content-Type line of a body kind, the status text of a reply and the extra
// header lines a message carries in its HTTP_HEADERS options: each a token name, a colon and a
// value without CR, LF or NUL, never a field the request writer owns (Host, Content-Length,
// Transfer-Encoding, Connection, Authorization); any other line is dropped with a WARNING.
//
// Every function appends to caller storage and holds no state of its own.
#include <string.h>
#include <strings.h>

#include "base/log.h"
#include "base/pbuf.h"
#include "base/url.h"
#include "base/text/vbufcodec.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "message/ozm.h"
#include "message/queuetype.h"
#include "web/http.h"

namespace {

struct contenttype_line_s {
  http_contenttype_t kind;
  const char *line;
  int chunkable;  // a reply of this kind may still be sent chunked
};

const contenttype_line_s kContentTypes[] = {
    {HTTP_CONTENTTYPE_TEXT, "Content-Type: text/plain\r\n", 1},
    {HTTP_CONTENTTYPE_MM1, "Content-Type: application/vnd.wap.multipart.mixed\r\n", 0},
    {HTTP_CONTENTTYPE_EAIF, "Content-Type: application/vnd.wap.multipart.mixed\r\n", 0},
    {HTTP_CONTENTTYPE_MM1_DELIVERY, "Content-Type: application/vnd.wap.mms-message\r\n", 0},
    {HTTP_CONTENTTYPE_MM1_MESSAGE, "Content-Type: application/vnd.wap.mms-message\r\n", 0},
    {HTTP_CONTENTTYPE_MM7, "Content-Type: text/xml\r\n", 0},
    {HTTP_CONTENTTYPE_PAP, "Content-Type: application/xml\r\n", 0},
    {HTTP_CONTENTTYPE_FORMURLENCODED, "Content-Type: application/x-www-form-urlencoded\r\n", 1},
    {HTTP_CONTENTTYPE_SOAP, "Content-Type: text/xml; charset=UTF-8\r\n", 0},
    {HTTP_CONTENTTYPE_XML, "Content-Type: text/xml; charset=UTF-8\r\n", 0},
    {HTTP_CONTENTTYPE_JSON, "Content-Type: application/json; charset=UTF-8\r\n", 1},
    {HTTP_CONTENTTYPE_NONE, "", 1},
};
const char kHtmlLine[] = "Content-Type: text/html\r\n";

struct status_text_s {
  int code;
  const char *text;
};

const status_text_s kStatusTexts[] = {
    {200, "200 OK"},
    {202, "202 Accepted"},
    {204, "204 No Content"},
    {302, "302 Found or Moved Temporarily"},
    {400, "400 Bad request"},
    {401, "401 Unauthorized"},
    {402, "402 Payment required"},
    {403, "403 Forbidden"},
    {404, "404 Not found"},
    {501, "501 Method not implemented"},
};

// Three digits, zero-padded (a code outside 0..999 is written as it is).
void append_code(vbuf_t *out, int code) {
  char digits[16];
  int n = snprintf(digits, sizeof digits, "%03d", code);
  vbuf_append2(out, digits, n);
}

// A byte of an HTTP token (a field name).
bool token_byte(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Fields the request writer owns: a message never names them.
const char *const kOwnFields[] = {"Host", "Content-Length", "Transfer-Encoding", "Connection",
                                  "Authorization"};

}  // namespace

// Why a message's header line may not go out (null: it may): its name must be a token followed
// by a colon, its value free of CR, LF and NUL, and the field none of the writer's own.
const char *http_header_line_refusal(slice_t line) {
  size_t n = 0;
  while (n < line.len && token_byte(static_cast<unsigned char>(line.ptr[n]))) n++;
  if (n == 0 || n >= line.len || line.ptr[n] != ':') return "no field name";
  for (size_t i = n + 1; i < line.len; i++)
    if (line.ptr[i] == '\r' || line.ptr[i] == '\n' || line.ptr[i] == '\0')
      return "line end or NUL in the value";
  for (const char *own : kOwnFields)
    if (strlen(own) == n && strncasecmp(own, line.ptr, n) == 0)
      return "a field of the request itself";
  return nullptr;
}

void http_request_set_url(http_request_t *req, const url_t *url, connector_t *connector) {
  if (req == nullptr) return;
  if (url != nullptr) {
    vbuf_appendbuf(&req->host, &url->host);
    vbuf_appendbuf(&req->url, &url->path);
  } else if (connector != nullptr) {
    vbuf_appendbuf(&req->host, &connector->urlhost);
    vbuf_appendbuf(&req->url, &connector->url);
  }
}

void http_request_append_method(const http_request_t *req, vbuf_t *out) {
  if (req == nullptr) return;
  switch (req->nmethod) {
    case HTTP_METHOD_POST:
      vbuf_append(out, "POST");
      break;
    case HTTP_METHOD_HEAD:
      vbuf_append(out, "HEAD");
      break;
    default:
      vbuf_append(out, "GET");
      break;
  }
}

void http_add_contenttype(vbuf_t *out, http_contenttype_t kind, int *chunked) {
  for (const contenttype_line_s &entry : kContentTypes) {
    if (entry.kind != kind) continue;
    vbuf_append(out, entry.line);
    if (!entry.chunkable && chunked != nullptr) *chunked = 0;
    return;
  }
  vbuf_append(out, kHtmlLine);
}

void http_append_statusline(const http_request_t *req, vbuf_t *out) {
  if (req == nullptr) return;
  if (vbuf_length(&req->statusline) > 0) {
    append_code(out, req->status);
    vbuf_appendbyte(out, ' ');
    vbuf_appendbuf(out, &req->statusline);
    return;
  }
  for (const status_text_s &entry : kStatusTexts) {
    if (entry.code != req->status) continue;
    vbuf_append(out, entry.text);
    return;
  }
  append_code(out, req->status);
  vbuf_append(out, " Unknown");
}

void http_request_add_qe_headers(http_request_t *req, const QE *qe) {
  if (req == nullptr || qe == nullptr) return;
  pbuf_t values;
  pbuf_init(&values, 4, 4, PBUF_NOFREE);  // the texts stay the message's
  ozm_option_getpbuf(&qe->oh, OZM_KEY_HTTP_HEADERS, &values);
  for (int i = 0; i < pbuf_size(&values); ++i) {
    slice_t line = slice_from_vbuf(static_cast<const vbuf_t *>(pbuf_getat(&values, i)));
    while (line.len > 0 && (line.ptr[line.len - 1] == '\r' || line.ptr[line.len - 1] == '\n'))
      --line.len;
    const char *why = http_header_line_refusal(line);
    if (why != nullptr) {
      xlog(XLOG_WARNING, "%s: HTTP_HEADERS line of message %s dropped: %s\n",
           "http_request_add_qe_headers", qe_id_s(qe), why);
      continue;
    }
    vbuf_append_slice(&req->request_headers, line);
    vbuf_append2(&req->request_headers, "\r\n", 2);
  }
  pbuf_destroy(&values);
}
