// The header block of a reply on the state machine road: one line at a time, a line that does
// not begin with white space finishing the field collected so far and starting the next, a
// continuation line joined to it with one blank, the empty line finishing the block; then the
// fields the reader acts on (framing, Connection, Set-Cookie).
//
// The block is held to the API server's caps (bytes counted with the status line and the line
// ends; fields); past one the reply fails and the connection closes. A line that holds no field
// (no colon) is dropped, as the blocking reader drops it.
#include <string.h>
#include <strings.h>

#include "base/log.h"
#include "base/url.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/session/session.h"
#include "web/client/out_ct.h"
#include "web/client/reply_csm.h"
#include "web/cookie.h"
#include "web/rfc822.h"

namespace {

constexpr const char *kFunc = "httpserver_ct_read_header";

bool blank(char c) { return c == ' ' || c == '\t'; }

// The field collected in data_read2 goes to the list; false past the field cap.
bool finish_field(connectorthread_t *ct, http_response_t *resp) {
  if (vbuf_length(&ct->data_read2) == 0) return true;
  if (pbuf_size(resp->headers) >= HTTP_MAX_HEADERFIELDS) {
    cc_log(ct->cc, XLOG_WARNING, "%s: %s reply has more than %d header fields, closing\n", kFunc,
           ct->cc->nameno, HTTP_MAX_HEADERFIELDS);
    return false;
  }
  rfc822_addline(resp->headers, slice_from_vbuf(&ct->data_read2));
  vbuf_init(&ct->data_read2);
  return true;
}

bool over_bytes(connectorthread_t *ct, int64_t bytes) {
  if (bytes <= HTTP_MAX_HEADERBYTES) return false;
  cc_log(ct->cc, XLOG_WARNING, "%s: %s reply header block is over %d bytes, closing\n", kFunc,
         ct->cc->nameno, HTTP_MAX_HEADERBYTES);
  return true;
}

// The decimal value with blanks around it, at most cap; -1 no number, -2 over the cap.
long parse_length(slice_t v, long cap) {
  uint32_t i = 0;
  while (i < v.len && blank(v.ptr[i])) i++;
  if (i == v.len || v.ptr[i] < '0' || v.ptr[i] > '9') return -1;
  long n = 0;
  for (; i < v.len && v.ptr[i] >= '0' && v.ptr[i] <= '9'; i++) {
    n = n * 10 + (v.ptr[i] - '0');
    if (n > cap) return -2;
  }
  while (i < v.len && blank(v.ptr[i])) i++;
  return i == v.len ? n : -1;
}

bool named(const rfc822_headerfield_t *f, const char *name) {
  return f->key.len == strlen(name) && strncasecmp(f->key.ptr, name, f->key.len) == 0;
}

// Whether the comma-separated list holds the token (any case).
bool has_token(slice_t v, const char *token) {
  const size_t n = strlen(token);
  uint32_t i = 0;
  while (i < v.len) {
    while (i < v.len && (blank(v.ptr[i]) || v.ptr[i] == ',')) i++;
    uint32_t start = i;
    while (i < v.len && v.ptr[i] != ',') i++;
    uint32_t end = i;
    while (end > start && blank(v.ptr[end - 1])) end--;
    if (end - start == n && strncasecmp(v.ptr + start, token, n) == 0) return true;
  }
  return false;
}

// The last coding of the list is chunked; -1 when a coding is named that is not.
int transfer_coding(slice_t v, bool *chunked) {
  uint32_t end = v.len;
  while (end > 0 && (blank(v.ptr[end - 1]) || v.ptr[end - 1] == ',')) end--;
  uint32_t start = end;
  while (start > 0 && v.ptr[start - 1] != ',') start--;
  while (start < end && blank(v.ptr[start])) start++;
  if (end == start) return 0;
  if (end - start == 7 && strncasecmp(v.ptr + start, "chunked", 7) == 0) {
    *chunked = true;
    return 0;
  }
  return end - start == 8 && strncasecmp(v.ptr + start, "identity", 8) == 0 ? 0 : -1;
}

}  // namespace

int httpserver_ct_read_header(connectorthread_t *ct) {
  if (ct == nullptr || ct->cc == nullptr || ct->http_response == nullptr) return -2;
  http_response_t *resp = ct->http_response;
  http_reply_counts *counts = http_out_ct_counts(http_out_ct_of(ct, false));
  int64_t seen = counts != nullptr ? counts->header_bytes : 0;
  for (;;) {
    const int rc = ct_read_line(ct);
    if (over_bytes(ct, seen + vbuf_length(&ct->data_read))) return -2;
    if (rc < 0) return rc;
    seen += vbuf_length(&ct->data_read) + 2;
    if (counts != nullptr) counts->header_bytes = seen;
    if (over_bytes(ct, seen)) return -2;
    slice_t line = slice_from_vbuf(&ct->data_read);
    if (line.len == 0) {
      vbuf_init(&ct->data_read);
      return finish_field(ct, resp) ? 0 : -2;
    }
    if (blank(line.ptr[0])) {
      if (vbuf_length(&ct->data_read2) == 0) {
        cc_log(ct->cc, XLOG_WARNING, "%s: %s reply continues a header field it has not begun\n",
               kFunc, ct->cc->nameno);
        return -2;
      }
      uint32_t from = 0;
      while (from < line.len && blank(line.ptr[from])) from++;
      vbuf_appendbyte(&ct->data_read2, ' ');
      vbuf_append2(&ct->data_read2, line.ptr + from, static_cast<int>(line.len - from));
    } else {
      if (!finish_field(ct, resp)) return -2;
      vbuf_append2(&ct->data_read2, line.ptr, static_cast<int>(line.len));
    }
    vbuf_init(&ct->data_read);
  }
}

int http_reply_interpret(connectorchild_t *cc, http_response_t *resp, cookiejar_t *jar,
                         http_reply_framing *framing) {
  framing->length = -1;
  framing->chunked = false;
  if (resp == nullptr) return -1;
  connector_t *c = cc != nullptr ? cc->connector : nullptr;
  const url_t *url = c != nullptr ? c->full_url : nullptr;
  resp->jar = jar;
  for (int i = 0; i < pbuf_size(resp->headers); i++) {
    auto *f = static_cast<rfc822_headerfield_t *>(pbuf_getat(resp->headers, i));
    if (f == nullptr) continue;
    const slice_t value = slice_from_vbuf(&f->value);
    if (named(f, "Content-Length")) {
      const long n = parse_length(value, HTTP_MAX_BODY);
      if (n < 0 || (framing->length >= 0 && framing->length != n)) {
        cc_log(cc, XLOG_WARNING, "%s: %s unusable Content-Length '%.40s'\n", kFunc,
               cc != nullptr ? cc->nameno : "", vbuf_notnull(&f->value));
        return -1;
      }
      framing->length = n;
    } else if (named(f, "Connection")) {
      if (has_token(value, "close")) resp->forceclose = 1;
    } else if (named(f, "Transfer-Encoding")) {
      if (transfer_coding(value, &framing->chunked) != 0) {
        cc_log(cc, XLOG_WARNING, "%s: %s reply in transfer coding '%.40s', closing\n", kFunc,
               cc != nullptr ? cc->nameno : "", vbuf_notnull(&f->value));
        return -1;
      }
    } else if ((named(f, "Set-Cookie") || named(f, "Set-Cookie2")) && jar != nullptr) {
      slice_t host = url != nullptr ? slice_from_vbuf(&url->host) : slice_t{0, ""};
      slice_t path = url != nullptr ? slice_from_vbuf(&url->path) : slice_t{1, "/"};
      cookieparse(jar, value, host, path);
    }
  }
  if (framing->chunked && framing->length >= 0) resp->forceclose = 1;
  return 0;
}
