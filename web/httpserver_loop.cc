// The serving side of one accepted HTTP (or MMS) connection on the blocking road: the loop over
// the requests of the connection, and one request from its first line to the written reply.
//
// Deadlines: the header block and the body each have a total (30 s and 5 s) that trickled bytes
// never extend. The request line waits for the idle time-out (IDLETIMEOUT), which runs from the
// accept or the last reply written: the request record of the connection keeps that start, and
// the instance's last operation (which the framework's idle check reads) is set at the accept,
// when a request has been read and when its reply has been written, never by an attempt that
// read nothing.
//
// The first request line must be read within FIRSTREQUESTTIMEOUT of the accept (when above 0
// and shorter than the idle wait): a connection that sends nothing is closed then, and frees its
// instance long before IDLETIMEOUT.
//
// A connection whose peer address already holds its connector's per-peer cap is answered 503
// before its first request is read (web/httpserver_peers.cc); a counted one is uncounted when it
// ends. Every connection counts as serving while it is open: with all instances serving, new
// callers are answered 503 by the connector's answerer (web/httpserver_busy.cc).
//
// Everything runs on the instance's thread; the test waits are the only process-wide state here
// (atomics).
#include <atomic>

#include "base/thread/deadline.h"
#include "base/io.h"
#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/options.h"
#include "connector/core/flags.h"
#include "connector/csm.h"
#include "connector/group/group.h"
#include "connector/session/session.h"
#include "web/http.h"
#include "web/httpserver.h"
#include "web/rfc822.h"

namespace {

constexpr const char *kLoop = "http_server";
constexpr int kHeaderSecs = 30;
constexpr int kBodySecs = 5;
constexpr int kProtocol10 = 10;

std::atomic<int> header_secs{kHeaderSecs};
std::atomic<int> body_secs{kBodySecs};

void mark_operation(connectorchild_t *cc) { cc_set_lastop(cc, get_timing_secs(nullptr)); }

// The first-request deadline of a connection accepted now; 0 for none.
int64_t first_request_by_ms(const connector_t *c) {
  if (c->firstrequesttimeout <= 0) return 0;
  struct timeval tv;
  get_timing_tv(&tv);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000 +
         static_cast<int64_t>(c->firstrequesttimeout) * 1000;
}

// Headers, checks and body of a request whose line was read; then the answer. -1 when the
// connection is to be closed because of the request itself (a failed check or body).
int read_rest_and_answer(connectorthread_t *ct, http_request_t *req) {
  connectorchild_t *cc = ct->cc;
  req->ct = ct;
  req->request_contenttype = HTTP_CONTENTTYPE_TEXT;
  req->response_contenttype = HTTP_CONTENTTYPE_TEXT;

  deadline_t headers;
  deadline_init_usecs(header_secs.load(std::memory_order_relaxed), 0, &headers);
  const int hrc = http_read_headers(req, &headers);
  if (hrc == RFC822_TOO_LARGE) return -1;  // answered 400 already
  if (hrc != 0) {
    // The checks run on the empty list (an HTTP/1.1 request is answered 400 for its missing
    // host); the rest of the stream is out of step either way, so the connection ends.
    cc_log(cc, XLOG_DEBUG, "%s: %s header block not read (%d)\n", kLoop, cc->nameno, hrc);
    http_check_headers(req);
    return -1;
  }
  if (http_check_headers(req) != 0) return -1;

  // Only GET and POST are served; the checks have answered every unknown method already.
  if (req->nmethod != HTTP_METHOD_GET && req->nmethod != HTTP_METHOD_POST) {
    return http_err_notimplemented(req) < 0 ? -2 : -1;
  }

  deadline_t body;
  deadline_init_usecs(body_secs.load(std::memory_order_relaxed), 0, &body);
  KIVSocket *conn = fd_fb_get(cc->FD);
  const int brc = http_readbody(req, &body, conn);
  fd_fb_release(conn);
  if (brc != 0) return -1;

  mark_operation(cc);
  http_action(req);
  mark_operation(cc);
  return 0;
}

}  // namespace

void http_server_set_test_timeouts(int headers_secs, int body_secs_) {
  header_secs.store(headers_secs > 0 ? headers_secs : kHeaderSecs, std::memory_order_relaxed);
  body_secs.store(body_secs_ > 0 ? body_secs_ : kBodySecs, std::memory_order_relaxed);
}

namespace {

// One request on the connection's record; *answered tells whether a request line arrived (and
// so was answered).
int serve_one(connectorthread_t *ct, http_request_t *req, bool *answered) {
  connectorchild_t *cc = ct->cc;
  http_request_clear(req);
  int timedout = 0;
  int rc = 0;
  if (http_read_requestline(cc, req, &timedout) != 0) {
    rc = timedout ? 0 : -2;
  } else {
    *answered = true;
    // The framework's own first-request check (connector_timedout) ends here as well.
    cc_clearflags(cc, CC_FLAG_AWAITING_REQUEST);
    rc = read_rest_and_answer(ct, req);
    if (rc == 0 && (req->protocol == kProtocol10 || req->forceclose)) rc = -1;
  }
  if (rc < 0) cc_wakeup(cc, CSM_EVENT_UNBIND);
  return rc;
}

}  // namespace

int http_read_request_and_process(connectorthread_t *ct, deadline_t * /*dl*/) {
  if (ct == nullptr || ct->cc == nullptr) return -2;
  bool answered = false;
  if (ct->http_request != nullptr) return serve_one(ct, ct->http_request, &answered);
  http_request_t req;
  http_request_init(&req);
  const int rc = serve_one(ct, &req, &answered);
  http_request_destroy(&req);
  return rc;
}

void http_server(connectorthread_t *ct) {
  if (ct == nullptr || ct->cc == nullptr || ct->cc->connector == nullptr) return;
  connectorchild_t *cc = ct->cc;
  // A peer at its connection cap gets 503 and no instance (httpserver_peers.cc); an admitted
  // connection holds its instance (httpserver_busy.cc).
  const int counted = http_peer_enter(cc);
  if (counted < 0) {
    cc_log(cc, XLOG_DEBUG, "%s: %s closed: peer at its connection cap\n", kLoop, cc->nameno);
    return;
  }
  http_busy_enter(cc);
  // One record for the connection: what belongs to the connection (the idle wait's start, the
  // first-request deadline, the cookie jar) is kept from one request to the next; the rest is
  // cleared for each request.
  http_request_t req;
  http_request_init(&req);
  req.firstrequest_by_ms = first_request_by_ms(cc->connector);
  ct->http_request = &req;
  // ct_update_for_incoming keeps both the instance's state and its operation counts current.
  const bool once = (connector_getflags(cc->connector, CONNECTOR_FLAGS_WORD0) &
                     CONNECTOR_FLAG_FORCECLOSE) != 0;
  for (;;) {
    int dobreak = 0, docontinue = 0;
    if (ct_update_for_incoming(ct, &dobreak, &docontinue) != 0) {
      if (dobreak) break;
      if (docontinue) continue;
    }
    bool answered = false;
    if (serve_one(ct, &req, &answered) < 0) break;
    if (once && answered) break;
  }
  ct->http_request = nullptr;
  http_request_destroy(&req);
  if (counted > 0) http_peer_leave(cc);
  http_busy_leave(cc);
  cc_log(cc, XLOG_DEBUG, "%s: %s closed\n", kLoop, cc->nameno);
}
