// Answering one fully read API request: the version check, the dispatch by URL to the handler of
// its path, the reply body and the write. URL-handler plug-ins and the OAuth endpoint get the first
// look; then the URL is split as the pattern "(/[^.\?]*)(\.([^\?]+))?(\?(.*))?" splits it (path up
// to the first "." or "?", the extension from that dot up to the "?"), by a scanner rather than a
// regular expression, because every request passes here.
//
// Runs on the instance's thread; the request belongs to it.
#include <string.h>

#include "base/log.h"
#include "base/log/profiling.h"
#include "base/vbuftype.h"
#include "config/confmask.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "web/http.h"
#include "web/httpserver.h"
#include "web/http_dispatch.h"

namespace {

constexpr const char *kDispatch = "http_process_request";
constexpr int kProtocol10 = 10;
constexpr int kProtocol11 = 11;

bool slice_is(slice_t s, const char *text) {
  const size_t n = strlen(text);
  return s.len == n && memcmp(s.ptr, text, n) == 0;
}

bool slice_starts(slice_t s, const char *prefix) {
  const size_t n = strlen(prefix);
  return s.len >= n && memcmp(s.ptr, prefix, n) == 0;
}

http_contenttype_t asked_form(slice_t extension) {
  if (slice_is(extension, "json")) return HTTP_CONTENTTYPE_JSON;
  if (slice_is(extension, "xml")) return HTTP_CONTENTTYPE_XML;
  return HTTP_CONTENTTYPE_NONE;
}

}  // namespace

int http_split_url(slice_t url, http_url_parts_t *parts) {
  if (parts == nullptr) return -1;
  *parts = http_url_parts_t{};
  if (url.ptr == nullptr || url.len == 0 || url.ptr[0] != '/') return -1;
  uint32_t i = 0;
  while (i < url.len && url.ptr[i] != '.' && url.ptr[i] != '?') i++;
  parts->path = slice_t{i, url.ptr};
  if (i < url.len && url.ptr[i] == '.') {
    uint32_t j = i + 1;
    while (j < url.len && url.ptr[j] != '?') j++;
    // The extension needs one character at least; a bare dot ends the match there.
    if (j == i + 1) return 0;
    parts->extension = slice_t{j - i - 1, url.ptr + i + 1};
    i = j;
  }
  if (i < url.len && url.ptr[i] == '?') {
    parts->has_query = 1;
    parts->query = slice_t{url.len - i - 1, url.ptr + i + 1};
  }
  return 0;
}

void http_process_request(http_request_t *req) {
  if (req == nullptr) return;
  if (http_call_plugin(req)) return;
  if (oauth_handle_http_request(req)) return;
  connectorchild_t *cc = req->cc;
  {
    vbuf_t shown;
    vbuf_init0(&shown);
    cc_log(cc, XLOG_DEBUG2, "%s: url `%s'\n", kDispatch,
           conf_mask_url(slice_from_vbuf(&req->url), &shown));
    vbuf_freeptr(&shown);
  }
  http_url_parts_t parts;
  if (http_split_url(slice_from_vbuf(&req->url), &parts) != 0) return;
  const http_contenttype_t form = asked_form(parts.extension);
  http_pdudump(cc, req, 1, 0);

  if (slice_is(parts.path, "/bin/send")) {
    req->response_contenttype = form != HTTP_CONTENTTYPE_NONE ? form : HTTP_CONTENTTYPE_TEXT;
    req->status = HTTP_STATUS_200_OK;
    if (http_exec_send(req) != 0) req->forceclose = 1;
    return;
  }
  // The administration handler and the HLR lookup endpoint are not part of this server yet:
  // their paths ("/admin/...", "/hlrlookup") stay unanswered (404) like any other.
  if (slice_starts(parts.path, "/admin/") || slice_is(parts.path, "/hlrlookup"))
    cc_log(cc, XLOG_DEBUG, "%s: %s no handler for `%.*s' yet\n", kDispatch,
           cc != nullptr ? cc->nameno : "", static_cast<int>(parts.path.len), parts.path.ptr);
}

int http_action(http_request_t *req) {
  if (req == nullptr) return 0;
  req->status = HTTP_STATUS_404_NOTFOUND;
  profiling_t probe;
  profiling_init(&probe);
  profiling_start(&probe);

  const bool versioned = req->protocol == kProtocol10 ||
                         (req->protocol == kProtocol11 && vbuf_length(&req->host) > 0);
  connectorchild_t *cc = req->cc;
  if (!versioned) {
    req->status = HTTP_STATUS_400_BADREQUEST;
  } else if (cc != nullptr && cc->connector != nullptr &&
             cc->connector->protocol == PROTOCOL_HTTP) {
    http_process_request(req);
  } else {
    // The MMS connectors' request handling is not part of this server yet: unanswered (404).
    cc_log(cc, XLOG_DEBUG, "%s: %s no MMS request handling\n", "http_action",
           cc != nullptr ? cc->nameno : "");
  }

  http_request_build_response(req);
  if (http_send_response(req) < 0) req->forceclose = 1;  // the count written, or -1

  if (profiling_enabled) {
    vbuf_t text;
    vbuf_init0(&text);
    vbuf_append(&text, "incoming request to ");
    vbuf_t shown;
    vbuf_init0(&shown);
    vbuf_append(&text, conf_mask_url(slice_from_vbuf(&req->url), &shown));
    vbuf_freeptr(&shown);
    vbuf_append(&text, " returning ");
    vbuf_appendint(&text, req->status);
    vbuf_append(&text, " on ");
    vbuf_append(&text, cc != nullptr ? cc->nameno : "");
    profiling_complete(&probe, &text);
    vbuf_freeptr(&text);
  }
  profiling_release(&probe);
  return 0;
}
