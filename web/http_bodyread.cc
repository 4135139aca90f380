// The HTTP body readers shared by the server (request bodies) and the clients (reply bodies): the
// chunked coding and a body of a known length or up to the connection's end.
//
// Both readers append to the caller's body and never allocate ahead of what arrived beyond a
// small step: a peer announcing a large size must send it before memory is spent on it. Every
// read takes the caller's deadline as it is, so a trickling peer cannot stretch it. The caller
// holds a reference on the connection and is its one reader.
//
// A request's chunked body is held to the coding's grammar (a size line is hexadecimal digits and
// at most an extension after ";"), so that no bytes of it can be taken for a further request; a
// reply's size line is read as its leading number, and an empty one ends the body.
#include <errno.h>
#include <limits.h>

#include <algorithm>

#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "web/http.h"

namespace {

// The longest chunk-size or trailer line, and the piece in which a body up to the close is
// taken.
constexpr int kMaxSizeLine = 2047;
constexpr int kPiece = 2048;
// Trailer lines after the last chunk are read and dropped, up to this many bytes in all.
constexpr int kMaxTrailerBytes = 64 * 1024;
// A reply body read to the connection's end stops here unless the instance sets its own limit.
constexpr long kDefaultReplyCap = 16L * 1024 * 1024;

// Append n arrived bytes, doubling the store up to limit so that a long body is copied a bounded
// number of times (the vbuf's own growth is linear).
void append_arrived(vbuf_t *body, const char *bytes, int n, long limit) {
  long need = static_cast<long>(body->len) + n + 1;
  if (need > static_cast<long>(body->size)) {
    long doubled = std::min<long>(2L * body->size, limit + 1);
    vbuf_ensurelen(body, static_cast<int>(std::max(need, doubled) - 1));
  }
  vbuf_append2(body, bytes, n);
}

// Read exactly want bytes onto body (limit: the most the body may grow to). 0, or the negative
// read result of the read that yielded nothing.
// Bytes already in the connection's buffer are taken from there in place; an empty buffer is
// filled by a read of one byte, which brings the rest that has arrived with it.
int read_exact(KIVSocket *conn, vbuf_t *body, int want, long limit, deadline_t *deadline) {
  while (want > 0) {
    int take = std::min(want, conn->n - conn->rinx);
    if (const char *bytes = take > 0 ? fd_take_unref(conn, take) : nullptr) {
      append_arrived(body, bytes, take, limit);
      want -= take;
      continue;
    }
    char first;
    int rc = fb_read_available(conn, &first, 1, deadline);
    if (rc <= 0) return rc < 0 ? rc : -2;
    append_arrived(body, &first, 1, limit);
    want--;
  }
  return 0;
}

// One line of at most kMaxSizeLine bytes into line; its length, HTTP_BODY_MALFORMED for a longer
// one, or the negative read result.
int read_short_line(KIVSocket *conn, vbuf_t *line, deadline_t *deadline) {
  int rc = vbuf_readline(line, conn, deadline);
  if (rc == -1 && errno == EMSGSIZE) return HTTP_BODY_MALFORMED;
  return rc;
}

// Read and drop the trailer lines up to the empty line that ends the body: 0, or the error.
int skip_trailers(KIVSocket *conn, vbuf_t *line, deadline_t *deadline) {
  int total = 0;
  for (;;) {
    int rc = read_short_line(conn, line, deadline);
    if (rc <= 0) return rc;
    total += rc + 2;
    if (total > kMaxTrailerBytes) return HTTP_BODY_TOO_LARGE;
  }
}

}  // namespace

long http_chunk_size(const vbuf_t *line, int strict) {
  long size = 0;
  uint32_t i = 0;
  for (; i < line->len; i++) {
    int c = static_cast<unsigned char>(line->ptr[i]);
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) break;
    size = size * 16 + digit;
    if (size > INT_MAX) return -1;
  }
  if (i == 0) return -1;
  if (strict) {
    uint32_t rest = i;
    while (rest < line->len && (line->ptr[rest] == ' ' || line->ptr[rest] == '\t')) rest++;
    if (rest < line->len && line->ptr[rest] != ';') return -1;
    if (rest == line->len && rest != i) return -1;  // blanks without an extension
  }
  return size;
}

long http_reply_body_cap(const connectorchild_t *cc) {
  if (cc != nullptr && cc->max_message_size > 0 &&
      cc->max_message_size < static_cast<size_t>(INT_MAX))
    return static_cast<long>(cc->max_message_size);
  return kDefaultReplyCap;
}

namespace {

int read_chunked(connectorchild_t *cc, KIVSocket *conn, vbuf_t *body, int maxbody,
                 deadline_t *deadline, bool strict) {
  if (conn == nullptr || body == nullptr) return -2;
  const long start = body->len;
  const long limit = maxbody > 0 ? maxbody : INT_MAX - start - 1;
  char linebuf[kMaxSizeLine + 1];
  vbuf_t line;
  vbuf_initbuf(&line, linebuf, sizeof linebuf);
  vbuf_setmaxlen(&line, kMaxSizeLine);
  int rc;
  for (;;) {
    rc = read_short_line(conn, &line, deadline);
    if (rc == 0 && strict) rc = HTTP_BODY_MALFORMED;
    if (rc <= 0) break;  // an empty size line ends the body as well
    long size = http_chunk_size(&line, strict);
    if (size < 0) {
      cc_log(cc, XLOG_DEBUG, "%s: bad chunk size line '%.40s'\n", "http_read_chunked",
             vbuf_notnull(&line));
      rc = HTTP_BODY_MALFORMED;
      break;
    }
    if (size == 0) {
      rc = skip_trailers(conn, &line, deadline);
      break;
    }
    if (static_cast<long>(body->len) - start + size > limit) {
      cc_log(cc, XLOG_DEBUG, "%s: chunked body over %ld bytes\n", "http_read_chunked", limit);
      rc = HTTP_BODY_TOO_LARGE;
      break;
    }
    rc = read_exact(conn, body, static_cast<int>(size), start + limit, deadline);
    if (rc < 0) break;
    // The chunk's own line end; anything before it means the size did not match the data.
    rc = read_short_line(conn, &line, deadline);
    if (rc < 0) break;
    if (rc > 0) {
      cc_log(cc, XLOG_DEBUG, "%s: chunk longer than its size %ld\n", "http_read_chunked", size);
      rc = HTTP_BODY_MALFORMED;
      break;
    }
  }
  vbuf_freeptr(&line);
  return rc < 0 ? rc : 0;
}

}  // namespace

int http_read_chunked(connectorchild_t *cc, KIVSocket *conn, vbuf_t *body, int maxbody,
                      deadline_t *deadline) {
  return read_chunked(cc, conn, body, maxbody, deadline, false);
}

int http_read_chunked_request(connectorchild_t *cc, KIVSocket *conn, vbuf_t *body, int maxbody,
                              deadline_t *deadline) {
  return read_chunked(cc, conn, body, maxbody, deadline, true);
}

int http_read_content(connectorchild_t *cc, KIVSocket *conn, vbuf_t *body, int length,
                      deadline_t *deadline) {
  if (conn == nullptr || body == nullptr) return -2;
  if (length >= 0) return read_exact(conn, body, length, static_cast<long>(body->len) + length, deadline);

  // Up to the connection's end (or the deadline), within the reply cap.
  const long start = body->len;
  const long cap = http_reply_body_cap(cc);
  char piece[kPiece];
  for (;;) {
    int rc = fb_read_available(conn, piece, kPiece, deadline);
    if (rc <= 0) return 0;
    if (static_cast<long>(body->len) - start + rc > cap) {
      cc_log(cc, XLOG_DEBUG, "%s: body over %ld bytes\n", "http_read_content", cap);
      return HTTP_BODY_TOO_LARGE;
    }
    append_arrived(body, piece, rc, start + cap);
  }
}
