// Line reads and reads up to a stop byte on a connection handle.
//
// Every line read has a limit: a line longer than it fails with -1 and errno EMSGSIZE, so a peer
// that never sends the line end cannot grow memory or overrun a caller's buffer. Lines are taken
// from the read buffer a chunk at a time; CR bytes are dropped, LF or NUL ends a line.
#include <errno.h>
#include <string.h>

#include <algorithm>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/io.h"
#include "base/io_int.h"
#include "base/log.h"

namespace {

// The first LF, CR or NUL in [p, end), or end: sixteen bytes at a time where the CPU allows.
inline const char *find_line_stop(const char *p, const char *end) {
#ifdef __SSE2__
  // One compare finds every byte up to CR (0x0D); the few hits are then checked one by one.
  const __m128i cr = _mm_set1_epi8('\r');
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, cr), v));
    for (; mask; mask &= mask - 1) {
      const char *hit = p + __builtin_ctz(mask);
      if (*hit == '\n' || *hit == '\r' || *hit == '\0') return hit;
    }
    p += 16;
  }
#endif
  while (p < end && *p != '\n' && *p != '\r' && *p != '\0') p++;
  return p;
}

// Read one line, handing each run of stored characters to put(bytes, n). At most limit
// characters are stored. Returns the line's length, -1 (EMSGSIZE) when the line is longer (its
// remaining bytes stay unread), or the negative read result.
template <class Put>
int read_line(KIVSocket *fb, int limit, deadline_t *deadline, Put put) {
  int stored = 0;
  for (;;) {
    if (fb->rinx >= fb->n) {
      fb->rinx = fb->n = 0;
      int rc = fb_fill_wait(fb, FB_BUFSIZE, deadline);
      if (rc < 0) return rc;
    }
    const char *p = fb->rbuf + fb->rinx;
    const char *end = fb->rbuf + fb->n;
    const char *q = find_line_stop(p, end);
    int run = static_cast<int>(q - p);
    if (stored + run > limit) {
      int fit = limit - stored;
      put(p, fit);
      fb->rinx += fit;
      errno = EMSGSIZE;
      return -1;
    }
    if (run > 0) put(p, run);
    stored += run;
    fb->rinx += run;
    if (q == end) continue;
    fb->rinx++;
    if (*q != '\r') return stored;
  }
}

}  // namespace

int nread_linet(KIVSocket *fb, char *buffer, int maxlength, deadline_t *deadline) {
  if (!buffer || maxlength <= 0) return -1;
  buffer[0] = 0;
  if (!fb) return -2;
  if (!fb_isvalid(fb)) return -2;
  int len = 0;
  int rc = read_line(fb, maxlength - 1, deadline, [&](const char *p, int n) {
    memcpy(buffer + len, p, n);
    len += n;
  });
  buffer[len] = 0;
  return rc;
}

int nread_line(KIVSocket *fb, char *buffer, int maxlength) {
  deadline_t deadline;
  deadline_init(50, &deadline);
  return nread_linet(fb, buffer, maxlength, &deadline);
}

int vbuf_readline(vbuf_t *vbuf, KIVSocket *fb, deadline_t *deadline) {
  if (!vbuf) return -1;
  vbuf_init(vbuf);
  if (!fb || !fb_isvalid(fb)) return -2;
  int limit =
      vbuf->maxlen ? static_cast<int>(std::min<uint32_t>(vbuf->maxlen, IO_MAX_LINE)) : IO_MAX_LINE;
  int rc = read_line(fb, limit, deadline, [&](const char *p, int n) { vbuf_append2(vbuf, p, n); });
  if (rc >= 0) vbuf_append2(vbuf, "", 0);  // an empty line is a value too
  return rc;
}

int get_line(KIVSocket *fb, char *buffer, int size) {
  if (!buffer || size <= 0) return -1;
  buffer[0] = 0;
  if (!fb || !fb_isvalid(fb)) return -1;
  deadline_t deadline;
  deadline_init(50, &deadline);
  int len = 0;
  int rc = read_line(fb, size - 1, &deadline, [&](const char *p, int n) {
    memcpy(buffer + len, p, n);
    len += n;
  });
  buffer[len] = 0;
  if (rc == -1 && errno == EMSGSIZE) {
    // Keep the modem chat in step: drop the rest of the over-long line, then report it.
    xlog(XLOG_WARNING, "%s: line longer than %d characters, rest discarded\n", "get_line",
         size - 1);
    while (read_line(fb, FB_BUFSIZE, &deadline, [](const char *, int) {}) == -1 &&
           errno == EMSGSIZE) {
    }
    errno = EMSGSIZE;
    return -1;
  }
  return rc < 0 ? -1 : rc;
}

// ---- up to a stop byte ----

namespace {

int read_exact(KIVSocket *fb, vbuf_t *vbuf, int maxlen, deadline_t *deadline) {
  char piece[FB_BUFSIZE];
  while (static_cast<int>(vbuf->len) < maxlen) {
    int want = maxlen - static_cast<int>(vbuf->len);
    if (fb->rinx < fb->n) {
      int take = std::min(want, fb->n - fb->rinx);
      vbuf_append2(vbuf, fb->rbuf + fb->rinx, take);
      fb->rinx += take;
      continue;
    }
    if (!deadline) return -1;
    int rc = fb_read_available(fb, piece, std::min(want, FB_BUFSIZE), deadline);
    if (rc < 0) return rc;
    vbuf_append2(vbuf, piece, rc);
  }
  return maxlen;
}

// Collect bytes until stop (when stop >= 0) or limit; sink may be null (discard).
int read_stop(KIVSocket *fb, vbuf_t *sink, int stop, long limit, deadline_t *deadline) {
  long collected = 0;
  for (;;) {
    if (fb->rinx >= fb->n) {
      fb->rinx = fb->n = 0;
      if (!deadline) return -1;
      int rc = fb_fill_wait(fb, FB_BUFSIZE, deadline);
      if (rc < 0) return rc;
    }
    const char *p = fb->rbuf + fb->rinx;
    int avail = fb->n - fb->rinx;
    const char *q = stop >= 0 ? static_cast<const char *>(memchr(p, stop, avail)) : nullptr;
    int run = q ? static_cast<int>(q - p) : avail;
    if (limit >= 0 && collected + run > limit) {
      // The limit is reached without the stop byte: the collected bytes are not kept.
      if (sink) vbuf_init(sink);
      fb->rinx += static_cast<int>(limit - collected);
      errno = EMSGSIZE;
      return -1;
    }
    if (sink && run > 0) vbuf_append2(sink, p, run);
    collected += run;
    fb->rinx += run;
    if (q) {
      fb->rinx++;
      if (sink) vbuf_append2(sink, "", 0);
      return static_cast<int>(collected);
    }
  }
}

}  // namespace

int fd_read_until(FaxData *handle, vbuf_t *vbuf, int stop, int maxlen, deadline_t *deadline) {
  if (!vbuf) return -1;
  vbuf_init(vbuf);
  KIVSocket *fb = fd_fb_get(handle);
  if (!fb) return -2;
  int rc;
  if (!fb_isvalid(fb)) {
    rc = -2;
  } else if (maxlen >= 0 && (stop & 0x80)) {
    if (vbuf->maxlen && static_cast<uint32_t>(maxlen) > vbuf->maxlen) {
      fd_fb_release(fb);
      errno = EMSGSIZE;
      return -1;
    }
    vbuf_ensurelen(vbuf, maxlen);
    rc = read_exact(fb, vbuf, maxlen, deadline);
  } else {
    long limit = maxlen >= 0 ? maxlen : IO_MAX_LINE;
    if (vbuf->maxlen && limit > static_cast<long>(vbuf->maxlen)) limit = vbuf->maxlen;
    if (maxlen >= 0) vbuf_ensurelen(vbuf, maxlen);
    rc = read_stop(fb, vbuf, (stop & 0x80) ? -1 : (stop & 0xFF), limit, deadline);
  }
  fd_fb_release(fb);
  return rc;
}

int fd_skip_until(FaxData *handle, int stop, deadline_t *deadline) {
  KIVSocket *fb = fd_fb_get(handle);
  if (!fb) return -2;
  int rc = fb_isvalid(fb) ? read_stop(fb, nullptr, stop & 0xFF, -1, deadline) : -2;
  fd_fb_release(fb);
  return rc < 0 ? rc : 0;
}
