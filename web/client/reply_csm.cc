// The resumable reply reader of the state machine road: whatever bytes the connection has ready
// advance the reply (status line, header block, body by its framing), and the reader returns to
// the event loop when it needs more; the thread context's reset, init and cleanup of the reply.
//
// States (`http_read_response_state`): the status line; the header block (reply_csm_header.cc);
// a body of Content-Length bytes; a body without length, which ends at the connection's close
// (the reply is marked for closing, and a close before the whole length or chunk counts as a
// failed reply); the chunk-size line (empty lines skipped), the chunk, the line after it (after
// the zero-size chunk: trailers, dropped, up to the empty line). Interim 1xx replies are dropped
// and the real reply read after them. Caps: status and chunk-size lines HTTP_MAX_REQUESTLINE,
// the header bytes of the whole exchange HTTP_MAX_HEADERBYTES, HTTP_MAX_HEADERFIELDS fields per
// reply, HTTP_MAX_BODY body bytes; and the reply's deadline (IDLETIMEOUT from the request, a
// total). Past any of them the reply fails: it counts as 500 and the connection closes.
//
// Without a request in flight, bytes from the peer (or its close) end the connection: a server
// that speaks first is out of step, and a closed keep-alive connection must not keep the event
// loop waking.
#include <new>

#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "connector/core/options.h"
#include "connector/session/session.h"
#include "web/client/out_ct.h"
#include "web/client/reply_csm.h"
#include "web/http.h"

namespace {

constexpr const char *kFunc = "httpserver_ct_read_response";
// A body without length is taken in pieces of this many bytes.
constexpr int kPiece = 4096;

int fail(connectorthread_t *ct, const char *why) {
  cc_log(ct->cc, XLOG_WARNING, "%s: %s %s, the reply fails\n", kFunc, ct->cc->nameno, why);
  return -2;
}

int configured_close(const connectorthread_t *ct) {
  const connector_t *c = ct->cc != nullptr ? ct->cc->connector : nullptr;
  if (c == nullptr) return 0;
  return (connector_peekflags(c, CONNECTOR_FLAGS_WORD0) & CONNECTOR_FLAG_FORCECLOSE) != 0;
}

// The reader at the start of a reply.
void start_reply(connectorthread_t *ct) {
  ct->http_read_response_state = HTTP_READ_RESPONSE_STATE_READ_STATUS;
  ct->chunk_len = 0;
  vbuf_init(&ct->data_read2);
  if (ct->http_response != nullptr) ct->http_response->forceclose = configured_close(ct);
}

// A line read so far that is already past the line cap.
bool line_too_long(const connectorthread_t *ct) {
  return vbuf_length(&ct->data_read) > HTTP_MAX_REQUESTLINE;
}

// Count a line of the header bytes; false past the cap.
bool count_line(connectorthread_t *ct, uint32_t len) {
  http_reply_counts *counts = http_out_ct_counts(http_out_ct_of(ct, false));
  if (counts == nullptr) return true;
  counts->header_bytes += static_cast<int64_t>(len) + 2;
  return counts->header_bytes <= HTTP_MAX_HEADERBYTES;
}

// Move what data_read holds to the body; false past the body cap.
bool take_body(connectorthread_t *ct, http_response_t *resp) {
  const uint32_t n = vbuf_length(&ct->data_read);
  if (vbuf_length(&resp->data) + n > static_cast<uint32_t>(HTTP_MAX_BODY)) return false;
  if (n > 0) vbuf_append2(&resp->data, ct->data_read.ptr, static_cast<int>(n));
  vbuf_init(&ct->data_read);
  return true;
}

int finish(http_response_t *resp) {
  resp->contentlength = static_cast<int>(vbuf_length(&resp->data));
  resp->data_slice = slice_from_vbuf(&resp->data);
  return 0;
}

// A chunk-size line: hexadecimal digits, then nothing, or blanks and ";" and an extension;
// -1 when it is not one.
long chunk_size(slice_t line) {
  uint32_t i = 0;
  long n = 0;
  for (; i < line.len; i++) {
    const char c = line.ptr[i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                            : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) break;
    n = n * 16 + d;
    if (n > HTTP_MAX_BODY) return HTTP_MAX_BODY + 1L;
  }
  if (i == 0) return -1;
  while (i < line.len && (line.ptr[i] == ' ' || line.ptr[i] == '\t')) i++;
  return i == line.len || line.ptr[i] == ';' ? n : -1;
}

// No request in flight: nothing ready is fine; bytes or the close end the connection.
int idle_read(connectorthread_t *ct) {
  const int rc = ct_read_needed(ct, 1);
  if (rc == -1) return -1;
  if (rc == 0)
    cc_log(ct->cc, XLOG_DEBUG, "%s: %s bytes from the peer without a request, closing\n", kFunc,
           ct->cc->nameno);
  vbuf_init(&ct->data_read);
  return -2;
}

}  // namespace

void httpserver_ct_init_response(connectorthread_t *ct) {
  if (ct == nullptr) return;
  if (ct->http_response == nullptr) {
    ct->http_response = new (std::nothrow) http_response_t;
    if (ct->http_response == nullptr) return;
    http_response_init(ct->http_response);
  }
  start_reply(ct);
}

void httpserver_ct_reset_response(connectorthread_t *ct) {
  if (ct == nullptr) return;
  http_out_ct_t *out = http_out_ct_of(ct, false);
  if (out != nullptr && out->qe != nullptr) {
    // The connection ends with a request in flight: its reply failed (this resets again).
    cc_log(ct->cc, XLOG_DEBUG, "%s: %s connection ended before the reply\n", kFunc,
           ct->cc != nullptr ? ct->cc->nameno : "");
    http_reply_done(ct, false);
    return;
  }
  if (ct->http_response != nullptr) http_response_clear(ct->http_response);
  start_reply(ct);
}

void httpserver_ct_cleanup_response(connectorthread_t *ct) {
  if (ct == nullptr) return;
  http_out_ct_t *out = http_out_ct_of(ct, false);
  if (out != nullptr && out->qe != nullptr && ct->http_response != nullptr)
    http_reply_done(ct, false);
  if (ct->http_response != nullptr) {
    http_response_destroy(ct->http_response);
    delete ct->http_response;
    ct->http_response = nullptr;
  }
}

int httpserver_ct_read_response(connectorthread_t *ct) {
  if (ct == nullptr || ct->cc == nullptr) return -2;
  http_out_ct_t *out = http_out_ct_of(ct, false);
  if (out == nullptr || out->qe == nullptr) return idle_read(ct);
  if (ct->http_response == nullptr) httpserver_ct_init_response(ct);
  if (ct->http_response == nullptr) return -2;
  int rc = httpserver_ct_read_response2(ct);
  if (rc == -1) return -1;
  http_reply_done(ct, rc == 0);
  return rc == 0 ? 0 : -2;
}

int httpserver_ct_read_response2(connectorthread_t *ct) {
  if (ct == nullptr || ct->cc == nullptr || ct->http_response == nullptr) return -2;
  connectorchild_t *cc = ct->cc;
  http_response_t *resp = ct->http_response;
  http_out_ct_t *out = http_out_ct_of(ct, false);
  for (;;) {
    if (http_out_ct_past_deadline(out)) return fail(ct, "no whole reply within IDLETIMEOUT");
    switch (ct->http_read_response_state) {
      case HTTP_READ_RESPONSE_STATE_READ_STATUS: {
        const int rc = ct_read_line(ct);
        if (line_too_long(ct)) return fail(ct, "status line too long");
        if (rc < 0) return rc;
        const slice_t line = slice_from_vbuf(&ct->data_read);
        if (!count_line(ct, line.len)) return fail(ct, "header block too large");
        if (line.len == 0) break;  // empty lines before the status line are skipped
        if (http_parse_statusline(cc, resp, line) != 0) return fail(ct, "no status line");
        if (resp->protocol == 10) resp->forceclose = 1;
        if (resp->status >= 200 && resp->status <= 299) connector_readok(cc);
        vbuf_init(&ct->data_read);
        ct->http_read_response_state = HTTP_READ_RESPONSE_STATE_READ_HEADERS;
        break;
      }
      case HTTP_READ_RESPONSE_STATE_READ_HEADERS: {
        const int rc = httpserver_ct_read_header(ct);
        if (rc < 0) return rc == -2 ? fail(ct, "header block unreadable") : rc;
        if (resp->status >= 100 && resp->status <= 199) {
          // An interim reply: the real one follows, within the same deadline.
          http_response_clear(resp);
          start_reply(ct);
          break;
        }
        http_reply_framing framing;
        if (http_reply_interpret(cc, resp, out != nullptr ? out->jar : nullptr, &framing) != 0)
          return -2;
        if (framing.chunked) {
          ct->http_read_response_state = HTTP_READ_RESPONSE_STATE_READ_CHUNK_SIZE;
        } else if (resp->status == HTTP_STATUS_204_NOCONTENT || resp->status == 304 ||
                   framing.length == 0) {
          return finish(resp);
        } else if (framing.length < 0) {
          resp->forceclose = 1;
          ct->http_read_response_state = HTTP_READ_RESPONSE_STATE_READ_BODY_UNLIMITED;
        } else {
          resp->contentlength = static_cast<int>(framing.length);
          ct->http_read_response_state = HTTP_READ_RESPONSE_STATE_READ_BODY;
        }
        break;
      }
      case HTTP_READ_RESPONSE_STATE_READ_BODY: {
        const int rc = ct_read_needed(ct, resp->contentlength);
        if (rc < 0) return rc == -2 ? fail(ct, "connection closed within the body") : rc;
        if (!take_body(ct, resp)) return fail(ct, "body too large");
        return finish(resp);
      }
      case HTTP_READ_RESPONSE_STATE_READ_BODY_UNLIMITED:
        for (;;) {
          const int rc = ct_read_needed(ct, kPiece);
          if (!take_body(ct, resp)) return fail(ct, "body too large");
          if (rc == -1) return -1;
          if (rc == -2) return finish(resp);  // the close ends a body without length
        }
      case HTTP_READ_RESPONSE_STATE_READ_CHUNK_SIZE: {
        const int rc = ct_read_line(ct);
        if (line_too_long(ct)) return fail(ct, "chunk-size line too long");
        if (rc < 0) return rc == -2 ? fail(ct, "connection closed within the body") : rc;
        const slice_t line = slice_from_vbuf(&ct->data_read);
        if (line.len == 0) break;
        const long size = chunk_size(line);
        if (size < 0) return fail(ct, "chunk-size line unreadable");
        if (vbuf_length(&resp->data) + static_cast<unsigned long>(size) > HTTP_MAX_BODY)
          return fail(ct, "body too large");
        vbuf_init(&ct->data_read);
        ct->chunk_len = static_cast<size_t>(size);
        ct->http_read_response_state = size == 0
                                           ? HTTP_READ_RESPONSE_STATE_READ_NEWLINE_AFTER_CHUNK
                                           : HTTP_READ_RESPONSE_STATE_READ_CHUNK;
        break;
      }
      case HTTP_READ_RESPONSE_STATE_READ_CHUNK: {
        const int rc = ct_read_needed(ct, static_cast<int>(ct->chunk_len));
        if (rc < 0) return rc == -2 ? fail(ct, "connection closed within the body") : rc;
        if (!take_body(ct, resp)) return fail(ct, "body too large");
        ct->http_read_response_state = HTTP_READ_RESPONSE_STATE_READ_NEWLINE_AFTER_CHUNK;
        break;
      }
      case HTTP_READ_RESPONSE_STATE_READ_NEWLINE_AFTER_CHUNK: {
        const int rc = ct_read_line(ct);
        if (line_too_long(ct)) return fail(ct, "line after a chunk too long");
        if (rc < 0) return rc == -2 ? fail(ct, "connection closed within the body") : rc;
        const slice_t line = slice_from_vbuf(&ct->data_read);
        if (ct->chunk_len == 0) {
          // After the last chunk: trailers, dropped, until the empty line.
          if (line.len == 0) return finish(resp);
          if (!count_line(ct, line.len)) return fail(ct, "trailers too large");
          vbuf_init(&ct->data_read);
          break;
        }
        if (line.len != 0) return fail(ct, "chunk longer than its size");
        ct->http_read_response_state = HTTP_READ_RESPONSE_STATE_READ_CHUNK_SIZE;
        break;
      }
      default: return fail(ct, "reader in an unknown state");
    }
  }
}
