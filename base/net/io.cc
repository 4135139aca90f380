// Descriptor polling, complete reads and writes (also of gathered pieces), and the buffered exact
// reads of a handle.
//
// The read buffer of a handle is filled by trying a non-blocking read first and waiting with poll
// only when nothing is there, so a busy connection costs one system call per buffer fill; the
// reads of an event loop (fb_read_ready) never wait at all and leave the polling to the loop.
// Polls wait to the microsecond (ppoll). A read of zero bytes is always end of file. Writes to a
// socket likewise try first and poll only when the socket takes nothing; a gathered write goes out
// in one sendmsg while the socket takes it all.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "base/io.h"
#include "base/net/io_int.h"
#include "base/log.h"
#include "base/net/xssl.h"

namespace {

// The time left until the deadline, to the microsecond; false once it has passed.
bool remaining_ts(const deadline_t *deadline, struct timespec *ts) {
  struct timeval rem;
  if (deadline_remains(deadline, &rem) < 0) return false;
  ts->tv_sec = rem.tv_sec;
  ts->tv_nsec = rem.tv_usec * 1000L;
  return true;
}

}  // namespace

// The wait is given to ppoll as a timespec, so a wait under a millisecond stays one and is not
// rounded up to a millisecond. Negative seconds wait without limit.
int io_poll(int fd, int for_writing, int secs, int usecs) {
  const bool forever = secs < 0;
  struct timespec wait = {0, 0};
  if (!forever) {
    const long long total = static_cast<long long>(secs) * 1000000 + (usecs > 0 ? usecs : 0);
    wait.tv_sec = static_cast<time_t>(total / 1000000);
    wait.tv_nsec = static_cast<long>(total % 1000000) * 1000L;
  }
  deadline_t deadline;
  deadline_init_usecs(forever ? 0 : secs, forever ? 0 : usecs, &deadline);
  short wanted = for_writing ? POLLOUT : POLLIN;
  int failcount = 0;
  for (;;) {
    struct pollfd pfd = {fd, wanted, 0};
    int rc = ppoll(&pfd, 1, forever ? nullptr : &wait, nullptr);
    if (rc < 0) {
      int err = errno;
      xlog(XLOG_DEBUG2,
           "%s: checked fd %d for %s with timeout %ldus, got rc %d failmask 0x%02x match 0x%02x "
           "value 0x%02x errno %d failcount %d\n",
           "io_poll", fd, for_writing ? "writing" : "reading",
           forever ? -1L : static_cast<long>(wait.tv_sec * 1000000L + wait.tv_nsec / 1000), rc,
           POLLERR | POLLHUP | POLLNVAL, wanted, pfd.revents, err, failcount);
      if (err != EINTR && err != EAGAIN) return -1;
      if (pfd.revents & POLLNVAL) return -2;
      if (err == EAGAIN) xpause(1);
      if (!forever && !remaining_ts(&deadline, &wait)) return 0;
      if (++failcount > 10) xpause(10);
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
    struct timeval rem;
    if (deadline_remains(deadline, &rem) < 0) break;
    int rc = io_poll(fb->fd, 0, static_cast<int>(rem.tv_sec), static_cast<int>(rem.tv_usec));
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

int fb_read_ready(KIVSocket *fb, void *buffer, int size) {
  if (!fb_connected(fb)) return -2;
  if (!buffer || size <= 0) return -1;
  if (fb->rinx >= fb->n) {
    fb->rinx = fb->n = 0;
    fb_set_nonblocking(fb);
    int rc = fb_fill(fb, FB_BUFSIZE);
    if (rc == FB_FILL_RETRY) {
      errno = EAGAIN;
      return -1;
    }
    if (rc <= 0) return -2;  // end of file, or a broken connection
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

namespace {

// A peer that takes nothing for this many 5-second polls in a row is given up.
constexpr int kMaxIdlePolls = 12;

// How a write goes on after a try that moved nothing: 0 try again now, 1 polled and writable,
// else the final result (-1 with errno, or io_poll's negative result).
int wait_writable(int fd, int *idle) {
  int rc = io_poll(fd, 1, 5, 0);
  if (rc < 0) return rc;
  if (rc == 0 && ++*idle >= kMaxIdlePolls) {
    errno = ETIMEDOUT;
    return -1;
  }
  return 1;
}

// One try: a socket never blocks nor raises SIGPIPE; another descriptor (polled writable by the
// caller) is written plainly. *notsock is set once the descriptor turned out not to be a socket.
ssize_t try_write(int fd, const struct iovec *iov, int iovcnt, bool *notsock) {
  if (!*notsock) {
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = const_cast<struct iovec *>(iov);
    msg.msg_iovlen = static_cast<size_t>(iovcnt);
    ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0 || errno != ENOTSOCK) return n;
    *notsock = true;
    errno = EAGAIN;  // polled first from now on
    return -1;
  }
  return writev(fd, iov, iovcnt);
}

// Drop n written bytes from the front of the pieces; the index of the first piece left.
int advance(struct iovec *iov, int iovcnt, int first, size_t n) {
  while (first < iovcnt && n >= iov[first].iov_len) {
    n -= iov[first].iov_len;
    iov[first].iov_len = 0;
    first++;
  }
  if (first < iovcnt && n > 0) {
    iov[first].iov_base = static_cast<char *>(iov[first].iov_base) + n;
    iov[first].iov_len -= n;
  }
  return first;
}

// Every piece on a descriptor, waiting (within kMaxIdlePolls) whenever it takes nothing. 0, or
// the failure (-1 with errno, or io_poll's negative result); *done counts the bytes written.
int write_all(int fd, struct iovec *iov, int iovcnt, size_t *done) {
  bool notsock = false, wait = false;
  int idle = 0, first = 0;
  *done = 0;
  first = advance(iov, iovcnt, first, 0);
  while (first < iovcnt) {
    if (wait) {
      int rc = wait_writable(fd, &idle);
      if (rc < 0) return rc;
    }
    const int count = std::min(iovcnt - first, IOV_MAX);
    ssize_t n = try_write(fd, iov + first, count, &notsock);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        wait = errno != EINTR || wait;
        continue;
      }
      xlog(XLOG_DEBUG2, "%s: write returned %d errno %d\n", "nwrite", static_cast<int>(n), errno);
      return -1;
    }
    if (n > 0) idle = 0;
    wait = notsock;  // a socket is tried again at once, another descriptor polled first
    *done += static_cast<size_t>(n);
    first = advance(iov, iovcnt, first, static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

int nwrite(int fd, const void *bytes, int size) {
  if (size <= 0) return 0;
  struct iovec one = {const_cast<void *>(bytes), static_cast<size_t>(size)};
  size_t done = 0;
  int rc = write_all(fd, &one, 1, &done);
  return rc < 0 ? rc : size;
}

int xbwritev(KIVSocket *fb, struct iovec *iov, int iovcnt, size_t *written) {
  size_t ignored = 0;
  if (written == nullptr) written = &ignored;
  *written = 0;
  if (!fb || iovcnt < 0 || (iovcnt > 0 && !iov)) return -1;
  size_t total = 0;
  for (int i = 0; i < iovcnt; i++) total += iov[i].iov_len;
  if (total == 0) return 0;
  if (total > static_cast<size_t>(INT_MAX)) return -1;
  if (fb->ssl) {
    // One TLS write of the gathered bytes: the record layer frames them together.
    static thread_local std::string gathered;
    gathered.clear();
    for (int i = 0; i < iovcnt; i++)
      gathered.append(static_cast<const char *>(iov[i].iov_base), iov[i].iov_len);
    const int rc = ssl_write(fb->ssl, gathered.data(), static_cast<int>(gathered.size()));
    if (gathered.capacity() > (1u << 20)) std::string().swap(gathered);
    if (rc != static_cast<int>(total)) {
      xlog(XLOG_DEBUG, "%s: wrote %d of %d, fd=%d, errno=%d\n", "xbwritev", rc,
           static_cast<int>(total), fb->fd, errno);
      return -1;
    }
    *written = total;
    return static_cast<int>(total);
  }
  if (fb->fd < 0) return -1;
  const int rc = write_all(fb->fd, iov, iovcnt, written);
  if (rc < 0 || *written != total) {
    xlog(XLOG_DEBUG, "%s: wrote %d of %d, fd=%d, errno=%d\n", "xbwritev",
         static_cast<int>(*written), static_cast<int>(total), fb->fd, errno);
    return -1;
  }
  return static_cast<int>(total);
}

int fd_writev(FaxData *handle, struct iovec *iov, int iovcnt, size_t *written) {
  if (written != nullptr) *written = 0;
  KIVSocket *ref = fd_fb_get(handle);
  if (!ref) return -2;
  const int rc = xbwritev(ref, iov, iovcnt, written);
  fd_fb_release(ref);
  return rc < 0 ? -1 : 0;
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
