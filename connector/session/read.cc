// Buffered reads that drivers make through a thread context, on the instance's connection handle.
//
// Results: 0 complete; -1 nothing (more) available yet, read again when the connection is
// readable; -2 the connection is closed, or the peer went past a limit. ct_read_needed and
// ct_read_line never wait: they take what the handle has buffered and what one non-blocking read
// of the descriptor gives, keep a partial frame or line in the context's `data_read` and return
// -1, so that the caller's event loop polls the descriptor with everything else and calls again
// when it is readable. A peer that stops mid-frame is therefore never spun on; the instance's idle
// check ends it from `lastop`, as any silent peer. A peer that never ends a
// line, or announces a frame larger than its driver accepts, would otherwise grow the buffer
// without bound: a line holds at most CC_LINE_LIMIT bytes and a frame at most the connector's
// `read_frame_limit`. Past a limit the read logs once per connection, marks the handle closing
// and gives -2, so the caller closes the connection as for a lost peer.
//
// What a read holds of the handle. A read that needs the descriptor or the TLS session (a buffer
// fill, a wait) holds a reference on the handle from the first such need to its end, so the
// closing path, which may run on a third thread, cannot close the descriptor or end the session
// under it. Bytes already in the handle's buffer are taken without a reference: on a busy
// connection most frames are already there, and two lock round trips on the handle per frame
// would cost more than the rest of the read.
// That is safe because taking them uses only the handle record and its buffer: the record is
// created with the instance and freed only by the instance's destruction, which runs after the
// instance's threads, and so their contexts, have ended, so the thread context's own pointer to
// its instance keeps the record alive for every read it makes; the buffer and its counters belong
// to the handle's one reader (the reader thread or the instance thread, never both); and the
// closing flag and the attachment are looked at atomically (fd_readable_unref), so a closing or
// released handle still gives -2 exactly as when no reference could be had.
//
// The per-read trace line is decided before its arguments are formatted, with the same test the
// log writer makes (the instance's connector level, then the reading thread's), asked anew for
// every read, so a level changed at run time counts from the next read on. Every read that took
// bytes sets `lastop` from the clock at that read, also for a frame taken from the buffer: the
// second of the buffer fill would lag behind while a slow driver works through a full buffer.
// The context's buffers belong to its thread alone.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "base/io.h"
#include "base/log.h"
#include "base/text/vbufcopy.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/group/group.h"
#include "connector/session/session.h"

namespace {

constexpr int kReadChunk = 1024;

// Holds a reference on the connection handle from take (or construction) to the end of one read.
class HandleRef {
 public:
  HandleRef() = default;
  explicit HandleRef(connectorchild_t *cc) { take(cc); }
  ~HandleRef() {
    if (ref_ != nullptr) fd_fb_release(ref_);
  }
  HandleRef(const HandleRef &) = delete;
  HandleRef &operator=(const HandleRef &) = delete;
  // The reference, or null when the handle is closing.
  KIVSocket *take(connectorchild_t *cc) {
    if (ref_ == nullptr && cc != nullptr) ref_ = fd_fb_get(cc->FD);
    return ref_;
  }
  KIVSocket *get() const { return ref_; }

 private:
  KIVSocket *ref_ = nullptr;
};

int frame_limit(const connectorchild_t *cc) {
  const connector_t *c = cc != nullptr ? cc->connector : nullptr;
  return (c != nullptr && c->read_frame_limit > 0) ? c->read_frame_limit : CC_FRAME_LIMIT_DEFAULT;
}

// The peer went past a limit: log once on this context, close the connection.
int past_limit(connectorthread_t *ct, const char *func, const char *what, long size, long limit) {
  connectorchild_t *cc = ct->cc;
  if (!ct->read_limit_logged) {
    ct->read_limit_logged = 1;
    cc_log(cc, XLOG_WARNING, "%s: %s %s of %ld bytes is over the limit of %ld, closing\n", func,
           cc->nameno, what, size, limit);
  }
  fd_abort(cc->FD);
  return -2;
}

// Read at most want bytes into the end of buf within the deadline; the count, or the handle's
// negative result.
int read_into(KIVSocket *ref, vbuf_t *buf, int want, deadline_t *deadline) {
  vbuf_ensure(buf, want);
  int got = fb_read_available(ref, buf->ptr + buf->len, want, deadline);
  if (got > 0) {
    buf->len += (uint32_t)got;
    buf->ptr[buf->len] = 0;
    buf->flags |= VBUF_SET;
  }
  return got;
}

// Read at most want bytes into the end of buf without waiting; the count, -1 when nothing is
// there yet, -2 closed.
int read_ready_into(KIVSocket *ref, vbuf_t *buf, int want) {
  vbuf_ensure(buf, want);
  int got = fb_read_ready(ref, buf->ptr + buf->len, want);
  if (got > 0) {
    buf->len += (uint32_t)got;
    buf->ptr[buf->len] = 0;
    buf->flags |= VBUF_SET;
  }
  return got;
}

// Take at most want bytes already buffered in the handle, without a reference (see above).
int take_buffered(KIVSocket *fb, vbuf_t *buf, int want) {
  if (buf->ptr == nullptr || buf->size <= buf->len + (uint32_t)want + 1) vbuf_ensure(buf, want);
  int got = fb_take_buffered(fb, buf->ptr + buf->len, want);
  buf->len += (uint32_t)got;
  buf->ptr[buf->len] = 0;
  buf->flags |= VBUF_SET;
  return got;
}

// Append n bytes taken from the handle's buffer: one room check and one copy. The fields are read
// once into locals, as a store through the char pointer could alias them; the length limit of the
// vbuf is not applied, as for every read into it (the frame limit bounds it).
inline void append_taken(vbuf_t *buf, const char *bytes, int n) {
  uint32_t have = buf->len;
  char *store = buf->ptr;
  if (store == nullptr || buf->size <= have + (uint32_t)n + 1) {
    vbuf_ensure(buf, n);
    store = buf->ptr;
  }
  vbuf_copy_bytes(store + have, bytes, (uint32_t)n);
  have += (uint32_t)n;
  store[have] = 0;
  buf->len = have;
  buf->flags |= VBUF_SET;
}

// The level test cc_log makes for the per-read trace line, a connector line at DEBUG2: the
// connector's level (stored atomically, as connector_logcheck reads it), then the calling thread's
// (log_should_log). Read inline: it is asked for every frame, and the two calls would cost as much
// as the rest of a buffered take.
inline bool traces_reads(const connectorchild_t *cc) {
  const connector_t *c = cc->connector;
  return thread_loglevel >= XLOG_DEBUG2 ||
         (c != nullptr && __atomic_load_n(&c->loglevel, __ATOMIC_RELAXED) >= XLOG_DEBUG2);
}

// The current monotonic second, as get_timing_secs(nullptr) gives it (the coarse clock), read
// directly: this is the one clock of a buffered take.
inline time_t read_clock_secs() {
  struct timespec now;
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &now) == 0) return now.tv_sec;
  return get_timing_secs(nullptr);
}

void trace_read(connectorchild_t *cc, int got, int missing) {
  if (traces_reads(cc))
    cc_log(cc, XLOG_DEBUG2, "%s: %s read returned %d waiting for %d bytes\n", "ct_read_needed",
           cc->nameno, got, missing);
}

// The rest of ct_read_needed once the frame is not whole in the handle's buffer: what is buffered
// is taken without a reference, the fills are made under one, and none of them waits.
__attribute__((noinline)) int read_needed_slow(connectorthread_t *ct, KIVSocket *handle,
                                               int missing) {
  connectorchild_t *cc = ct->cc;
  HandleRef ref;
  for (;;) {
    const int want = std::min(missing, kReadChunk);
    int got;
    if (ref.get() == nullptr && fd_readable_unref(handle)) {
      got = take_buffered(handle, &ct->data_read, want);
    } else {
      KIVSocket *fb = ref.take(cc);
      if (fb == nullptr) {
        cc_log(cc, XLOG_DEBUG, "%s: %s cannot read more, socket is closed\n", "ct_read_needed",
               cc->nameno);
        return -2;
      }
      got = read_ready_into(fb, &ct->data_read, want);
    }
    trace_read(cc, got, missing);
    if (got == 0) return -1;
    if (got < 0) return got;
    cc_set_lastop(cc, get_timing_secs(nullptr));
    missing -= got;
    if (missing <= 0) return 0;
  }
}

}  // namespace

int ct_read_needed(connectorthread_t *ct, int needed) {
  if (ct == nullptr || ct->cc == nullptr) return -2;
  connectorchild_t *cc = ct->cc;
  int missing = needed - (int)vbuf_length(&ct->data_read);
  if (missing <= 0) return 0;
  const int limit = frame_limit(cc);
  if (needed > limit) return past_limit(ct, "ct_read_needed", "a frame", needed, limit);
  KIVSocket *handle = reinterpret_cast<KIVSocket *>(cc->FD);
  // The usual case on a busy connection: the rest of the frame is in the handle's buffer.
  if (missing <= kReadChunk) {
    if (const char *bytes = fd_take_unref(handle, missing)) {
      append_taken(&ct->data_read, bytes, missing);
      trace_read(cc, missing, missing);
      cc_set_lastop(cc, read_clock_secs());
      return 0;
    }
  }
  return read_needed_slow(ct, handle, missing);
}

int ct_read_line(connectorthread_t *ct) {
  if (ct == nullptr || ct->cc == nullptr) return -2;
  connectorchild_t *cc = ct->cc;
  HandleRef ref(cc);
  if (ref.get() == nullptr) {
    cc_log(cc, XLOG_DEBUG, "%s: %s cannot read more, socket is closed\n", "ct_read_line",
           cc->nameno);
    return -2;
  }
  for (;;) {
    char ch;
    int got = fb_read_ready(ref.get(), &ch, 1);
    if (got == 0) return -1;
    if (got < 0) return got;
    cc_set_lastop(cc, get_timing_secs(nullptr));
    if (ch == '\r') continue;
    if (ch == '\n') return 0;
    if ((int)vbuf_length(&ct->data_read) >= CC_LINE_LIMIT)
      return past_limit(ct, "ct_read_line", "a line", (long)vbuf_length(&ct->data_read) + 1,
                        CC_LINE_LIMIT);
    vbuf_appendbyte(&ct->data_read, ch);
  }
}

int cc_interruptable_read(connectorchild_t *cc, vbuf_t *buf, int len, deadline_t *deadline) {
  if (len <= 0) return 0;
  if (cc == nullptr || buf == nullptr) return -2;
  if (len > frame_limit(cc)) {
    cc_log(cc, XLOG_WARNING, "%s: %s %s of %ld bytes is over the limit of %ld, closing\n",
           "cc_interruptable_read", cc->nameno, "a read", (long)len, (long)frame_limit(cc));
    fd_abort(cc->FD);
    return -2;
  }
  HandleRef ref(cc);
  if (ref.get() == nullptr) return -2;
  const int target = (int)vbuf_length(buf) + len;
  const int chunk = std::min(len, kReadChunk);

  // Work on a copy, so that extending it never moves the caller's deadline.
  deadline_t until{};
  struct timeval initial = {0, 0};
  if (deadline != nullptr) {
    until = *deadline;
    deadline_remains(&until, &initial);
  }
  bool restarted = false;
  for (;;) {
    int missing = target - (int)vbuf_length(buf);
    if (missing <= 0) return 0;
    struct timeval remain = {1, 0};
    if (deadline != nullptr && deadline_remains(&until, &remain) < 0) return missing;
    // Wake at least once a second to see whether the instance must end.
    deadline_t slice;
    long usecs = remain.tv_usec > 0 ? remain.tv_usec : (remain.tv_sec > 0 ? 1000000 : 1);
    deadline_init_usecs((int)(usecs / 1000000), (int)(usecs % 1000000), &slice);
    int got = read_into(ref.get(), buf, std::min(missing, chunk), &slice);
    if (got == -2) return -2;
    if (got < 0) {
      if (deadline == nullptr) return missing;
      if (errno != EINTR) continue;
      if (cc_getflags(cc) & CC_FLAG_TERMINATE) return missing;
      struct timeval before;
      deadline_remains(&until, &before);
      if (connector_checkrefresh(cc, 1))
        deadline_init_usecs((int)before.tv_sec, (int)before.tv_usec, &until);
      continue;
    }
    if (got == 0) continue;
    cc_set_lastop(cc, get_timing_secs(nullptr));
    if (!restarted && deadline != nullptr) {
      restarted = true;
      deadline_init_usecs((int)initial.tv_sec, (int)initial.tv_usec, &until);
    }
  }
}

int cc_socket_closed(connectorchild_t *cc) {
  if (cc == nullptr) return 1;
  if (cc->connector != nullptr && cc->connector->protocol == PROTOCOL_EBE) return 0;
  KIVSocket *ref = fd_fb_get(cc->FD);
  if (ref == nullptr) return 1;
  int closed = !fb_isvalid(ref) || fb_is_closed(cc->FD);
  fd_fb_release(ref);
  return closed;
}
