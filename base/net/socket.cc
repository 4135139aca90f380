// The connection handle's lifetime and references, and the operations that run under a reference.
//
// The handle's lock guards refcount, flags and the attachment (fd_fb_create, the final release);
// everything else on the handle belongs to whoever holds a reference for reading or writing.
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "base/io.h"
#include "base/log.h"
#include "base/containers/xmalloc.h"
#include "base/net/xssl.h"

// Keeps a connection handle that is one zeroed allocation seen through two types, FaxData and
// KIVSocket. fd_fb_create attaches a descriptor with a refcount of 1; an operation then takes a
// further reference through fd_fb_get and drops it when done. fd_abort only bars new ordinary
// references, while the release that brings the count to 0 tears down TLS and closes the
// descriptor. The memory outlives that and goes with fd_free, which must come last.
FaxData *fd_create(void) {
  KIVSocket *fb = static_cast<KIVSocket *>(log_calloc(1, sizeof(KIVSocket), "fd_create"));
  mutex_init(&fb->lock);
  vbuf_init0(&fb->msgtxt);
  fb->fd = -1;
  fb->nonblock_fd = -1;
  return reinterpret_cast<FaxData *>(fb);
}

// Resetting the flags also lifts an earlier fd_abort, and resetting the indices drops bytes
// buffered before. The refcount of 1 belongs to the attachment itself: an operation takes it to 2
// and back to 1, so it does not close the descriptor.
void fd_fb_create(FaxData *handle, int fd) {
  if (!handle) return;
  KIVSocket *fb = reinterpret_cast<KIVSocket *>(handle);
  MutexGuard guard(&fb->lock);
  __atomic_store_n(&fb->fd, fd, __ATOMIC_RELEASE);
  fb->n = 0;
  fb->rinx = 0;
  __atomic_store_n(&fb->ssl, nullptr, __ATOMIC_RELEASE);
  fb->ssl_version = 0;
  __atomic_store_n(&fb->flags, 0, __ATOMIC_RELEASE);
  fb->refcount = 1;
  fb->nonblock_fd = -1;
}

// The flag test and the increment share one lock hold, so fd_abort cannot slip in between them.
static KIVSocket *fb_get(FaxData *handle, bool even_closing) {
  if (!handle) return nullptr;
  KIVSocket *fb = reinterpret_cast<KIVSocket *>(handle);
  MutexGuard guard(&fb->lock);
  if (!even_closing && (fb->flags & FB_CLOSING)) return nullptr;
  fb->refcount++;
  return fb;
}

KIVSocket *fd_fb_get(FaxData *handle) {
  return fb_get(handle, false);
}

KIVSocket *fd_fb_get_for_close(FaxData *handle) {
  return fb_get(handle, true);
}

// A count already at 0 is left alone. With the last reference, TLS is destroyed before the
// descriptor it was created on is closed.
void fd_fb_release(KIVSocket *ref) {
  if (!ref) return;
  MutexGuard guard(&ref->lock);
  if (ref->refcount <= 0) return;
  if (--ref->refcount > 0) return;
  if (ref->ssl) {
    ssl_destroy(ref->ssl);
    __atomic_store_n(&ref->ssl, nullptr, __ATOMIC_RELEASE);
    ref->ssl_version = 0;
  }
  xbclose(ref);
}

void fd_release_ptr(KIVSocket **refp) {
  if (!refp) return;
  fd_fb_release(*refp);
  *refp = nullptr;
}

void fd_abort(FaxData *handle) {
  if (!handle) return;
  MutexGuard guard(&handle->lock);
  __atomic_fetch_or(&handle->flags, FB_CLOSING, __ATOMIC_RELEASE);
}

void fd_free(FaxData *handle) {
  if (!handle) return;
  free(handle->line);
  mutex_destroy(&handle->lock);
  vbuf_freeptr(&handle->msgtxt);
  free(handle);
}

void fd_free_ptr(FaxData **handlep) {
  if (!handlep) return;
  fd_free(*handlep);
  *handlep = nullptr;
}

void xbclose(KIVSocket *ref) {
  if (!ref || ref->fd == -1) return;
  close(ref->fd);
  __atomic_store_n(&ref->fd, -1, __ATOMIC_RELEASE);
}

void fb_destroy(KIVSocket *ref) {
  free(ref);
}

int fb_isvalid(const KIVSocket *ref) {
  return ref && (ref->fd != -1 || ref->ssl) ? 1 : 0;
}

int fd_ssl_new(FaxData *handle, sslinfo_t *ctx, int is_outgoing, const char *host, vbuf_t *version,
               io_stop_func_t stop, void *stoparg) {
  // The reference keeps the descriptor open through the handshake. The lock is taken only to store
  // the result, so fd_abort need not wait for the handshake.
  KIVSocket *fb = fd_fb_get(handle);
  if (!fb) return 0;
  int number = 0;
  SSL *ssl = ssl_new(ctx, fb->fd, is_outgoing, host, version, &number, stop, stoparg);
  if (ssl) {
    mutex_lock(&fb->lock);
    __atomic_store_n(&fb->ssl, ssl, __ATOMIC_RELEASE);
    fb->ssl_version = number;
    fb->nonblock_fd = -1;  // the handshake may have changed the descriptor's mode
    mutex_unlock(&fb->lock);
  }
  fd_fb_release(fb);
  return ssl ? 1 : 0;
}

// ---- operations under a reference ----

// Holds a reference for the length of one operation.
class FbRef {
 public:
  explicit FbRef(FaxData *handle) : ref_(fd_fb_get(handle)) {}
  ~FbRef() { fd_fb_release(ref_); }
  // A copy would release the same reference twice.
  FbRef(const FbRef &) = delete;
  FbRef &operator=(const FbRef &) = delete;
  KIVSocket *get() const { return ref_; }

 private:
  KIVSocket *ref_;
};

// Returns 0 when all bytes went out, -1 on a short or failed write, -2 when no reference could be
// had. Nothing to write counts as success.
int fd_write(FaxData *handle, const void *bytes, int len) {
  FbRef ref(handle);
  if (!ref.get()) return -2;
  if (!bytes || len <= 0) return 0;
  return xbwrite(ref.get(), bytes, len) == len ? 0 : -1;
}

int fd_write_vbuf(FaxData *handle, const vbuf_t *vbuf) {
  return fd_write(handle, vbuf_tostring(vbuf), static_cast<int>(vbuf_length(vbuf)));
}

int fd_read_line(FaxData *handle, char *buffer, int maxlen, deadline_t *deadline) {
  FbRef ref(handle);
  if (!ref.get()) return -2;
  return nread_linet(ref.get(), buffer, maxlen, deadline);
}

int fd_read_vbuf(FaxData *handle, vbuf_t *vbuf, deadline_t *deadline) {
  FbRef ref(handle);
  if (!ref.get()) return -2;
  return vbuf_readline(vbuf, ref.get(), deadline);
}

// A result of 0 also covers cases that are not probed, such as TLS, where taking a raw byte would
// break the record stream.
int fb_is_closed(FaxData *handle) {
  FbRef ref(handle);
  KIVSocket *fb = ref.get();
  if (!fb || fb->ssl || fb->fd < 0) return 0;
  struct pollfd pfd = {fb->fd, POLLIN, 0};
  if (poll(&pfd, 1, 0) <= 0) return 0;  // not readable at once
  if (!(pfd.revents & (POLLIN | POLLHUP | POLLERR))) return 0;
  // With n and rinx both at 5 the buffer is used up and restarts: the byte read below lands in
  // rbuf[0], n becomes 1, and the byte stays there for the next reader.
  if (fb->rinx > 0 && fb->rinx == fb->n) fb->rinx = fb->n = 0;
  if (fb->n >= FB_BUFSIZE) return 0;
  errno = 0;
  ssize_t rc = read(fb->fd, fb->rbuf + fb->n, 1);
  if (rc > 0) fb->n += static_cast<int>(rc);
  bool closed = rc == 0 || (rc < 0 && errno != EINTR && errno != EAGAIN);
  xlog(XLOG_DEBUG2, "%s: fb_read returned %d continue? %s\n", "fb_is_closed", static_cast<int>(rc),
       closed ? "no" : "yes");
  return closed ? 1 : 0;
}
