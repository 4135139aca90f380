// Incoming HTTP on the connection state machine: the resumable request reader that the machine
// calls whenever the connection is readable, and the accept, close and time-out steps an
// incoming HTTP instance adds to the machine's own.
//
// The reader works on the thread's request record (connectorthread_t.http_request) in three
// states (connectorthread_t.http_read_state): the request line, the header block, the body. It
// never waits: it takes what the connection has buffered and what one non-blocking read gives,
// keeps a partial line in the context's `data_read` and a partial body in the record, and returns
// -1 to be called again when more bytes are there. A whole request goes to the API server
// (http_action); HEAD reaches it too on this road, and as its reply carries the body the API
// server made, nothing more is read on its connection. An HTTP/1.0 request, one that asked for
// the close, and every request of a FORCECLOSE connector end the connection after their reply
// (the machine is told CSM_EVENT_UNBIND); then the record is cleared for the next request. The
// record (with the partial request around it) is this file's whenever the context points at one
// outside the blocking road's loop, which brings a record of its own for each connection and
// takes it away again.
//
// The bounds and the framing are those of the blocking road (web/httpserver_loop.cc): a request
// line of at most HTTP_MAX_REQUESTLINE characters, a header block of HTTP_MAX_HEADERBYTES and
// HTTP_MAX_HEADERFIELDS fields, a body of HTTP_MAX_BODY bytes; CR bytes are dropped, LF ends a
// line and so does NUL (which marks the block malformed); a chunked body is held to the coding's
// grammar. What breaks them is answered 400 (or 501) through the same checks and the connection
// ends (-2).
//
// The time limits: the header block within 30 s of the request line and the body within 5 s of
// the header block, whatever trickles in; the request line within IDLETIMEOUT of the accept or
// the last reply (empty lines and trickled bytes never extend it) and the first one within
// FIRSTREQUESTTIMEOUT of the accept (to the millisecond: the framework's whole-second check of
// it is switched off for these connections). The machine asks its time-out step at least once a
// second and after every read; that step checks these each time, and the framework's own
// (connector_timedout: an abort, a bounce, a forced close, a connection silent for IDLETIMEOUT)
// once a second. As the step may run under the machine's lock it writes nothing: a request past
// its time is closed unanswered.
//
// At the accept a caller whose address holds its connector's per-peer cap is answered 503 and
// closed (web/httpserver_peers.cc); an admitted connection counts as serving until its close
// (web/httpserver_busy.cc), so with every instance serving new callers are answered 503. Both
// are given back before the close, while the peer's address is still known.
//
// Everything here runs on the instance's thread and touches only its own context and record;
// the state of one connection (the record, the per-peer and serving counts, the partial request)
// belongs to that thread. The machine's steps are installed once, by the instance thread's own
// context, before its first pass.
#include <stddef.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <new>

#include "base/io.h"
#include "base/log.h"
#include "base/thread/deadline.h"
#include "base/vbuftype.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/csm.h"
#include "connector/group/group.h"
#include "connector/session/session.h"
#include "web/http.h"
#include "web/httpclient.h"
#include "web/httpserver.h"
#include "web/rfc822.h"

namespace {

constexpr const char *kFn = "httpserver_ct_read_request";
constexpr int kIncoming = 1;
constexpr int kProtocol10 = 10;
constexpr int64_t kHeaderMs = 30 * 1000;
constexpr int64_t kBodyMs = 5 * 1000;
constexpr int kLineEnd = 2;               // bytes counted for each header line's end
constexpr uint32_t kMaxSizeLine = 2047;   // a chunk-size or trailer line
constexpr long kMaxTrailerBytes = 64 * 1024;

// Results of the steps below besides 0 (done), -1 (more bytes needed) and -2 (closed).
constexpr int kTooLong = -3;  // a line past its limit
constexpr int kAnswered = -4; // refused and answered: the connection ends

enum chunk_step_t { kChunkSize, kChunkData, kChunkEnd, kChunkTrailers };

// The thread's request record with what a request read piece by piece needs besides it. The
// record comes first: the context points at it.
struct in_ct_t {
  http_request_t req;
  vbuf_t gathered;          // the header field collected so far (continuation lines joined)
  long header_left = 0;     // bytes the header block may still take
  int64_t headers_by_ms = 0;  // the header block's end (READ_HEADERS)
  int64_t body_by_ms = 0;     // the body's end (READ_BODY)
  chunk_step_t chunk = kChunkSize;
  long chunk_left = 0;      // bytes of the current chunk still to come
  long trailer_bytes = 0;
  bool closing = false;     // the connection is to end: nothing more is read on it
  bool answered = false;    // the last call ended with a reply: the buffer may be used up
  time_t quiet_sec = -1;    // monotonic second in which the framework's check last said no
  bool peer_counted = false;  // counted against the per-peer cap
  bool serving = false;       // counted as serving (the busy answer)
};

static_assert(offsetof(in_ct_t, req) == 0, "the record opens the state");

int64_t now_ms() {
  struct timeval tv;
  get_timing_tv(&tv);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

bool incoming_http(const connectorthread_t *ct) {
  return ct != nullptr && ct->cc != nullptr && ct->cc->connector != nullptr &&
         ct->cc->connector->type == kIncoming;
}

in_ct_t *state_of(connectorthread_t *ct) {
  return ct != nullptr ? reinterpret_cast<in_ct_t *>(ct->http_request) : nullptr;
}

in_ct_t *create_state(connectorthread_t *ct) {
  in_ct_t *in = new (std::nothrow) in_ct_t;
  if (in == nullptr) return nullptr;
  http_request_init(&in->req);
  vbuf_init0(&in->gathered);
  in->req.cc = ct->cc;
  in->req.ct = ct;
  ct->http_request = &in->req;
  return in;
}

const char *label(const connectorchild_t *cc) {
  return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
}

// Ready for the next request line of the same connection (what belongs to the connection, the
// idle wait's start and the first-request deadline, is kept by the clear).
void next_request(connectorthread_t *ct, in_ct_t *in) {
  http_request_clear(&in->req);
  in->req.cc = ct->cc;
  in->req.ct = ct;
  vbuf_init(&in->gathered);
  in->chunk = kChunkSize;
  in->chunk_left = in->trailer_bytes = 0;
  in->headers_by_ms = in->body_by_ms = 0;
  ct->http_read_state = HTTP_READ_STATE_READ_REQUEST;
  vbuf_init(&ct->data_read);
}

// A new connection starts: nothing of the previous one stays (its forwarded address included).
void new_connection(connectorthread_t *ct, in_ct_t *in) {
  next_request(ct, in);
  vbuf_init(&in->req.remote_host);
  vbuf_init(&in->req.remote_port);
  vbuf_init(&in->req.statusline);
  in->closing = in->answered = false;
  in->quiet_sec = -1;
  const int64_t now = now_ms();
  in->req.idlesince_ms = now;
  const connector_t *c = ct->cc->connector;
  in->req.firstrequest_by_ms =
      c->firstrequesttimeout > 0 ? now + static_cast<int64_t>(c->firstrequesttimeout) * 1000 : 0;
}

// ---- reading from the connection's buffer ----

// Append the run [p, end) to line without its CR bytes; false when the line then holds more than
// limit characters.
bool append_run(vbuf_t *line, const char *p, const char *end, uint32_t limit) {
  while (p < end) {
    const char *cr = static_cast<const char *>(memchr(p, '\r', static_cast<size_t>(end - p)));
    const char *stop = cr != nullptr ? cr : end;
    const uint32_t n = static_cast<uint32_t>(stop - p);
    if (vbuf_length(line) + n > limit) return false;
    if (n > 0) vbuf_append2(line, p, static_cast<int>(n));
    p = cr != nullptr ? cr + 1 : end;
  }
  return true;
}

void consume(KIVSocket *fb, int upto) {
  fb->rinx = upto;
  if (fb->rinx >= fb->n) fb->rinx = fb->n = 0;
}

// One line into ct->data_read, resumed where the last call left it: 0 with *stop the byte that
// ended it (LF or NUL), -1 more bytes needed, -2 closed, kTooLong past limit characters.
int read_line(connectorthread_t *ct, KIVSocket *fb, uint32_t limit, char *stop) {
  vbuf_t *line = &ct->data_read;
  for (;;) {
    if (fb->rinx >= fb->n) {
      char first;
      const int got = fb_read_ready(fb, &first, 1);
      if (got == 0 || got == -1) return -1;
      if (got < 0) return -2;
      cc_set_lastop(ct->cc, get_timing_secs(nullptr));
      if (first == '\n' || first == '\0') {
        *stop = first;
        return 0;
      }
      if (!append_run(line, &first, &first + 1, limit)) return kTooLong;
      continue;
    }
    const char *p = fb->rbuf + fb->rinx, *end = fb->rbuf + fb->n;
    const char *q = p;
    while (q < end && *q != '\n' && *q != '\0') ++q;
    if (!append_run(line, p, q, limit)) return kTooLong;
    if (q == end) {
      consume(fb, fb->n);
      continue;
    }
    *stop = *q;
    consume(fb, static_cast<int>(q - fb->rbuf) + 1);
    return 0;
  }
}

// Up to want more bytes onto body, from the buffer first; the count taken, -1 none yet, -2 closed.
int read_some(connectorthread_t *ct, KIVSocket *fb, vbuf_t *body, long want) {
  if (fb->rinx < fb->n) {
    const int take = static_cast<int>(std::min<long>(want, fb->n - fb->rinx));
    vbuf_append2(body, fb->rbuf + fb->rinx, take);
    consume(fb, fb->rinx + take);
    return take;
  }
  vbuf_ensure(body, static_cast<int>(want));
  const int got = fb_read_ready(fb, body->ptr + body->len, static_cast<int>(want));
  if (got == 0 || got == -1) return -1;
  if (got < 0) return -2;
  body->len += static_cast<uint32_t>(got);
  body->ptr[body->len] = 0;
  body->flags |= VBUF_SET;
  cc_set_lastop(ct->cc, get_timing_secs(nullptr));
  return got;
}

// ---- the request line ----

int read_requestline(connectorthread_t *ct, in_ct_t *in, KIVSocket *fb) {
  connectorchild_t *cc = ct->cc;
  http_request_t *req = &in->req;
  for (;;) {
    char stop = 0;
    const int rc = read_line(ct, fb, HTTP_MAX_REQUESTLINE, &stop);
    if (rc == kTooLong) {
      cc_log(cc, XLOG_INFO, "%s: %s request line longer than %d bytes\n", kFn, label(cc),
             HTTP_MAX_REQUESTLINE);
      req->protocol = 11;
      http_err_badrequest(req, "Request line too long.");
      return kAnswered;
    }
    if (rc < 0) return rc;
    // An empty line between requests is passed over; it does not restart the idle wait.
    if (vbuf_length(&ct->data_read) == 0) continue;
    const int parsed = http_parse_requestline(cc, req, slice_from_vbuf(&ct->data_read));
    vbuf_init(&ct->data_read);
    if (parsed != 0) {
      cc_log(cc, XLOG_DEBUG, "%s: %s not a request line\n", kFn, label(cc));
      return -2;
    }
    req->firstrequest_by_ms = 0;
    cc_clearflags(cc, CC_FLAG_AWAITING_REQUEST);
    req->request_contenttype = HTTP_CONTENTTYPE_TEXT;
    req->response_contenttype = HTTP_CONTENTTYPE_TEXT;
    pbuf_clear(req->headers);
    in->header_left = HTTP_MAX_HEADERBYTES;
    in->headers_by_ms = now_ms() + kHeaderMs;
    ct->http_read_state = HTTP_READ_STATE_READ_HEADERS;
    return 0;
  }
}

// ---- the header block ----

// The gathered field into the list; a line without a name and a colon marks the block malformed.
// False when the list passes the field cap.
bool complete_field(in_ct_t *in) {
  vbuf_t *gathered = &in->gathered;
  if (vbuf_length(gathered) == 0) return true;
  const char *colon = static_cast<const char *>(memchr(gathered->ptr, ':', gathered->len));
  if (colon == nullptr || colon == gathered->ptr) in->req.badheader = 1;
  rfc822_addline(in->req.headers, slice_from_vbuf(gathered));
  vbuf_init(gathered);
  return pbuf_size(in->req.headers) <= HTTP_MAX_HEADERFIELDS;
}

int block_too_large(connectorthread_t *ct, in_ct_t *in) {
  pbuf_clear(in->req.headers);
  vbuf_init(&in->gathered);
  cc_log(ct->cc, XLOG_INFO, "%s: %s header block over %d bytes or %d fields\n", kFn,
         label(ct->cc), HTTP_MAX_HEADERBYTES, HTTP_MAX_HEADERFIELDS);
  http_err_badrequest(&in->req, "Header block too large.");
  return kAnswered;
}

// 0 at the empty line that ends the block, the header lines gathered into the list.
int read_header_lines(connectorthread_t *ct, in_ct_t *in, KIVSocket *fb) {
  vbuf_t *line = &ct->data_read;
  for (;;) {
    // A line longer than what is left of the block is over the cap.
    const long room = in->header_left - kLineEnd;
    if (room < 0) return block_too_large(ct, in);
    char stop = 0;
    const int rc = read_line(ct, fb, static_cast<uint32_t>(room > 0 ? room : 1), &stop);
    if (rc == kTooLong || (rc == 0 && static_cast<long>(vbuf_length(line)) > room))
      return block_too_large(ct, in);
    if (rc < 0) return rc;
    const uint32_t len = vbuf_length(line);
    in->header_left -= static_cast<long>(len) + kLineEnd;
    if (stop == '\0') {
      in->req.badheader = 1;
    } else if (len == 0) {
      return complete_field(in) ? 0 : block_too_large(ct, in);
    }
    if (len == 0) continue;
    if (line->ptr[0] != ' ' && line->ptr[0] != '\t' && !complete_field(in)) {
      vbuf_init(line);
      return block_too_large(ct, in);
    }
    vbuf_appendbuf(&in->gathered, line);
    vbuf_init(line);
  }
}

// A client that asked to be told before it sends its body (Expect: 100-continue) is told now.
void send_continue(const http_request_t *req, KIVSocket *fb) {
  if (req->protocol != 11) return;
  const rfc822_headerfield_t *expect = rfc822_findheaderornull(req->headers, "Expect");
  if (expect == nullptr || strcasecmp(vbuf_notnull(&expect->value), "100-continue") != 0) return;
  static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
  xbwrite(fb, kContinue, sizeof kContinue - 1);
}

int read_headers(connectorthread_t *ct, in_ct_t *in, KIVSocket *fb) {
  http_request_t *req = &in->req;
  const int rc = read_header_lines(ct, in, fb);
  if (rc != 0) return rc;
  if (http_check_headers(req) != 0) return kAnswered;
  // The reply to a HEAD request carries the body the API server made for it: nothing is read
  // after it on this connection.
  if (req->nmethod == HTTP_METHOD_HEAD) req->forceclose = 1;
  vbuf_init(&req->data);
  const bool chunked = req->transferencoding == HTTP_ENCODING_CHUNKED;
  if (!chunked && req->contentlength <= 0) {
    req->contentlength = 0;
    return 0;  // no body: ready
  }
  send_continue(req, fb);
  if (!chunked) vbuf_ensurelen(&req->data, req->contentlength);
  in->chunk = kChunkSize;
  in->body_by_ms = now_ms() + kBodyMs;
  ct->http_read_state = HTTP_READ_STATE_READ_BODY;
  return 1;  // a body follows
}

// ---- the body ----

int body_refused(connectorthread_t *ct, in_ct_t *in, const char *why, const char *answer) {
  cc_log(ct->cc, XLOG_INFO, "%s: %s %s\n", "http_readbody", label(ct->cc), why);
  vbuf_init(&ct->data_read);
  http_err_badrequest(&in->req, answer);
  return kAnswered;
}

// 0 once the chunked body and its trailers are read.
int read_chunked(connectorthread_t *ct, in_ct_t *in, KIVSocket *fb) {
  http_request_t *req = &in->req;
  vbuf_t *line = &ct->data_read;
  for (;;) {
    if (in->chunk == kChunkData) {
      while (in->chunk_left > 0) {
        const int got = read_some(ct, fb, &req->data, in->chunk_left);
        if (got < 0) return got;
        in->chunk_left -= got;
      }
      in->chunk = kChunkEnd;
      continue;
    }
    char stop = 0;
    int rc = read_line(ct, fb, kMaxSizeLine, &stop);
    if (rc == kTooLong)
      return body_refused(ct, in, "malformed chunked body", "Invalid chunked body.");
    if (rc < 0) return rc;
    const uint32_t len = vbuf_length(line);
    if (in->chunk == kChunkEnd) {
      // The chunk's own line end; anything before it means the size did not match the data.
      vbuf_init(line);
      if (len > 0) return body_refused(ct, in, "malformed chunked body", "Invalid chunked body.");
      in->chunk = kChunkSize;
      continue;
    }
    if (in->chunk == kChunkTrailers) {
      vbuf_init(line);
      if (len == 0) break;
      in->trailer_bytes += static_cast<long>(len) + kLineEnd;
      if (in->trailer_bytes > kMaxTrailerBytes)
        return body_refused(ct, in, "chunked body over its trailer cap", "Body too large.");
      continue;
    }
    const long size = len > 0 ? http_chunk_size(line, 1) : -1;
    vbuf_init(line);
    if (size < 0) return body_refused(ct, in, "malformed chunked body", "Invalid chunked body.");
    if (size == 0) {
      in->chunk = kChunkTrailers;
      continue;
    }
    if (static_cast<long>(vbuf_length(&req->data)) + size > HTTP_MAX_BODY) {
      cc_log(ct->cc, XLOG_INFO, "%s: %s chunked body over %d bytes\n", "http_readbody",
             label(ct->cc), HTTP_MAX_BODY);
      req->contentlength = static_cast<int>(vbuf_length(&req->data));
      http_err_badrequest(req, "Body too large.");
      return kAnswered;
    }
    in->chunk_left = size;
    in->chunk = kChunkData;
  }
  req->contentlength = static_cast<int>(vbuf_length(&req->data));
  return 0;
}

int read_body(connectorthread_t *ct, in_ct_t *in, KIVSocket *fb) {
  http_request_t *req = &in->req;
  if (req->transferencoding == HTTP_ENCODING_CHUNKED) return read_chunked(ct, in, fb);
  for (;;) {
    const int missing = req->contentlength - static_cast<int>(vbuf_length(&req->data));
    if (missing <= 0) break;
    const int got = read_some(ct, fb, &req->data, missing);
    if (got < 0) return got;
  }
  return 0;
}

// ---- one whole request ----

bool closes_after(const connectorthread_t *ct, const http_request_t *req) {
  return req->protocol == kProtocol10 || req->forceclose ||
         (connector_peekflags(ct->cc->connector, CONNECTOR_FLAGS_WORD0) &
          CONNECTOR_FLAG_FORCECLOSE) != 0;
}

void answer(connectorthread_t *ct, in_ct_t *in) {
  connectorchild_t *cc = ct->cc;
  cc_set_lastop(cc, get_timing_secs(nullptr));
  http_action(&in->req);
  cc_set_lastop(cc, get_timing_secs(nullptr));
  if (closes_after(ct, &in->req)) {
    cc_log(cc, XLOG_DEBUG, "%s: %s the connection closes after this reply\n", kFn, label(cc));
    in->closing = true;
    cc_wakeup(cc, CSM_EVENT_UNBIND);
  }
  next_request(ct, in);
  in->answered = true;
}

// ---- the machine's steps for an incoming HTTP instance ----

int accept_step(csm_t *csm, connectorthread_t *ct) {
  const int rc = ct_csm_accept(csm, ct);
  in_ct_t *in = state_of(ct);
  if (rc != 1 || in == nullptr) return rc;
  connectorchild_t *cc = ct->cc;
  new_connection(ct, in);
  // The first-request deadline is the time-out step's, to the millisecond from the accept (the
  // framework's own check counts whole seconds from the accept's).
  cc_clearflags(cc, CC_FLAG_AWAITING_REQUEST);
  // A peer at its connection cap has been answered 503: closed at once, the instance listens on.
  const int counted = http_peer_enter(cc);
  if (counted < 0) {
    cc_log(cc, XLOG_DEBUG, "%s: %s closed: peer at its connection cap\n", kFn, label(cc));
    connector_disconnect(cc);
    return 0;
  }
  in->peer_counted = counted > 0;
  http_busy_enter(cc);
  in->serving = true;
  return 1;
}

// The counts are given back before the close, while the peer's address is still known.
void leave_counts(connectorchild_t *cc, in_ct_t *in) {
  if (in->serving) http_busy_leave(cc);
  if (in->peer_counted) http_peer_leave(cc);
  in->serving = in->peer_counted = false;
}

void disconnect_step(connectorthread_t *ct) {
  in_ct_t *in = state_of(ct);
  if (in != nullptr) {
    leave_counts(ct->cc, in);
    new_connection(ct, in);
    in->req.idlesince_ms = in->req.firstrequest_by_ms = 0;
  }
  connector_disconnect(ct->cc);
}

int timedout_step(connectorthread_t *ct) {
  in_ct_t *in = state_of(ct);
  if (in == nullptr) return connector_timedout(ct);
  // The machine asks after every read as well as on every pass; the framework's check (whole
  // seconds, under the instance's and its user's locks) is made once a second.
  const time_t sec = ct->now.monotonic.tv_sec;
  if (sec != in->quiet_sec) {
    if (connector_timedout(ct)) return 1;
    in->quiet_sec = sec;
  }
  if (in->closing) return 0;
  connectorchild_t *cc = ct->cc;
  http_request_t *req = &in->req;
  const int64_t now = now_ms();
  switch (ct->http_read_state) {
    case HTTP_READ_STATE_READ_REQUEST: {
      if (req->firstrequest_by_ms > 0 && now >= req->firstrequest_by_ms) {
        cc_log(cc, XLOG_DEBUG, "%s: %s no first request within %d seconds, closing\n", kFn,
               label(cc), cc->connector->firstrequesttimeout);
        return 1;
      }
      const int idle = cc->connector->idletimeout;
      if (idle > 0 && req->idlesince_ms > 0 &&
          now >= req->idlesince_ms + static_cast<int64_t>(idle) * 1000) {
        cc_log(cc, XLOG_DEBUG, "%s: %s idle for %d seconds\n", kFn, label(cc), idle);
        return 1;
      }
      return 0;
    }
    case HTTP_READ_STATE_READ_HEADERS:
      // The step may run under the machine's lock: the connection ends without an answer.
      if (now < in->headers_by_ms) return 0;
      cc_log(cc, XLOG_DEBUG, "%s: %s header block not read in time\n", kFn, label(cc));
      in->closing = true;
      return 1;
    case HTTP_READ_STATE_READ_BODY:
      if (now < in->body_by_ms) return 0;
      cc_log(cc, XLOG_INFO, "%s: %s body incomplete: %u bytes\n", "http_readbody", label(cc),
             vbuf_length(&req->data));
      in->closing = true;
      return 1;
  }
  return 0;
}

// The steps go to the machine of the instance thread's own context, the one made without a role
// (the machine gives it both at its first pass; route workers' contexts are writers).
void install_steps(connectorthread_t *ct) {
  csm_t *csm = ct->cc->csm;
  if (csm == nullptr || ct->flags != 0) return;
  if (csm->hooks.accept == nullptr) csm->hooks.accept = accept_step;
  if (csm->hooks.disconnect == nullptr) csm->hooks.disconnect = disconnect_step;
  if (csm->hooks.timedout == nullptr) csm->hooks.timedout = timedout_step;
}

}  // namespace

void httpserver_ct_init_request(connectorthread_t *ct) {
  if (!incoming_http(ct)) return;
  ct->http_read_state = HTTP_READ_STATE_READ_REQUEST;
  // Only the machine's instance thread reads requests piece by piece; the blocking road brings
  // a record of its own to each connection.
  if (ct->cc->csm == nullptr || ct->flags != 0 || ct->http_request != nullptr) return;
  if (create_state(ct) == nullptr) return;
  install_steps(ct);
}

void httpserver_ct_reset_request(connectorthread_t *ct) {
  if (ct == nullptr) return;
  ct->http_read_state = HTTP_READ_STATE_READ_REQUEST;
  in_ct_t *in = ct->cc != nullptr && ct->cc->csm != nullptr ? state_of(ct) : nullptr;
  if (in != nullptr) next_request(ct, in);
}

void httpserver_ct_cleanup_request(connectorthread_t *ct) {
  // Set outside the blocking road's loop, the record is always this reader's.
  in_ct_t *in = ct != nullptr && ct->cc != nullptr ? state_of(ct) : nullptr;
  if (in == nullptr) return;
  leave_counts(ct->cc, in);
  http_request_destroy(&in->req);
  vbuf_freeptr(&in->gathered);
  ct->http_request = nullptr;
  delete in;
}

int httpserver_ct_read_request(connectorthread_t *ct) {
  if (ct == nullptr || ct->cc == nullptr) return -2;
  connectorchild_t *cc = ct->cc;
  in_ct_t *in = state_of(ct);
  if (in == nullptr) {
    in = create_state(ct);
    if (in == nullptr) return -2;
    new_connection(ct, in);
  }
  // After a reply that ends the connection nothing more is read: the machine closes it.
  if (in->closing) return -1;
  // Called again at once after a reply, with nothing left in the handle's buffer: the event loop
  // watches the descriptor (level-triggered) and calls when the next request is there, so no read
  // is spent on finding it empty. A TLS session may hold bytes of its own: it is read.
  const bool again = in->answered;
  in->answered = false;
  KIVSocket *handle = reinterpret_cast<KIVSocket *>(cc->FD);
  if (again && handle != nullptr && handle->rinx >= handle->n &&
      __atomic_load_n(&handle->ssl, __ATOMIC_ACQUIRE) == 0)
    return -1;
  KIVSocket *fb = fd_fb_get(cc->FD);
  if (fb == nullptr) {
    cc_log(cc, XLOG_DEBUG, "%s: %s cannot read more, socket is closed\n", kFn, label(cc));
    return -2;
  }
  // A step reads what is ready: 0 when its part is read, else what stopped it. The request is
  // complete with its header block when no body follows, else with its body.
  int rc = 0;
  bool complete = false;
  while (rc == 0 && !complete) {
    switch (ct->http_read_state) {
      case HTTP_READ_STATE_READ_REQUEST:
        rc = read_requestline(ct, in, fb);
        break;
      case HTTP_READ_STATE_READ_HEADERS:
        rc = read_headers(ct, in, fb);
        complete = rc == 0;
        if (rc == 1) rc = 0;  // a body follows
        break;
      case HTTP_READ_STATE_READ_BODY:
        rc = read_body(ct, in, fb);
        complete = rc == 0;
        break;
    }
  }
  if (complete) {
    answer(ct, in);
    fd_fb_release(fb);
    return 0;
  }
  fd_fb_release(fb);
  if (rc == kAnswered || rc == kTooLong) {
    in->closing = true;
    return -2;
  }
  if (rc == -2)
    cc_log(cc, XLOG_DEBUG, "%s: %s connection closed in state %d\n", kFn, label(cc),
           static_cast<int>(ct->http_read_state));
  return rc;
}
