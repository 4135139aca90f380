// Buffered I/O and the reference-counted connection handle KIVSocket.
//
// Every connection of a connector (a TCP socket, optionally with TLS, or a serial line to a GSM
// terminal or modem) lives in one KIVSocket. Several threads may use one handle at once, so every
// use of the descriptor or the TLS session takes a reference (fd_fb_get) and drops it
// (fd_fb_release); the descriptor is closed, and the TLS session ended, only by the last release.
// The one reader may take bytes already in the buffer without a reference (fd_readable_unref,
// fd_take_unref, fb_take_buffered): that touches only the record, which its owner keeps for the
// handle's life. fd_abort sets the closing flag, after which no new references are handed out and
// the owner's final release closes the connection.
//
// Locking: the handle's lock guards refcount, flags and the attachment of descriptor and session
// (fd_fb_create and the final release). Flags and attachment are stored atomically under it, so
// that fd_readable_unref may look at them without the lock. The read buffer is not locked: one
// reader per handle at a time. Writers are ordered by the connector framework, not here.
//
// Read results: a count of bytes >= 0; -1 for a time-out or a plain failure (errno EMSGSIZE when
// a line was longer than its limit); -2 when the handle is closing, has no connection, or the peer
// closed it. A read of zero bytes from a descriptor is always end of file. Every line read has a
// maximum length; line results are always NUL-terminated and never exceed the buffer size given.
// A null deadline means "no time limit": the read waits until data, end of file or an error.
#ifndef KIV_BASE_IO_H
#define KIV_BASE_IO_H

#include <stdio.h>

#include "base/thread/deadline.h"
#include "base/mutex.h"
#include "base/vbuftype.h"

struct iovec;
struct ssl_st;
struct sslinfo_s;

#define FB_BUFSIZE 4096
#define FB_CLOSING 0x1

// Longest line that vbuf_readline and the stop mode of fd_read_until accept when the caller gives
// no smaller limit.
#define IO_MAX_LINE 65536

// Asked once a second during long waits (connect, TLS accept); non-zero means "stop now".
typedef int (*io_stop_func_t)(void *arg);

// The leading part of a handle; owners hold it through this type.
typedef struct FaxData {
  mutex_t lock;   // guards refcount, flags, attachment
  int baud;       // serial line speed
  int databits;   // 7 or 8
  int parity;     // 'E'/'e' even, 'O'/'o' odd, anything else none
  int message;    // last classified modem result (modem driver)
  int refcount;   // references held; the owner's counts as one
  int flags;      // FB_CLOSING
  int fd;         // -1 when none
  char *line;     // owned: serial device path of a modem
  vbuf_t msgtxt;  // text of the last modem message
} FaxData;

// The whole handle: FaxData's fields in the same order, then the read buffer and the TLS session.
typedef struct KIVSocket {
  mutex_t lock;
  int baud;
  int databits;
  int parity;
  int message;
  int refcount;
  int flags;
  int fd;
  char *line;
  vbuf_t msgtxt;
  int n;     // valid bytes in rbuf
  int rinx;  // next unread byte; unread bytes are rinx .. n-1
  char rbuf[FB_BUFSIZE];
  int ssl_version;     // protocol version of the TLS session, 0 when none
  struct ssl_st *ssl;  // set while TLS runs on the descriptor
  int nonblock_fd;     // the descriptor last switched to non-blocking mode, -1 none
} KIVSocket;

// ---- lifetime and references ----

// A zeroed handle: fd -1, lock and msgtxt initialised, refcount 0.
FaxData *fd_create(void);
// Attach an open descriptor: counters and TLS state cleared, flags 0, refcount 1 (the owner's).
void fd_fb_create(FaxData *handle, int fd);
// A new reference; null for a null or closing handle.
KIVSocket *fd_fb_get(FaxData *handle);
// A new reference even while closing (the closing path).
KIVSocket *fd_fb_get_for_close(FaxData *handle);
// Drop a reference; the last one ends TLS and closes the descriptor. Null ignored.
void fd_fb_release(KIVSocket *ref);
void fd_release_ptr(KIVSocket **refp);
// Mark closing: no further references are handed out.
void fd_abort(FaxData *handle);
// 1 when the handle is not closing, has a descriptor or a TLS session, and holds unread bytes in
// its buffer: those bytes may be taken by the handle's one reader without a reference, since
// taking them needs neither descriptor nor session. Lock-free; null gives 0.
static inline int fd_readable_unref(const KIVSocket *ref) {
  if (!ref || (__atomic_load_n(&ref->flags, __ATOMIC_ACQUIRE) & FB_CLOSING)) return 0;
  if (__atomic_load_n(&ref->fd, __ATOMIC_ACQUIRE) == -1 &&
      __atomic_load_n(&ref->ssl, __ATOMIC_ACQUIRE) == 0)
    return 0;
  return ref->rinx < ref->n;
}
// For the handle's one reader: when fd_readable_unref holds and at least size (> 0) bytes are
// unread, consume exactly size bytes and return where they are; else null, nothing consumed. The
// bytes stay in place until the next fill of the buffer, which only this reader makes. Inline:
// on a busy connection most frames are taken this way, and a call would cost more than the test.
static inline const char *fd_take_unref(KIVSocket *ref, int size) {
  if (!fd_readable_unref(ref)) return nullptr;
  const int at = ref->rinx, end = ref->n;
  if (size <= 0 || end - at < size) return nullptr;
  if (at + size == end) {
    ref->rinx = ref->n = 0;
  } else {
    ref->rinx = at + size;
  }
  return ref->rbuf + at;
}
// Free line, lock, msgtxt and the record (the descriptor was closed by the last release).
void fd_free(FaxData *handle);
void fd_free_ptr(FaxData **handlep);
void xbclose(KIVSocket *ref);
void fb_destroy(KIVSocket *ref);
// 1 when the handle has a descriptor or a TLS session.
int fb_isvalid(const KIVSocket *ref);
// Start TLS on the attached descriptor under a reference; 1 when a session was set, else 0.
int fd_ssl_new(FaxData *handle, struct sslinfo_s *ctx, int is_outgoing, const char *host,
               vbuf_t *version, io_stop_func_t stop, void *stoparg);

// ---- operations under a reference (a closing handle gives -2) ----

// 0 when all bytes were written (also for null bytes or len 0), -1 short write, -2 closing.
int fd_write(FaxData *handle, const void *bytes, int len);
int fd_write_vbuf(FaxData *handle, const vbuf_t *vbuf);
// Write the pieces in order as one stream: on a plain connection as few sendmsg calls as the
// socket allows (one while it takes them all), with TLS one write of the gathered bytes. The
// array is consumed (advanced in place). 0 when all were written, -1 a failed or short write,
// -2 closing; *written (may be null) is the count of bytes that went out in every case.
int fd_writev(FaxData *handle, struct iovec *iov, int iovcnt, size_t *written);
int fd_read_line(FaxData *handle, char *buffer, int maxlen, deadline_t *deadline);
int fd_read_vbuf(FaxData *handle, vbuf_t *vbuf, deadline_t *deadline);
// Read into vbuf up to the byte stop (consumed, not stored). A stop value with bit 7 set reads
// exactly maxlen bytes. In stop mode, maxlen >= 0 is the limit (-1 when reached) and a negative
// maxlen means IO_MAX_LINE (or the vbuf's own smaller limit). Both modes need a deadline: without
// one they give -1 as soon as they would have to wait. The vbuf is cleared first.
int fd_read_until(FaxData *handle, vbuf_t *vbuf, int stop, int maxlen, deadline_t *deadline);
// Discard input up to and including the byte stop; 0 on success (no length limit; the deadline
// bounds it).
int fd_skip_until(FaxData *handle, int stop, deadline_t *deadline);
// 1 when a plain connection whose descriptor is readable at once turns out closed.
int fb_is_closed(FaxData *handle);

// ---- functions on a referenced handle ----

// Exactly size bytes within the deadline (fewer when the peer closed or the time ran out after
// some arrived). A negative size reads -size bytes without reading ahead from the connection.
int xbreadt(KIVSocket *ref, void *buffer, int size, deadline_t *deadline);
// Up to size bytes that are buffered or arrive first.
int fb_read_available(KIVSocket *ref, void *buffer, int size, deadline_t *deadline);
// Up to size bytes that are buffered or can be read at once, never waiting (for an event loop,
// which polls the descriptor): the count, -1 (errno EAGAIN) when nothing is there yet, -2 when the
// handle has no connection or the peer closed it.
int fb_read_ready(KIVSocket *ref, void *buffer, int size);
// Up to size bytes already in the buffer, touching neither descriptor nor session (so allowed
// without a reference where fd_readable_unref said yes); 0 when none are buffered.
int fb_take_buffered(KIVSocket *ref, void *buffer, int size);
// One line: CR dropped, LF or NUL ends it (not stored). At most maxlength - 1
// characters are stored and the buffer is always terminated; a longer line gives -1 with errno
// EMSGSIZE (the stored part stays in the buffer, the rest of the line unread). maxlength is the
// buffer's size and must be at least 1.
int nread_linet(KIVSocket *ref, char *buffer, int maxlength, deadline_t *deadline);
// nread_linet with a deadline of 5 seconds.
int nread_line(KIVSocket *ref, char *buffer, int maxlength);
// Clear vbuf and read one line into it; the limit is the vbuf's maxlen when set, else IO_MAX_LINE.
// Returns the line's length, or -1 (errno EMSGSIZE) past the limit, or the negative read result.
int vbuf_readline(vbuf_t *vbuf, KIVSocket *ref, deadline_t *deadline);
// Modem chat: one line within 5 seconds into a buffer of size bytes (terminated). A longer line is
// cut, the rest of it discarded and -1 returned with errno EMSGSIZE. -1 on time-out or close.
int get_line(KIVSocket *ref, char *buffer, int size);
// Write all bytes (TLS when active); the count written or -1.
int xbwrite(KIVSocket *ref, const void *bytes, int size);
int xbwrite_vbuf(KIVSocket *ref, const vbuf_t *vbuf);
// Write the pieces in order (see fd_writev): the count written or -1, *written (may be null) the
// bytes that went out before a failure. The array is advanced in place.
int xbwritev(KIVSocket *ref, struct iovec *iov, int iovcnt, size_t *written);

// ---- serial lines and modems ----

// Modem command sender with escapes (\0NN decimal byte, \n, \r, \d 2 s pause, \p 1 s pause, \c
// nothing), followed by CR. Only for configured command strings, never for peer data.
int send_line(KIVSocket *ref, const char *text);
// 1 when text is a usable dial string: digits, '+', '*', '#', ',', 'W', 'P' only (not empty).
int modem_dialstring_ok(const char *text);
// Send "ATDT" and a checked dial string, byte for byte without escape processing, then CR.
// -1 (nothing sent) when the dial string is refused, else 0.
int send_dial(KIVSocket *ref, const char *number);

// ---- descriptors ----

// Wait secs seconds and usecs microseconds at most (to the microsecond; negative secs: no limit):
// 1 ready, 0 time-out, -2 error or hang-up, -1 other poll failure.
int io_poll(int fd, int for_writing, int secs, int usecs);
// Wait for input on a handle until the deadline: 0 ready, -1 (errno EINTR) at the deadline,
// else the negative poll result; -2 for a null handle.
int iopoll(KIVSocket *ref, deadline_t *deadline);
int nread(int fd, void *buffer, int size);
// Write all bytes: a socket is written at once and waited for only when it takes nothing; other
// descriptors are polled first. size, or -1 (errno ETIMEDOUT after a minute without progress).
int nwrite(int fd, const void *bytes, int size);
int set_flow(int fd, int mode);
int get_speed(int baud);
int set_termio(int fd, const FaxData *handle);
void toggle_dtr(int fd);
void fclose_ptr(FILE **fpp);

#endif  // KIV_BASE_IO_H
