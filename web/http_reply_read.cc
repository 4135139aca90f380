// Reading one HTTP reply on the client side: the status line, the header block (its fields
// interpreted, cookies into the caller's jar) and the body by its framing.
//
// A reply that cannot be read whole ends with a negative status: the read result (-1 time-out,
// -2 closed), RFC822_TOO_LARGE for a header block past its caps, or a body reader's
// HTTP_BODY_TOO_LARGE / HTTP_BODY_MALFORMED (also for an unusable Content-Length). After any of
// these, and after a body that ran to the connection's end, forceclose is set: the connection is
// no longer in step with the peer.
#include <errno.h>
#include <string.h>
#include <strings.h>

#include "base/log.h"
#include "base/url.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/group/group.h"
#include "connector/session/session.h"
#include "web/cookie.h"
#include "web/http.h"
#include "web/rfc822.h"

namespace {

// Lines before the headers are read in pieces of this size.
constexpr int kLinePiece = 1024;

bool starts_with(slice_t line, const char *prefix) {
  size_t n = strlen(prefix);
  return line.len >= n && memcmp(line.ptr, prefix, n) == 0;
}

void log_nostatus(connectorchild_t *cc, slice_t line) {
  cc_log(cc, XLOG_DEBUG, "%s: no status in '%.*s'\n", "http_parse_statusline",
         static_cast<int>(line.len < 80 ? line.len : 80), line.ptr);
}

// The decimal Content-Length: digits only (blanks around them allowed), at most cap; else -1
// (not a number) or -2 (over the cap).
long parse_length(const vbuf_t *value, long cap) {
  const char *p = vbuf_notnull(value);
  while (*p == ' ' || *p == '\t') p++;
  if (*p < '0' || *p > '9') return -1;
  long n = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    n = n * 10 + (*p - '0');
    if (n > cap) return -2;
  }
  while (*p == ' ' || *p == '\t') p++;
  return *p == 0 ? n : -1;
}

// The status line: the first line that is not empty, read in pieces (a longer line's rest is
// dropped, up to HTTP_MAX_REQUESTLINE bytes as a server reads a request line: past it
// RFC822_TOO_LARGE). 0 with the line in line, or the negative read result.
int read_statusline(connectorchild_t *cc, KIVSocket *conn, vbuf_t *line, deadline_t *deadline) {
  for (;;) {
    connector_checkrefresh(cc, 0);
    int rc = vbuf_readline(line, conn, deadline);
    if (rc == -1 && errno == EMSGSIZE) {
      char restbuf[kLinePiece + 1];
      vbuf_t rest;
      vbuf_initbuf(&rest, restbuf, sizeof restbuf);
      vbuf_setmaxlen(&rest, kLinePiece);
      int pieces = 1, r;
      while ((r = vbuf_readline(&rest, conn, deadline)) == -1 && errno == EMSGSIZE) {
        if (++pieces * kLinePiece > HTTP_MAX_REQUESTLINE) {
          r = RFC822_TOO_LARGE;
          break;
        }
      }
      if (r >= 0 && pieces * kLinePiece + r > HTTP_MAX_REQUESTLINE) r = RFC822_TOO_LARGE;
      vbuf_freeptr(&rest);
      return r < 0 ? r : 0;
    }
    if (rc < 0) return rc;
    if (rc > 0) return 0;
  }
}

// The fields a reply reader acts on, found by length first (most fields of a reply are none of
// them).
enum reply_field_e { FIELD_OTHER, FIELD_LENGTH, FIELD_CONNECTION, FIELD_ENCODING, FIELD_AUTH, FIELD_COOKIE };

struct reply_field_name {
  const char *name;
  uint32_t len;
  reply_field_e field;
};

constexpr reply_field_name kReplyFields[] = {
    {"Content-Length", 14, FIELD_LENGTH},    {"Connection", 10, FIELD_CONNECTION},
    {"Transfer-Encoding", 17, FIELD_ENCODING}, {"WWW-authenticate", 16, FIELD_AUTH},
    {"Set-Cookie", 10, FIELD_COOKIE},        {"Set-Cookie2", 11, FIELD_COOKIE},
};

reply_field_e field_of(const vbuf_t *key) {
  for (const reply_field_name &f : kReplyFields)
    if (key->len == f.len && strncasecmp(key->ptr, f.name, f.len) == 0) return f.field;
  return FIELD_OTHER;
}

// Interpret the fields of the header block. *length: the Content-Length (-1 none), or the
// negative status for an unusable one.
void interpret_headers(connectorchild_t *cc, http_response_t *resp, long *length) {
  connector_t *c = cc != nullptr ? cc->connector : nullptr;
  const url_t *url = c != nullptr ? c->full_url : nullptr;
  *length = -1;
  for (int i = 0; i < pbuf_size(resp->headers); i++) {
    auto *f = static_cast<rfc822_headerfield_t *>(pbuf_getat(resp->headers, i));
    if (f == nullptr) continue;
    switch (field_of(&f->key)) {
      case FIELD_LENGTH: {
        long n = parse_length(&f->value, http_reply_body_cap(cc));
        if (n < 0) {
          cc_log(cc, XLOG_WARNING, "%s: unusable Content-Length '%.40s'\n",
                 "http_read_reqresponse", vbuf_notnull(&f->value));
          *length = n == -1 ? HTTP_BODY_MALFORMED : HTTP_BODY_TOO_LARGE;
          return;
        }
        *length = n;
        break;
      }
      case FIELD_CONNECTION:
        if (vbuf_strcmp(&f->value, "close") == 0) resp->forceclose = 1;
        break;
      case FIELD_ENCODING:
        if (strcasecmp(vbuf_notnull(&f->value), "chunked") == 0)
          resp->encoding = HTTP_ENCODING_CHUNKED;
        break;
      case FIELD_AUTH:
        cc_log(cc, XLOG_INFO, "%s: ignoring authentication request '%s'\n",
               "http_read_reqresponse", vbuf_notnull(&f->value));
        break;
      case FIELD_COOKIE:
        if (resp->jar != nullptr) {
          slice_t host = url != nullptr ? slice_from_vbuf(&url->host) : slice_t{0, ""};
          slice_t path = url != nullptr ? slice_from_vbuf(&url->path) : slice_t{1, "/"};
          cookieparse(resp->jar, slice_from_vbuf(&f->value), host, path);
        }
        break;
      case FIELD_OTHER:
        break;
    }
  }
}

// The body by its framing: none for an interim (1xx) reply, 204 and length 0; chunked (a
// Content-Length beside it is ignored and the connection not reused); the length; or up to the
// close.
void read_body(connectorchild_t *cc, KIVSocket *conn, http_response_t *resp, long length,
               deadline_t *deadline) {
  int rc = 0;
  if (resp->status >= 100 && resp->status <= 199) return;  // the final reply follows
  if (resp->encoding == HTTP_ENCODING_CHUNKED) {
    if (length >= 0) resp->forceclose = 1;
    rc = http_read_chunked(cc, conn, &resp->data, static_cast<int>(http_reply_body_cap(cc)),
                           deadline);
  } else if (resp->status == HTTP_STATUS_204_NOCONTENT || length == 0) {
    return;
  } else if (length > 0) {
    rc = http_read_content(cc, conn, &resp->data, static_cast<int>(length), deadline);
  } else {
    resp->forceclose = 1;
    rc = http_read_content(cc, conn, &resp->data, -1, deadline);
  }
  resp->contentlength = static_cast<int>(vbuf_length(&resp->data));
  if (rc < 0) resp->status = rc;
}

}  // namespace

int http_parse_statusline(connectorchild_t *cc, http_response_t *resp, slice_t line) {
  if (resp == nullptr || line.ptr == nullptr) return -1;
  uint32_t at;
  if (starts_with(line, "HTTP/1.0") || starts_with(line, "HTTP/1.1")) {
    resp->protocol = line.ptr[7] == '0' ? 10 : 11;
    at = 8;
  } else {
    const char *blank = static_cast<const char *>(memchr(line.ptr, ' ', line.len));
    if (blank == nullptr) {
      log_nostatus(cc, line);
      return -1;
    }
    at = static_cast<uint32_t>(blank - line.ptr);
  }
  while (at < line.len && (line.ptr[at] == ' ' || line.ptr[at] == '\t')) at++;
  int code = 0, digits = 0;
  for (; at < line.len && line.ptr[at] >= '0' && line.ptr[at] <= '9'; at++) {
    if (++digits > 9) return -1;
    code = code * 10 + (line.ptr[at] - '0');
  }
  if (digits == 0) {
    log_nostatus(cc, line);
    return -1;
  }
  resp->status = code;
  return 0;
}

void http_read_reqresponse(connectorchild_t *cc, KIVSocket *conn, http_response_t *resp,
                           deadline_t *deadline, cookiejar_t *jar) {
  if (resp == nullptr) return;
  KIVSocket *ref = fd_fb_get(reinterpret_cast<FaxData *>(conn));
  if (ref == nullptr) {
    resp->status = -2;
    return;
  }
  char linebuf[kLinePiece + 1];
  vbuf_t line;
  vbuf_initbuf(&line, linebuf, sizeof linebuf);
  vbuf_setmaxlen(&line, kLinePiece);
  int rc = read_statusline(cc, ref, &line, deadline);
  if (rc < 0) {
    resp->status = rc;
  } else if (http_parse_statusline(cc, resp, slice_from_vbuf(&line)) == 0) {
    if (resp->protocol == 10) resp->forceclose = 1;
    rc = rfc822_readheaders_bounded(resp->headers, ref, deadline, HTTP_MAX_HEADERBYTES,
                                    HTTP_MAX_HEADERFIELDS);
    resp->jar = jar;
    long length = -1;
    if (rc == 0) interpret_headers(cc, resp, &length);
    if (rc < 0) {
      resp->status = rc;
    } else if (length < -1) {
      resp->status = static_cast<int>(length);
    } else {
      if (resp->status == HTTP_STATUS_200_OK) connector_readok(cc);
      read_body(cc, ref, resp, length, deadline);
    }
  }
  if (resp->status < 0) resp->forceclose = 1;
  resp->data_slice = slice_from_vbuf(&resp->data);
  vbuf_freeptr(&line);
  fd_fb_release(ref);
}

void http_read_reqresponse_cc(connectorchild_t *cc, KIVSocket *conn, http_response_t *resp,
                              deadline_t *deadline, cookiejar_t *jar) {
  http_read_reqresponse(cc, conn, resp, deadline, jar);
}
