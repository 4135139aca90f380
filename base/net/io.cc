// Descriptor polling, complete reads and writes, and the buffered exact reads of a handle.
//
// The read buffer of a handle is filled by trying a non-blocking read first and waiting with poll
// only when nothing is there, so a busy connection costs one system call per buffer fill. A read
// of zero bytes is always end of file.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "base/io.h"
#include "base/net/io_int.h"
#include "base/log.h"
#include "base/net/xssl.h"

namespace {

long remaining_ms(const deadline_t *deadline) {
  struct timeval rem;
  if (deadline_remains(deadline, &rem) < 0) return -1;
  return rem.tv_sec * 1000L + (rem.tv_usec + 999) / 1000;
}

}  // namespace

int io_poll(int fd, int for_writing, int secs, int usecs) {
  int timeout = secs * 1000 + (usecs + 999) / 1000;
  deadline_t deadline;
  deadline_init_usecs(secs, usecs, &deadline);
  short wanted = for_writing ? POLLOUT : POLLIN;
  int failcount = 0;
  for (;;) {
    struct pollfd pfd = {fd, wanted, 0};
    int rc = poll(&pfd, 1, timeout);
    if (rc < 0) {
      int err = errno;
      xlog(XLOG_DEBUG2,
           "%s: checked fd %d for %s with timeout %dms, got rc %d failmask 0x%02x match 0x%02x "
           "value 0x%02x errno %d failcount %d\n",
           "io_poll", fd, for_writing ? "writing" : "reading", timeout, rc,
           POLLERR | POLLHUP | POLLNVAL, wanted, pfd.revents, err, failcount);
      if (err != EINTR && err != EAGAIN) return -1;
      if (pfd.revents & POLLNVAL) return -2;
      if (err == EAGAIN) xpause(1);
      long left = remaining_ms(&deadline);
      if (left < 0) return 0;
      if (++failcount > 10) xpause(10);
      timeout = static_cast<int>(left);
      continue;
    }
    if (rc == 0) return 0;
    // Readable data goes first: a peer that hung up may still have left bytes to read.
    if (!for_writing && (pfd.revents & POLLIN)) return 1;
    if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) {
      if (errno != EINPROGRESS) errno = EBADF;
      return -2;
    }
    return (pfd.revents & wanted) ? 1 : 0;
  }
}

int iopoll(KIVSocket *fb, deadline_t *deadline) {
  if (!fb) return -2;
  if (fb->ssl && ssl_pending(fb->ssl) > 0) return 0;
  if (!deadline) {
    // No limit: wait in slices of a minute until something happens.
    for (;;) {
      int rc = io_poll(fb->fd, 0, 60, 0);
      if (rc < 0) return rc;
      if (rc == 1) return 0;
    }
  }
  for (;;) {
    long left = remaining_ms(deadline);
    if (left < 0) break;
    int rc =
        io_poll(fb->fd, 0, static_cast<int>(left / 1000), static_cast<int>(left % 1000) * 1000);
    if (rc < 0) return rc;
    if (rc == 1) return 0;
  }
  errno = EINTR;
  return -1;
}

void fb_set_nonblocking(KIVSocket *fb) {
  if (fb->fd < 0 || fb->nonblock_fd == fb->fd) return;
  int flags = fcntl(fb->fd, F_GETFL);
  if (flags < 0) return;  // the read goes on; the descriptor stays the handle's
  if ((flags & O_NONBLOCK) || fcntl(fb->fd, F_SETFL, flags | O_NONBLOCK) == 0)
    fb->nonblock_fd = fb->fd;
}

int fb_fill(KIVSocket *fb, int readsize) {
  int room = std::min(FB_BUFSIZE - fb->n, readsize);
  if (room <= 0) return FB_FILL_RETRY;
  int rc;
  if (fb->ssl) {
    rc = ssl_read(fb->ssl, fb->rbuf + fb->n, room);
    if (rc > 0) {
      fb->n += rc;
      return rc;
    }
    if (rc == -1 && errno == EAGAIN) return FB_FILL_RETRY;
    return rc == -2 ? 0 : -1;
  }
  errno = 0;
  ssize_t got = read(fb->fd, fb->rbuf + fb->n, room);
  if (got > 0) {
    fb->n += static_cast<int>(got);
    return static_cast<int>(got);
  }
  if (got == 0) return 0;
  if (errno == EINTR || errno == EAGAIN) return FB_FILL_RETRY;
  xlog(XLOG_DEBUG2,
       "%s: trying to read %d bytes from fb at %p with fd %d with rinx %d n %d got %d errno %d\n",
       "fb_read", room, static_cast<void *>(fb), fb->fd, fb->rinx, fb->n, static_cast<int>(got),
       errno);
  return -1;
}

int fb_fill_wait(KIVSocket *fb, int readsize, deadline_t *deadline) {
  fb_set_nonblocking(fb);
  for (;;) {
    int rc = fb_fill(fb, readsize);
    if (rc > 0) return rc;
    if (rc == 0 || rc == -1) return -2;  // end of file, or a broken connection
    if (deadline && deadline_remains(deadline, nullptr) < 0) {
      errno = EINTR;
      return -1;
    }
    int prc = iopoll(fb, deadline);
    if (prc == 0) continue;
    xlog(XLOG_DEBUG2, "%s: iopoll returns %d at %d for fd %d, errno=%d\n", "xbreadt", prc, 509,
         fb->fd, errno);
    if (prc == -2) return -2;
    return errno == EBADF ? -2 : -1;
  }
}

int xbreadt(KIVSocket *fb, void *buffer, int size, deadline_t *deadline) {
  if (!fb) {
    xlog(XLOG_DEBUG, "%s: socket is closing down\n", "xbreadt");
    return -2;
  }
  if (!fb_isvalid(fb)) {
    xlog(XLOG_WARNING, "%s: no socket\n", "xbreadt");
    return -2;
  }
  bool no_readahead = size < 0;
  if (no_readahead) size = -size;
  char *out = static_cast<char *>(buffer);
  int got = 0;
  for (;;) {
    int avail = fb->n - fb->rinx;
    int want = size - got;
    if (avail >= want) {
      memcpy(out + got, fb->rbuf + fb->rinx, want);
      fb->rinx += want;
      if (fb->rinx == fb->n) fb->rinx = fb->n = 0;
      return size;
    }
    if (avail > 0) {
      memcpy(out + got, fb->rbuf + fb->rinx, avail);
      got += avail;
    }
    fb->rinx = fb->n = 0;
    int rc = fb_fill_wait(fb, no_readahead ? size - got : FB_BUFSIZE, deadline);
    if (rc > 0) continue;
    if (got > 0) {
      xlog(XLOG_DEBUG2, "%s: last read returned 0, but we have read %d, so returning that\n",
           "xbreadt", got);
      return got;
    }
    if (rc == -2)
      xlog(XLOG_DEBUG, "%s: fb->n %d and size %d => return -2 and errno=%d on fd %d\n", "xbreadt",
           fb->n, size, errno, fb->fd);
    return rc;
  }
}

int fb_read_available(KIVSocket *fb, void *buffer, int size, deadline_t *deadline) {
  if (!fb_isvalid(fb)) return -2;
  if (!buffer || size <= 0) return -1;
  if (fb->rinx >= fb->n) {
    fb->rinx = fb->n = 0;
    int rc = fb_fill_wait(fb, FB_BUFSIZE, deadline);
    if (rc < 0) {
      xlog(XLOG_DEBUG2, "%s: fb_read returned %d\n", "fb_read_available", rc);
      return rc;
    }
  }
  int take = std::min(size, fb->n - fb->rinx);
  memcpy(buffer, fb->rbuf + fb->rinx, take);
  fb->rinx += take;
  if (fb->rinx == fb->n) fb->rinx = fb->n = 0;
  return take;
}

int fb_take_buffered(KIVSocket *fb, void *buffer, int size) {
  int take = fb ? fb->n - fb->rinx : 0;
  if (!buffer || size <= 0 || take <= 0) return 0;
  take = std::min(take, size);
  memcpy(buffer, fb->rbuf + fb->rinx, take);
  fb->rinx += take;
  if (fb->rinx == fb->n) fb->rinx = fb->n = 0;
  return take;
}

int nread(int fd, void *buffer, int size) {
  char *out = static_cast<char *>(buffer);
  int got = 0;
  while (got < size) {
    int rc = io_poll(fd, 0, 60, 0);
    if (rc == 0) continue;
    if (rc < 0) return -1;
    ssize_t n = read(fd, out + got, size - got);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return -1;
    }
    if (n == 0) return got;  // end of file: what arrived so far
    got += static_cast<int>(n);
  }
  return size;
}

// One write that never raises SIGPIPE on a socket.
static ssize_t write_nosignal(int fd, const char *bytes, size_t len) {
  ssize_t rc = send(fd, bytes, len, MSG_NOSIGNAL);
  if (rc < 0 && errno == ENOTSOCK) rc = write(fd, bytes, len);
  return rc;
}

int nwrite(int fd, const void *bytes, int size) {
  // A peer that takes nothing for this many 5-second polls in a row is given up.
  constexpr int kMaxIdlePolls = 12;
  const char *in = static_cast<const char *>(bytes);
  int done = 0;
  int idle = 0;
  while (done < size) {
    int rc = io_poll(fd, 1, 5, 0);
    if (rc < 0) return rc;
    if (rc == 0) {
      if (++idle >= kMaxIdlePolls) {
        errno = ETIMEDOUT;
        return -1;
      }
      continue;
    }
    ssize_t n = write_nosignal(fd, in + done, size - done);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      xlog(XLOG_DEBUG2, "%s: write returned %d errno %d\n", "nwrite", static_cast<int>(n), errno);
      return -1;
    }
    if (n > 0) idle = 0;
    done += static_cast<int>(n);
  }
  return size;
}

int xbwrite(KIVSocket *fb, const void *bytes, int size) {
  if (!fb) return -1;
  if (size <= 0) return 0;
  int rc;
  if (fb->ssl)
    rc = ssl_write(fb->ssl, bytes, size);
  else if (fb->fd < 0)
    rc = -1;
  else
    rc = nwrite(fb->fd, bytes, size);
  if (rc != size) {
    xlog(XLOG_DEBUG, "%s: wrote %d of %d, fd=%d, errno=%d\n", "xbwrite", rc, size, fb->fd, errno);
    return rc < 0 ? -1 : rc;
  }
  return rc;
}

int xbwrite_vbuf(KIVSocket *fb, const vbuf_t *vbuf) {
  return xbwrite(fb, vbuf_tostring(vbuf), static_cast<int>(vbuf_length(vbuf)));
}
