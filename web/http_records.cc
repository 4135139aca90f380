// Lifetimes of the HTTP message records: a request with its reply (initialised once per
// connection, cleared between kept-alive requests, destroyed at the end) and a reply read by a
// client, plus the per-recipient result entries of API answers.
//
// A cleared request keeps what belongs to the connection rather than to one request: the
// forwarded client address and port, the status line override and the instance pointers. The
// cookie jar belongs to the request whose Cookie fields filled it (its reply hands them back): a
// clear frees it, so a client cannot pile up cookies over the requests of one connection.
#include "base/pbuf.h"
#include "base/vbuftype.h"
#include "base/containers/xmalloc.h"
#include "web/cookie.h"
#include "web/http.h"
#include "web/rfc822.h"

namespace {

constexpr int kBodyRoom = 1024;
constexpr int kExtraHeaderRoom = 256;
constexpr int kProtocol11 = 11;
constexpr int kProtocol10 = 10;

// The request's byte strings, in record order, except those a clear keeps.
constexpr vbuf_t http_request_t::*kRequestStrings[] = {
    &http_request_t::authusername, &http_request_t::authpassword, &http_request_t::method,
    &http_request_t::auth,         &http_request_t::bearer,       &http_request_t::client,
    &http_request_t::data,         &http_request_t::redirected_to,
    &http_request_t::request_headers, &http_request_t::host,      &http_request_t::statustext,
    &http_request_t::url,          &http_request_t::username};

constexpr vbuf_t http_response_t::*kResponseStrings[] = {
    &http_response_t::data, &http_response_t::id,  &http_response_t::hlrstatus,
    &http_response_t::imsi, &http_response_t::mcc, &http_response_t::mnc,
    &http_response_t::msc};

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
  req->badheader = 0;
}

}  // namespace

void http_request_init(http_request_t *req) {
  if (req == nullptr) return;
  memset(req, 0, sizeof *req);
  request_numbers(req, HTTP_CONTENTTYPE_NONE, HTTP_CONTENTTYPE_HTML);
  for (auto field : kRequestStrings) vbuf_init0(&(req->*field));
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
  for (auto field : kRequestStrings) vbuf_init(&(req->*field));
  pbuf_clear(req->headers);
  pbuf_clear(req->response_parts);
  cookiejar_free(req->jar);
  req->jar = nullptr;
}

void http_request_destroy(http_request_t *req) {
  if (req == nullptr) return;
  for (auto field : kRequestStrings) vbuf_freeptr(&(req->*field));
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
  for (auto field : kResponseStrings) vbuf_init0(&(resp->*field));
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
  for (auto field : kResponseStrings) vbuf_init(&(resp->*field));
  pbuf_clear(resp->headers);
}

void http_response_destroy(http_response_t *resp) {
  if (resp == nullptr) return;
  for (auto field : kResponseStrings) vbuf_freeptr(&(resp->*field));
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
