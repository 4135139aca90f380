// The first line of an incoming HTTP request: reading it within the connection's idle wait and
// splitting it into method, request target and protocol.
//
// The idle wait (the connector's IDLETIMEOUT) runs from the accept or from the last reply written
// on the connection (http_request_t.idlesince_ms; in a fresh record, the instance's last
// operation), not from each read: a client that keeps sending empty lines or trickles a line
// never extends it. The first request line of a connection has a deadline of its own
// (http_request_t.firstrequest_by_ms, from FIRSTREQUESTTIMEOUT), which ends the wait when it comes
// first and is cleared once a request line was read. The reader looks once a second, so that the
// serving loop sees its instance's state that often.
//
// The split is that of the pattern "([^\s]+)\s+([^\s]+)\s+([^\s]+)" (anchored at the start), done
// by a scanner on the hot path: three runs of non-blank bytes separated by runs of blanks, where a
// blank is what the pattern's \s matches (space, tab, LF, VT, FF, CR); anything after the third
// word is ignored. The third word is the version: HTTP/1.0 and HTTP/1.x are served, any other
// is refused by the header checks.
#include <errno.h>
#include <string.h>
#include <strings.h>

#include "base/io.h"
#include "base/log.h"
#include "base/url.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "web/http.h"

namespace {

constexpr int kStepMs = 1000;

bool is_blank(unsigned char ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

int64_t now_ms(void) {
  struct timeval tv;
  get_timing_tv(&tv);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

void deadline_at_ms(int64_t at, deadline_t *deadline) {
  int64_t left = at - now_ms();
  if (left < 0) left = 0;
  deadline_init_usecs(static_cast<int>(left / 1000), static_cast<int>(left % 1000) * 1000,
                      deadline);
}

// The next word of the line from *at: a run of non-blank bytes, after at least one blank unless
// it is the first word. Empty when there is none.
slice_t next_word(slice_t line, uint32_t *at, bool first) {
  uint32_t i = *at;
  if (!first) {
    uint32_t blanks = i;
    while (i < line.len && is_blank(static_cast<unsigned char>(line.ptr[i]))) ++i;
    if (i == blanks) return slice_t{0, line.ptr};
  }
  uint32_t start = i;
  while (i < line.len && !is_blank(static_cast<unsigned char>(line.ptr[i]))) ++i;
  *at = i;
  return slice_t{i - start, line.ptr + start};
}

// The protocol of the version word: 10 for HTTP/1.0, 11 for HTTP/1.1 and for a later minor
// version (answered as 1.1), "HTTP" in any case; 0 for anything else (HTTP/2.0, HTTP/0.9, a word
// that is no version), which the header checks refuse.
int protocol_of(slice_t version) {
  if (version.len != 8 || strncasecmp(version.ptr, "HTTP/1.", 7) != 0) return 0;
  const char minor = version.ptr[7];
  if (minor == '0') return 10;
  return minor >= '1' && minor <= '9' ? 11 : 0;
}

bool slice_is(slice_t s, const char *text, size_t len) {
  return s.len == len && memcmp(s.ptr, text, len) == 0;
}

// The request target: a word beginning with "/" as it is; otherwise the path the URL parser finds
// in it (an absolute URI loses scheme and host, a bare host gives "/") followed by the query, or
// the word itself when the parser refuses it (the URI check answers that one). The parser sees
// only the part before the query, which it would log whole, parameters (passwords) and all.
void append_target(http_request_t *req, slice_t word) {
  if (word.ptr[0] == '/') {
    vbuf_append_slice(&req->url, word);
    return;
  }
  const char *query = static_cast<const char *>(memchr(word.ptr, '?', word.len));
  const slice_t address{query != nullptr ? static_cast<uint32_t>(query - word.ptr) : word.len,
                        word.ptr};
  url_t url;
  if (url_init(&url, address)) {
    vbuf_appendbuf(&req->url, &url.path);
    if (query != nullptr)
      vbuf_append2(&req->url, query, static_cast<int>(word.ptr + word.len - query));
  } else {
    vbuf_append_slice(&req->url, word);
  }
  url_destroy(&url);
}

const char *cc_label(connectorchild_t *cc) {
  return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

}  // namespace

int http_parse_requestline(connectorchild_t *cc, http_request_t *req, slice_t line) {
  if (req == nullptr || line.ptr == nullptr) return -1;
  uint32_t at = 0;
  slice_t method = next_word(line, &at, true);
  slice_t target = method.len > 0 ? next_word(line, &at, false) : slice_t{};
  slice_t version = target.len > 0 ? next_word(line, &at, false) : slice_t{};
  if (version.len == 0) return -1;
  req->cc = cc;
  req->protocol = protocol_of(version);
  append_target(req, target);
  if (slice_is(method, "GET", 3)) {
    req->nmethod = HTTP_METHOD_GET;
  } else if (slice_is(method, "POST", 4)) {
    req->nmethod = HTTP_METHOD_POST;
  } else if (slice_is(method, "HEAD", 4)) {
    req->nmethod = HTTP_METHOD_HEAD;
  } else {
    req->nmethod = HTTP_METHOD_UNKNOWN;
    vbuf_set_slice(&req->method, method);
  }
  return 0;
}

int http_read_requestline(connectorchild_t *cc, http_request_t *req, int *timedout) {
  static const char fn[] = "http_read_requestline";
  if (timedout != nullptr) *timedout = 0;
  if (cc == nullptr || req == nullptr) return -1;
  KIVSocket *conn = fd_fb_get(cc->FD);
  if (conn == nullptr) return -1;

  const int64_t start = now_ms();
  if (req->idlesince_ms == 0) {
    // A record made for this read: the wait runs from the instance's last operation (the accept,
    // or the last request and reply), which the serving loop keeps.
    const int64_t lastop = static_cast<int64_t>(cc_lastop(cc)) * 1000;
    req->idlesince_ms = lastop > 0 && lastop <= start ? lastop : start;
  }
  const int idle_secs = cc->connector != nullptr ? cc->connector->idletimeout : 0;
  int64_t limit_end =
      idle_secs > 0 ? req->idlesince_ms + static_cast<int64_t>(idle_secs) * 1000 : 0;
  const int64_t first_end = req->firstrequest_by_ms;
  const bool first_limits = first_end > 0 && (limit_end == 0 || first_end < limit_end);
  if (first_limits) limit_end = first_end;
  // Without a limit the wait goes on in one-second steps for as long as the caller asks.
  const int64_t idle_end = limit_end > 0 ? limit_end : start + kStepMs;
  const int64_t step_end = std::min(idle_end, start + kStepMs);

  if (conn->rinx >= conn->n) {
    deadline_t step;
    deadline_at_ms(step_end, &step);
    int rc = iopoll(conn, &step);
    if (rc == -1 && errno == EINTR) {
      fd_fb_release(conn);
      if (limit_end > 0 && now_ms() >= idle_end) {
        if (first_limits)
          cc_log(cc, XLOG_DEBUG, "%s: %s no first request within %d seconds, closing\n", fn,
                 cc_label(cc), cc->connector != nullptr ? cc->connector->firstrequesttimeout : 0);
        else
          cc_log(cc, XLOG_DEBUG, "%s: %s idle for %d seconds\n", fn, cc_label(cc), idle_secs);
        return -1;
      }
      cc_log(cc, XLOG_DEBUG2, "%s: %s no request line yet\n", fn, cc_label(cc));
      if (timedout != nullptr) *timedout = 1;
      return -1;
    }
    if (rc < 0) {
      fd_fb_release(conn);
      cc_log(cc, XLOG_DEBUG, "%s: %s read failed (connection closed)\n", fn, cc_label(cc));
      return -1;
    }
  }

  // Bytes have arrived: the rest of the line may take what is left of the idle wait, and at
  // least one step.
  deadline_t line_deadline;
  deadline_at_ms(std::max(idle_end, now_ms() + kStepMs), &line_deadline);
  char store[HTTP_MAX_REQUESTLINE + 2];
  vbuf_t line;
  vbuf_initbuf(&line, store, sizeof store);
  vbuf_setmaxlen(&line, HTTP_MAX_REQUESTLINE);
  errno = 0;
  int rc = vbuf_readline(&line, conn, &line_deadline);
  fd_fb_release(conn);
  int result = -1;
  if (rc == -1 && errno == EMSGSIZE) {
    cc_log(cc, XLOG_INFO, "%s: %s request line longer than %d bytes\n", fn, cc_label(cc),
           HTTP_MAX_REQUESTLINE);
    req->cc = cc;
    req->protocol = 11;
    http_err_badrequest(req, "Request line too long.");
  } else if (rc == -1 && first_limits && now_ms() >= idle_end) {
    cc_log(cc, XLOG_DEBUG, "%s: %s no first request within %d seconds, closing\n", fn,
           cc_label(cc), cc->connector != nullptr ? cc->connector->firstrequesttimeout : 0);
  } else if (rc < 0) {
    cc_log(cc, XLOG_DEBUG, "%s: %s read failed (%d)\n", fn, cc_label(cc), rc);
  } else if (rc == 0) {
    // An empty line between requests is waited past, like a quiet second.
    cc_log(cc, XLOG_DEBUG, "%s: %s empty request line, taken as a time-out\n", fn, cc_label(cc));
    if (timedout != nullptr) *timedout = 1;
  } else if (http_parse_requestline(cc, req, slice_from_vbuf(&line)) != 0) {
    cc_log(cc, XLOG_DEBUG, "%s: %s not a request line\n", fn, cc_label(cc));
  } else {
    req->firstrequest_by_ms = 0;
    result = 0;
  }
  vbuf_freeptr(&line);
  return result;
}
