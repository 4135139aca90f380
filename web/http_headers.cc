// The header block of an incoming HTTP request: reading it within the caller's deadline and its
// caps, interpreting each field into the request record, and the checks that end a request
// before its body (a version other than HTTP/1.0 and 1.1, a malformed field line, unknown method,
// bad target, HTTP/1.1 without Host, bad body framing).
//
// Framing rules that keep one request from spilling into the next on a kept-alive connection (a
// request that breaks one is answered and its connection closed): every field line is a token
// name, a colon and a value, with no NUL byte anywhere (the line reader would end a line there);
// Content-Length is digits only, at most HTTP_MAX_BODY, and the same in every field that gives
// it; a chunked body is decoded, named once and without a Content-Length beside it (400
// otherwise); any other transfer coding is answered 501.
//
// X-Forwarded-For and X-Forwarded-SourcePort are taken only from peers inside the connector's
// LOCALIPS ranges (a proxy of the operator's own); from anyone else they are ignored.
#include <errno.h>
#include <string.h>
#include <strings.h>

#include "base/text/gsmchar.h"
#include "base/io.h"
#include "base/log.h"
#include "base/matcher.h"
#include "base/pbuf.h"
#include "base/url.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "policy/ipaccess.h"
#include "web/cookie.h"
#include "web/http.h"
#include "web/postdata.h"
#include "web/rfc822.h"

namespace {

const char kFn[] = "http_check_headers";

// What a header block asked for that the checks after the loop answer.
struct framing_s {
  int badlength;          // a Content-Length that is not digits or exceeds the body cap
  int lengthconflict;     // two Content-Length fields with different values
  const vbuf_t *length;   // the value of the first Content-Length field
  int chunked;            // Transfer-Encoding fields naming chunked
  int badname;            // a field name that is not a token
};

// The bytes of a field name (a token).
bool is_tchar(unsigned char ch) {
  if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) return true;
  return ch != 0 && strchr("!#$%&'*+-.^_`|~", ch) != nullptr;
}

bool is_token(const vbuf_t *name) {
  if (vbuf_length(name) == 0) return false;
  for (uint32_t i = 0; i < vbuf_length(name); ++i)
    if (!is_tchar(static_cast<unsigned char>(name->ptr[i]))) return false;
  return true;
}

bool is_blank(unsigned char ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

bool value_is(const rfc822_headerfield_t *f, const char *text) {
  return vbuf_strcmp(&f->value, text) == 0;
}

const char *cc_label(const http_request_t *req) {
  return req->cc != nullptr && req->cc->nameno != nullptr ? req->cc->nameno : "";
}

// The parameter matcher of this thread, compiled on first use.
struct param_matcher_s {
  regexp_matcher_t m{};
  bool ready = false;
  ~param_matcher_s() {
    if (ready) matcher_destroy(&m);
  }
  regexp_matcher_t *get() {
    if (!ready) ready = matcher_init(&m, REGEXP_MATCHER_KEY_EQ_VALUE_SEMI_REST) == 0;
    return ready ? &m : nullptr;
  }
};
thread_local param_matcher_s t_params;

void set_charset(http_request_t *req, const vbuf_t *name) {
  int code = charcode_parse(vbuf_notnull(name));
  // A number is taken only when it names a charcode the recoders know.
  if (code < 0 || strcmp(charset_name(code), "Unknown") == 0) {
    cc_log(req->cc, XLOG_WARNING, "%s: %s unknown charset %s in Content-Type, using UTF-8 instead\n",
           kFn, cc_label(req), vbuf_notnull(name));
    code = CHARCODE_UTF8;
  }
  req->charset = code;
}

// The parameters after the media type: key=value pairs split by ";", as long as they match.
void read_parameters(http_request_t *req, slice_t rest) {
  regexp_matcher_t *m = t_params.get();
  if (m == nullptr) return;
  vbuf_t text;
  vbuf_init_slice(&text, rest);
  while (vbuf_length(&text) > 0 && matcher_match2(m, text.ptr, static_cast<int>(text.len)) > 2) {
    const vbuf_t *key = matcher_result_vbuf(m, 1);
    const vbuf_t *value = matcher_result_vbuf(m, 2);
    if (vbuf_length(key) == 0 || vbuf_length(value) == 0) break;
    if (strcasecmp(vbuf_notnull(key), "charset") == 0) set_charset(req, value);
    const vbuf_t *more = matcher_result_vbuf(m, 4);
    vbuf_t next;
    vbuf_init_slice(&next, slice_from_vbuf(more));
    vbuf_set_slice(&text, slice_from_vbuf(&next));
    vbuf_freeptr(&next);
  }
  vbuf_freeptr(&text);
}

struct media_type_s {
  const char *name;
  uint32_t len;
  http_contenttype_t kind;
  int charset;  // the default charcode of the kind, -1 none
};

const media_type_s kMediaTypes[] = {
    {"application/json", 16, HTTP_CONTENTTYPE_JSON, CHARCODE_UTF8},
    {"application/x-www-form-urlencoded", 33, HTTP_CONTENTTYPE_FORMURLENCODED, CHARCODE_UTF8},
    {"application/vnd.wap.mms-message", 31, HTTP_CONTENTTYPE_MM1_MESSAGE, -1},
};

// The split of "([^;\s]+)\s*(;\s*(.+)?)?": the media type, then after ";" and blanks the rest
// (up to a line feed, which "." does not cross).
void parse_contenttype(http_request_t *req, slice_t value) {
  uint32_t i = 0;
  while (i < value.len && value.ptr[i] != ';' && !is_blank(static_cast<unsigned char>(value.ptr[i])))
    ++i;
  if (i == 0) return;
  slice_t media{i, value.ptr};
  while (i < value.len && is_blank(static_cast<unsigned char>(value.ptr[i]))) ++i;
  slice_t rest{0, value.ptr + i};
  if (i < value.len && value.ptr[i] == ';') {
    ++i;
    while (i < value.len && is_blank(static_cast<unsigned char>(value.ptr[i]))) ++i;
    uint32_t end = i;
    while (end < value.len && value.ptr[end] != '\n') ++end;
    rest = slice_t{end - i, value.ptr + i};
  }
  for (const media_type_s &type : kMediaTypes) {
    if (type.len != media.len || strncasecmp(type.name, media.ptr, media.len) != 0)
      continue;
    req->request_contenttype = type.kind;
    if (type.charset >= 0) req->charset = type.charset;
    if (rest.len > 0) read_parameters(req, rest);
    return;
  }
  cc_log(req->cc, XLOG_DEBUG, "%s: %s media type %.*s not interpreted\n", kFn, cc_label(req),
         static_cast<int>(media.len), media.ptr);
}

// Content-Length: decimal digits only, at most the body cap.
int parse_length(slice_t value, int *length) {
  if (value.len == 0 || value.len > 9) return -1;
  int n = 0;
  for (uint32_t i = 0; i < value.len; ++i) {
    if (value.ptr[i] < '0' || value.ptr[i] > '9') return -1;
    n = n * 10 + (value.ptr[i] - '0');
  }
  if (n > HTTP_MAX_BODY) return -1;
  *length = n;
  return 0;
}

// 1 when the peer is one of the connector's own proxies (inside a LOCALIPS range).
int trusted_proxy(const http_request_t *req) {
  const connectorchild_t *cc = req->cc;
  if (cc == nullptr || cc->connector == nullptr || cc->connector->localips == nullptr) return 0;
  const pbuf_t *ranges = cc->connector->localips;
  for (int i = 0; i < pbuf_size(ranges); ++i) {
    const auto *range = static_cast<const ipaccess_t *>(pbuf_getat(ranges, i));
    if (range != nullptr && ipaccess_findaccess(range, &cc->remoteaddr)) return 1;
  }
  return 0;
}

void forwarded(http_request_t *req, const rfc822_headerfield_t *f, vbuf_t *to) {
  if (!trusted_proxy(req)) {
    cc_log(req->cc, XLOG_DEBUG, "%s: %s %s from a peer outside LOCALIPS ignored\n", kFn,
           cc_label(req), vbuf_notnull(&f->key));
    return;
  }
  vbuf_set_slice(to, slice_from_vbuf(&f->value));
}

void on_host(http_request_t *req, const rfc822_headerfield_t *f, framing_s *) {
  vbuf_set_slice(&req->host, slice_from_vbuf(&f->value));
}

// Fields of one name make one list: any coding other than chunked in any of them is one this
// server does not decode.
void on_transferencoding(http_request_t *req, const rfc822_headerfield_t *f, framing_s *framing) {
  if (value_is(f, "chunked")) {
    framing->chunked++;
    if (!req->bodyencoding) req->transferencoding = HTTP_ENCODING_CHUNKED;
  } else {
    req->transferencoding = HTTP_ENCODING_NONE;
    req->bodyencoding = 1;
  }
}

void on_contenttype(http_request_t *req, const rfc822_headerfield_t *f, framing_s *) {
  parse_contenttype(req, slice_from_vbuf(&f->value));
}

void on_contentlength(http_request_t *req, const rfc822_headerfield_t *f, framing_s *framing) {
  if (framing->length == nullptr) {
    framing->length = &f->value;
  } else if (vbuf_cmp(framing->length, slice_from_vbuf(&f->value)) != 0) {
    framing->lengthconflict = 1;
  }
  if (req->nmethod == HTTP_METHOD_GET) {
    // No body is read for a GET: bytes that follow could only be taken for the next request.
    if (vbuf_strcmp(&f->value, "0") != 0) req->forceclose = 1;
    return;
  }
  int length = 0;
  if (parse_length(slice_from_vbuf(&f->value), &length) != 0) {
    framing->badlength = 1;
    return;
  }
  req->contentlength = length;
  req->lengthgiven = 1;
}

void on_connection(http_request_t *req, const rfc822_headerfield_t *f, framing_s *) {
  if (value_is(f, "close")) req->forceclose = 1;
}

void on_authorization(http_request_t *req, const rfc822_headerfield_t *f, framing_s *) {
  http_parse_http_header_authorization(req, slice_from_vbuf(&f->value));
}

void on_cookie(http_request_t *req, const rfc822_headerfield_t *f, framing_s *) {
  if (req->jar == nullptr) req->jar = cookiejar_create();
  const connector_t *c = req->cc != nullptr ? req->cc->connector : nullptr;
  slice_t host = c != nullptr && c->full_url != nullptr ? slice_from_vbuf(&c->full_url->host)
                                                          : slice_t{0, ""};
  cookieparse(req->jar, slice_from_vbuf(&f->value), host, slice_from_vbuf(&req->url));
}

void on_forwardedfor(http_request_t *req, const rfc822_headerfield_t *f, framing_s *) {
  forwarded(req, f, &req->remote_host);
}

void on_forwardedport(http_request_t *req, const rfc822_headerfield_t *f, framing_s *) {
  forwarded(req, f, &req->remote_port);
}

struct field_rule_s {
  const char *name;
  uint32_t len;
  void (*apply)(http_request_t *req, const rfc822_headerfield_t *f, framing_s *framing);
};

#define FIELD_RULE(name, apply) {name, sizeof name - 1, apply}
const field_rule_s kFieldRules[] = {
    FIELD_RULE("Host", on_host),
    FIELD_RULE("Transfer-Encoding", on_transferencoding),
    FIELD_RULE("Content-Type", on_contenttype),
    FIELD_RULE("Content-Length", on_contentlength),
    FIELD_RULE("Connection", on_connection),
    FIELD_RULE("Authorization", on_authorization),
    FIELD_RULE("Cookie", on_cookie),
    FIELD_RULE("X-Forwarded-For", on_forwardedfor),
    FIELD_RULE("X-Forwarded-SourcePort", on_forwardedport),
};
#undef FIELD_RULE

int lower(int ch) { return ch >= 'A' && ch <= 'Z' ? ch + 32 : ch; }

void apply_field(http_request_t *req, const rfc822_headerfield_t *f, framing_s *framing) {
  const uint32_t len = vbuf_length(&f->key);
  const char *key = vbuf_notnull(&f->key);
  if (!is_token(&f->key)) {
    // "Content-Length : 5" is no Content-Length: the request is refused rather than read
    // without the length it meant.
    framing->badname = 1;
    return;
  }
  for (const field_rule_s &rule : kFieldRules) {
    // Length and first letter rule out all but one name before a whole comparison.
    if (rule.len != len || lower(rule.name[0]) != lower(key[0])) continue;
    if (strncasecmp(key, rule.name, len) == 0) {
      rule.apply(req, f, framing);
      return;
    }
  }
  cc_log(req->cc, XLOG_DEBUG, "%s: %s header %s ignored\n", kFn, cc_label(req), key);
}

int transfer_coding_not_implemented(http_request_t *req) {
  req->forceclose = 1;
  req->status = HTTP_STATUS_501_NOTIMPLEMENTED;
  req->response_contenttype = HTTP_CONTENTTYPE_HTML;
  vbuf_init(&req->statustext);
  vbuf_append(&req->statustext,
              "<html><body>Transfer coding not implemented.</body></html>\r\n");
  http_send_response(req);
  return -1;
}

// Bytes counted for the line end of every header line.
constexpr int kLineEnd = 2;

// The byte that ended the line a successful vbuf_readline just read: the last byte it took from
// the connection's buffer, a line feed or a NUL (carriage returns end no line).
char line_stop(const KIVSocket *conn) { return conn->rinx > 0 ? conn->rbuf[conn->rinx - 1] : '\n'; }

// One gathered field line into the list; a line without a name and a colon marks the block
// malformed. False when the list passes the field cap.
bool complete(http_request_t *req, vbuf_t *gathered) {
  if (vbuf_length(gathered) == 0) return true;
  const char *colon = static_cast<const char *>(memchr(gathered->ptr, ':', gathered->len));
  if (colon == nullptr || colon == gathered->ptr) req->badheader = 1;
  rfc822_addline(req->headers, slice_from_vbuf(gathered));
  vbuf_init(gathered);
  return pbuf_size(req->headers) <= HTTP_MAX_HEADERFIELDS;
}

// The header block up to its empty line into req->headers, within the deadline and the caps; a
// line that holds a NUL byte or is no field line leaves req->badheader set (the block is still
// read to its end). Lines that begin with a blank continue the field before them. 0, the
// negative read result, or RFC822_TOO_LARGE; on an error the list is empty.
int read_header_block(http_request_t *req, KIVSocket *conn, deadline_t *deadline) {
  pbuf_clear(req->headers);
  char line_store[512], gathered_store[512];
  vbuf_t line, gathered;
  vbuf_initbuf(&line, line_store, sizeof line_store);
  vbuf_initbuf(&gathered, gathered_store, sizeof gathered_store);
  long left = HTTP_MAX_HEADERBYTES;  // bytes still allowed under the byte cap
  int rc;
  for (;;) {
    // A line longer than what is left is over the cap: the read stops there rather than
    // buffering it (the vbuf's limit cannot be 0, so an exhausted budget allows one character).
    const long room = left - kLineEnd;
    if (room < 0) {
      rc = RFC822_TOO_LARGE;
      break;
    }
    vbuf_setmaxlen(&line, static_cast<uint32_t>(room > 0 ? room : 1));
    errno = 0;
    rc = vbuf_readline(&line, conn, deadline);
    if ((rc == -1 && errno == EMSGSIZE) || rc > room) {
      rc = RFC822_TOO_LARGE;
      break;
    }
    if (rc < 0) break;
    left -= rc + kLineEnd;
    if (line_stop(conn) == '\0') {
      req->badheader = 1;
    } else if (rc == 0) {
      break;  // the empty line that ends the block
    }
    if (rc == 0) continue;
    if (line.ptr[0] == ' ' || line.ptr[0] == '\t') {
      vbuf_appendbuf(&gathered, &line);
      continue;
    }
    if (!complete(req, &gathered)) {
      rc = RFC822_TOO_LARGE;
      break;
    }
    vbuf_appendbuf(&gathered, &line);
  }
  if (rc >= 0 && !complete(req, &gathered)) rc = RFC822_TOO_LARGE;
  vbuf_freeptr(&line);
  vbuf_freeptr(&gathered);
  if (rc < 0) {
    pbuf_clear(req->headers);
    return rc;
  }
  return 0;
}

}  // namespace

int http_read_headers(http_request_t *req, deadline_t *deadline) {
  if (req == nullptr) return -1;
  KIVSocket *conn = req->cc != nullptr ? fd_fb_get(req->cc->FD) : nullptr;
  if (conn == nullptr) {
    pbuf_clear(req->headers);
    return -2;
  }
  int rc = read_header_block(req, conn, deadline);
  fd_fb_release(conn);
  if (rc == RFC822_TOO_LARGE) {
    cc_log(req->cc, XLOG_INFO, "%s: %s header block over %d bytes or %d fields\n",
           "http_read_headers", cc_label(req), HTTP_MAX_HEADERBYTES, HTTP_MAX_HEADERFIELDS);
    http_err_badrequest(req, "Header block too large.");
  }
  return rc;
}

int http_check_headers(http_request_t *req) {
  if (req == nullptr) return -1;
  framing_s framing{};
  for (int i = 0; i < pbuf_size(req->headers); ++i) {
    const auto *f = static_cast<const rfc822_headerfield_t *>(pbuf_getat(req->headers, i));
    if (f != nullptr) apply_field(req, f, &framing);
  }
  if (req->protocol != 10 && req->protocol != 11) {
    http_err_badrequest(req, "Unsupported HTTP version.");
    return -1;
  }
  if (req->badheader || framing.badname) {
    http_err_badrequest(req, "Invalid header field.");
    return -1;
  }
  if (req->nmethod == HTTP_METHOD_UNKNOWN) {
    http_err_notimplemented(req);
    return -1;
  }
  if (vbuf_length(&req->url) == 0 || req->url.ptr[0] != '/') {
    http_err_badrequest(req, "Invalid URI.");
    return -1;
  }
  if (req->protocol == 11 && vbuf_length(&req->host) == 0) {
    http_err_badrequest(req, "HTTP/1.1 without hostname.");
    return -1;
  }
  if (framing.lengthconflict) {
    http_err_badrequest(req, "Conflicting Content-Length.");
    return -1;
  }
  if (req->bodyencoding) return transfer_coding_not_implemented(req);
  if (req->transferencoding == HTTP_ENCODING_CHUNKED) {
    if (framing.chunked > 1) {
      http_err_badrequest(req, "Chunked more than once.");
      return -1;
    }
    if (req->lengthgiven || framing.length != nullptr) {
      // Both framings named: the request may be read one way here and another way by a proxy
      // in front, so it is refused.
      req->contentlength = 0;
      req->lengthgiven = 0;
      http_err_badrequest(req, "Content-Length beside chunked.");
      return -1;
    }
    return 0;
  }
  if (framing.badlength) {
    http_err_badrequest(req, "Invalid Content-Length.");
    return -1;
  }
  return 0;
}
