// Lifetimes of the HTTP message records: a request with its reply (initialised once per
// connection, cleared between kept-alive requests, destroyed at the end) and a reply read by a
// client, plus the per-recipient result entries of API answers.
//
// A cleared request keeps what belongs to the connection rather than to one request: the cookie
// jar, the forwarded client address and port, the status line override and the instance pointers.
#include "base/pbuf.h"
#include "base/vbuftype.h"
#include "base/xmalloc.h"
#include "web/cookie.h"
#include "web/http.h"
#include "web/rfc822.h"

namespace {

constexpr int kBodyRoom = 1024;
constexpr int kExtraHeaderRoom = 256;
constexpr int kProtocol11 = 11;
constexpr int kProtocol10 = 10;

// The request's byte strings, in record order, except those a clear keeps.
vbuf_t *request_strings(http_request_t *req, int i) {
  vbuf_t *all[] = {&req->authusername, &req->authpassword, &req->method,   &req->auth,
                   &req->bearer,       &req->client,       &req->data,     &req->redirected_to,
                   &req->request_headers, &req->host,      &req->statustext, &req->url,
                   &req->username};
  return i < static_cast<int>(sizeof all / sizeof all[0]) ? all[i] : nullptr;
}

vbuf_t *response_strings(http_response_t *resp, int i) {
  vbuf_t *all[] = {&resp->data, &resp->id,  &resp->hlrstatus, &resp->imsi,
                   &resp->mcc,  &resp->mnc, &resp->msc};
  return i < static_cast<int>(sizeof all / sizeof all[0]) ? all[i] : nullptr;
}

void request_numbers(http_request_t *req, http_contenttype_t kinds_request,
                     http_contenttype_t kinds_response) {
  req->charset = -1;
  req->contentlength = 0;
  req->forceclose = 0;
  req->nmethod = HTTP_METHOD_UNKNOWN;
  req->protocol = kProtocol11;
  req->request_contenttype = kinds_request;
  req->response_contenttype = kinds_response;
  req->status = static_cast<http_status_t>(0);
  req->transferencoding = HTTP_ENCODING_NONE;
  req->willkeepalive = 0;
  req->wwwprompt = 0;
  req->bodyencoding = 0;
  req->lengthgiven = 0;
}

}  // namespace

void http_request_init(http_request_t *req) {
  if (req == nullptr) return;
  memset(req, 0, sizeof *req);
  request_numbers(req, HTTP_CONTENTTYPE_NONE, HTTP_CONTENTTYPE_HTML);
  for (int i = 0; vbuf_t *v = request_strings(req, i); ++i) vbuf_init0(v);
  vbuf_init3(&req->data, kBodyRoom, 0);
  vbuf_init3(&req->request_headers, kExtraHeaderRoom, 0);
  vbuf_init0(&req->remote_host);
  vbuf_init0(&req->remote_port);
  vbuf_init0(&req->statusline);
  req->headers = pbuf_create(0, 0, rfc822_headerfield_free);
  req->response_parts = pbuf_create(0, 0, http_response_part_free);
}

void http_request_clear(http_request_t *req) {
  if (req == nullptr) return;
  request_numbers(req, HTTP_CONTENTTYPE_TEXT, HTTP_CONTENTTYPE_TEXT);
  for (int i = 0; vbuf_t *v = request_strings(req, i); ++i) vbuf_init(v);
  pbuf_clear(req->headers);
  pbuf_clear(req->response_parts);
}

void http_request_destroy(http_request_t *req) {
  if (req == nullptr) return;
  for (int i = 0; vbuf_t *v = request_strings(req, i); ++i) vbuf_freeptr(v);
  vbuf_freeptr(&req->remote_host);
  vbuf_freeptr(&req->remote_port);
  vbuf_freeptr(&req->statusline);
  pbuf_free_ptr(&req->headers);
  pbuf_free_ptr(&req->response_parts);
  cookiejar_free(req->jar);
  req->jar = nullptr;
}

void http_response_init(http_response_t *resp) {
  if (resp == nullptr) return;
  memset(resp, 0, sizeof *resp);
  resp->protocol = kProtocol10;
  resp->status = -1;
  for (int i = 0; vbuf_t *v = response_strings(resp, i); ++i) vbuf_init0(v);
  resp->headers = pbuf_create(0, 0, rfc822_headerfield_free);
}

void http_response_clear(http_response_t *resp) {
  if (resp == nullptr) return;
  resp->forceclose = 0;
  resp->protocol = kProtocol10;
  resp->status = -1;
  resp->contentlength = 0;
  resp->encoding = HTTP_ENCODING_NONE;
  resp->data_slice = slice_t{};
  for (int i = 0; vbuf_t *v = response_strings(resp, i); ++i) vbuf_init(v);
  pbuf_clear(resp->headers);
}

void http_response_destroy(http_response_t *resp) {
  if (resp == nullptr) return;
  for (int i = 0; vbuf_t *v = response_strings(resp, i); ++i) vbuf_freeptr(v);
  pbuf_free_ptr(&resp->headers);
  resp->data_slice = slice_t{};
}

http_response_part_t *http_response_part_create(void) {
  auto *part = static_cast<http_response_part_t *>(
      log_calloc(1, sizeof(http_response_part_t), "http_response_part_create"));
  vbuf_init0(&part->id);
  vbuf_init0(&part->text);
  return part;
}

void http_response_part_free(void *item) {
  auto *part = static_cast<http_response_part_t *>(item);
  if (part == nullptr) return;
  vbuf_freeptr(&part->id);
  vbuf_freeptr(&part->text);
  zrt_free(part);
}
