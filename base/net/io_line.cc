// Line reads and reads up to a stop byte on a connection handle.
//
// Every line read has a limit: a line longer than it fails with -1 and errno EMSGSIZE, so a peer
// that never sends the line end cannot grow memory or overrun a caller's buffer. Lines are taken
// from the read buffer a chunk at a time; CR bytes are dropped, LF or NUL ends a line.
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/io.h"
#include "base/net/io_int.h"
#include "base/log.h"

namespace {

inline bool is_line_stop(char c) { return c == '\n' || c == '\r' || c == '\0'; }

#ifdef __SSE2__
inline __m128i load16(const char *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}
inline void store16(char *p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }

// Bit i set when byte i of v may be a line stop: every byte up to CR (0x0D) is a candidate, which
// takes two instructions; line_stops16 then sorts out the rare others (TAB and the like).
inline unsigned stop_candidates16(__m128i v) {
  const __m128i cr = _mm_set1_epi8('\r');
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, cr), v)));
}

// Bit i set when byte i of v is LF, CR or NUL.
inline unsigned line_stops16(__m128i v) {
  __m128i hits = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))),
      _mm_cmpeq_epi8(v, _mm_setzero_si128()));
  return static_cast<unsigned>(_mm_movemask_epi8(hits));
}

// Copy n < 32 bytes with a few fixed-size moves (overlapping where n is not a power of two)
// instead of a call.
inline void copy_short(char *dst, const char *src, int n) {
  if (n >= 16) {
    __m128i a = load16(src);
    __m128i b = load16(src + n - 16);
    store16(dst, a);
    store16(dst + n - 16, b);
  } else if (n >= 8) {
    uint64_t a, b;
    memcpy(&a, src, 8);
    memcpy(&b, src + n - 8, 8);
    memcpy(dst, &a, 8);
    memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    memcpy(&a, src, 4);
    memcpy(&b, src + n - 4, 4);
    memcpy(dst, &a, 4);
    memcpy(dst + n - 4, &b, 4);
  } else if (n > 0) {
    dst[0] = src[0];
    dst[n / 2] = src[n / 2];
    dst[n - 1] = src[n - 1];
  }
}
#endif

// The first LF, CR or NUL in [p, end), or end. With kCopy the bytes before it are also copied to
// dst in the same pass (only those: nothing past them is written). Thirty-two bytes at a time
// where the CPU allows.
template <bool kCopy>
inline const char *scan_line(const char *p, const char *end, char *dst) {
#ifdef __SSE2__
  // dst moves only when copying: the finder passes no store, and null may not be offset.
  for (; end - p >= 32; p += 32, dst = kCopy ? dst + 32 : dst) {
    __m128i a = load16(p);
    __m128i b = load16(p + 16);
    if ((stop_candidates16(a) | stop_candidates16(b)) != 0) {
      unsigned stops = line_stops16(a) | line_stops16(b) << 16;
      if (stops) {
        int run = __builtin_ctz(stops);
        if (kCopy) copy_short(dst, p, run);
        return p + run;
      }
    }
    if (kCopy) {
      store16(dst, a);
      store16(dst + 16, b);
    }
  }
  if (end - p >= 16) {
    __m128i a = load16(p);
    if (unsigned stops = line_stops16(a)) {
      int run = __builtin_ctz(stops);
      if (kCopy) copy_short(dst, p, run);
      return p + run;
    }
    if (kCopy) store16(dst, a);
    p += 16;
    if (kCopy) dst += 16;
  }
#endif
  for (; p < end && !is_line_stop(*p); p++)
    if (kCopy) *dst++ = *p;
  return p;
}

inline const char *find_line_stop(const char *p, const char *end) {
  return scan_line<false>(p, end, nullptr);
}

inline const char *copy_to_line_stop(const char *p, const char *end, char *dst) {
  return scan_line<true>(p, end, dst);
}

// Where the characters of a line go. take(p, end, stored) stores the characters of [p, end) up
// to the first line stop after the `stored` ones already kept, and returns that stop (or end).
struct ToBuffer {
  char *buffer;
  const char *take(const char *p, const char *end, int stored) const {
    return copy_to_line_stop(p, end, buffer + stored);
  }
};

struct ToVbuf {
  vbuf_t *vbuf;
  const char *take(const char *p, const char *end, int) const {
    const char *q = find_line_stop(p, end);
    if (q > p) vbuf_append2(vbuf, p, static_cast<size_t>(q - p));
    return q;
  }
};

struct Discard {
  const char *take(const char *p, const char *end, int) const { return find_line_stop(p, end); }
};

// Read one line into sink; `stored` counts the characters stored, at most limit. Returns the
// line's length, -1 (EMSGSIZE) when the line is longer (the first limit characters are stored,
// the rest of the line stays unread), or the negative read result.
template <class Sink>
[[gnu::always_inline]] inline int read_line(KIVSocket *fb, int limit, deadline_t *deadline,
                                            const Sink &sink, int &stored_out) {
  int stored = 0;
  int rc = 0;
  for (;;) {
    if (fb->rinx >= fb->n) {
      fb->rinx = fb->n = 0;
      rc = fb_fill_wait(fb, FB_BUFSIZE, deadline);
      if (rc < 0) break;
    }
    const char *p = fb->rbuf + fb->rinx;
    int avail = fb->n - fb->rinx;
    int room = limit - stored;
    // Scan no further than the characters that still fit; one byte beyond them may be the stop.
    int window = std::min(avail, room);
    const char *q = sink.take(p, p + window, stored);
    int run = static_cast<int>(q - p);
    stored += run;
    fb->rinx += run;
    if (run == window) {
      if (window == avail) continue;  // the buffer is used up inside the line: fill it again
      if (!is_line_stop(*q)) {        // the characters that fit are followed by more
        errno = EMSGSIZE;
        rc = -1;
        break;
      }
    }
    fb->rinx++;
    if (*q != '\r') {
      rc = stored;
      break;
    }
  }
  stored_out = stored;
  return rc;
}

}  // namespace

int nread_linet(KIVSocket *fb, char *buffer, int maxlength, deadline_t *deadline) {
  if (!buffer || maxlength <= 0) return -1;
  buffer[0] = 0;
  if (!fb_connected(fb)) return -2;
  int len;
  int rc = read_line(fb, maxlength - 1, deadline, ToBuffer{buffer}, len);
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
  if (!fb_connected(fb)) return -2;
  int limit =
      vbuf->maxlen ? static_cast<int>(std::min<uint32_t>(vbuf->maxlen, IO_MAX_LINE)) : IO_MAX_LINE;
  int len;
  int rc = read_line(fb, limit, deadline, ToVbuf{vbuf}, len);
  if (rc >= 0) vbuf_append2(vbuf, "", 0);  // an empty line is a value too
  return rc;
}

int get_line(KIVSocket *fb, char *buffer, int size) {
  if (!buffer || size <= 0) return -1;
  buffer[0] = 0;
  if (!fb_connected(fb)) return -1;
  deadline_t deadline;
  deadline_init(50, &deadline);
  int len;
  int rc = read_line(fb, size - 1, &deadline, ToBuffer{buffer}, len);
  buffer[len] = 0;
  if (rc == -1 && errno == EMSGSIZE) {
    // Keep the modem chat in step: drop the rest of the over-long line, then report it.
    xlog(XLOG_WARNING, "%s: line longer than %d characters, rest discarded\n", "get_line",
         size - 1);
    int skipped;
    while (read_line(fb, FB_BUFSIZE, &deadline, Discard{}, skipped) == -1 && errno == EMSGSIZE) {
    }
    errno = EMSGSIZE;
    return -1;
  }
  return rc < 0 ? -1 : rc;
}

// ---- up to a stop byte ----

namespace {

// Append n bytes that have arrived. The store doubles (up to the limit) rather than growing by the
// vbuf's small chunk, so a long read copies each byte a bounded number of times.
void append_arrived(vbuf_t *vbuf, const char *p, int n, long limit) {
  long need = static_cast<long>(vbuf->len) + n + 1;
  if (need > static_cast<long>(vbuf->size)) {
    long doubled = std::min<long>(2L * vbuf->size, limit + 1);
    vbuf_ensurelen(vbuf, static_cast<int>(std::max(need, doubled) - 1));
  }
  vbuf_append2(vbuf, p, n);
}

int read_exact(KIVSocket *fb, vbuf_t *vbuf, int maxlen, deadline_t *deadline) {
  char piece[FB_BUFSIZE];
  while (static_cast<int>(vbuf->len) < maxlen) {
    int want = maxlen - static_cast<int>(vbuf->len);
    if (fb->rinx < fb->n) {
      int take = std::min(want, fb->n - fb->rinx);
      append_arrived(vbuf, fb->rbuf + fb->rinx, take, maxlen);
      fb->rinx += take;
      continue;
    }
    if (!deadline) return -1;
    int rc = fb_read_available(fb, piece, std::min(want, FB_BUFSIZE), deadline);
    if (rc < 0) return rc;
    append_arrived(vbuf, piece, rc, maxlen);
  }
  return maxlen;
}

// Collect bytes until stop (when stop >= 0) or limit; sink may be null (discard). The sink grows
// with the bytes that arrive, never ahead of them: a caller's limit is a bound, not a size hint,
// and a peer that announces much but sends little must not cost the announced memory.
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
    if (sink && run > 0) append_arrived(sink, p, run, limit);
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
    rc = read_exact(fb, vbuf, maxlen, deadline);
  } else {
    long limit = maxlen >= 0 ? maxlen : IO_MAX_LINE;
    if (vbuf->maxlen && limit > static_cast<long>(vbuf->maxlen)) limit = vbuf->maxlen;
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
