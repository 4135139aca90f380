// The machine's record: creation with its self-pipe and event base, freeing (a message still
// held goes back to its queue), the hooks and locked reads. The event library is prepared once,
// for threads, before the first base is made.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <event2/event.h>
#include <event2/thread.h>

#include <atomic>
#include <mutex>

#include "base/io.h"
#include "base/log.h"
#include "base/vbuftype.h"
#include "connector/csm.h"
#include "connector/session/csm_int.h"

int csm_libevent_initialized = 0;

namespace {

std::once_flag libevent_once;

void libevent_log(int /*severity*/, const char *msg) {
  xlog(XLOG_DEBUG2, "%s: libevent error: %s\n", "csm_create", msg);
}

void prepare_libevent() {
  event_set_log_callback(libevent_log);
  if (evthread_use_pthreads() != 0)
    xlog(XLOG_ERROR, "%s: libevent error: %s\n", "csm_create", "no thread support");
  __atomic_store_n(&csm_libevent_initialized, 1, __ATOMIC_RELEASE);
}

int set_nonblocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  return fl < 0 ? -1 : fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// The self-pipe's read callback: drain the pipe and leave the loop.
void selfpipe_read(evutil_socket_t fd, short /*what*/, void *arg) {
  csm_t *csm = static_cast<csm_t *>(arg);
  xlog(XLOG_DEBUG2, "%s: breaking the loop with csm at %p\n", "csm_selfpipe_read", (void *)csm);
  // Cleared after the read: a wake posted before the clear wrote nothing or a byte this drain
  // took, and the loop ends here all the same; one posted after it writes a byte of its own. A
  // clear before the read could let the drain take a byte whose mark stays set, and every later
  // wake would then write nothing.
  csm_drain_pipe(fd);
  zrtcond_lock(csm->cond);
  csm->wake_written = 0;
  zrtcond_unlock(csm->cond);
  event_base_loopbreak(csm->event_base);
}

}  // namespace

void csm_drain_pipe(int fd) {
  char buf[1024];
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

csm_t *csm_create(zrtcond_t *cond) {
  csm_t *csm = static_cast<csm_t *>(calloc(1, sizeof(csm_t)));
  if (csm == nullptr) return nullptr;
  csm->threadstate = ZRTTHREADSTATE_IDLE;
  csm->state = CSM_STATE_IDLE;
  csm->cond = cond;
  if (pipe(csm->selfpipe) != 0) {
    xlog(XLOG_ERROR, "%s: Too many connectors or instances defined, please increase 'ulimit -n'\n",
         "csm_create");
    free(csm);
    return nullptr;
  }
  std::call_once(libevent_once, prepare_libevent);
  csm->event_base = event_base_new();
  vbuf_init0(csm->flagbuf);
  // Both ends non-blocking: a drain stops at empty, a wake never waits for room.
  if (csm->event_base == nullptr || set_nonblocking(csm->selfpipe[0]) != 0 ||
      set_nonblocking(csm->selfpipe[1]) != 0) {
    csm_free(csm);
    return nullptr;
  }
  fcntl(csm->selfpipe[0], F_SETFD, FD_CLOEXEC);
  fcntl(csm->selfpipe[1], F_SETFD, FD_CLOEXEC);
  csm->selfpipe_event =
      event_new(csm->event_base, csm->selfpipe[0], EV_READ | EV_PERSIST, selfpipe_read, csm);
  if (csm->selfpipe_event == nullptr || event_add(csm->selfpipe_event, nullptr) != 0) {
    csm_free(csm);
    return nullptr;
  }
  return csm;
}

void csm_free(csm_t *csm) {
  if (csm == nullptr) return;
  // A message still held was never sent: it goes back to its queue, not lost.
  QE *qe = csm_take_qe(csm);
  if (qe != nullptr) {
    if (csm->hooks.putback != nullptr)
      csm->hooks.putback(csm->owner, qe);
    else
      xlog(XLOG_ERROR, "%s: csm at %p freed holding qe at %p that never ran\n", "csm_free",
           (void *)csm, (void *)qe);
  }
  if (csm->read_event != nullptr) event_free(csm->read_event);
  fd_fb_release(static_cast<KIVSocket *>(csm->read_ref));
  if (csm->loop_timer != nullptr) event_free(csm->loop_timer);
  if (csm->read_pause_timer != nullptr) event_free(csm->read_pause_timer);
  if (csm->selfpipe_event != nullptr) event_free(csm->selfpipe_event);
  if (csm->event_base != nullptr) event_base_free(csm->event_base);
  close(csm->selfpipe[0]);
  close(csm->selfpipe[1]);
  vbuf_freeptr(csm->flagbuf);
  free(csm);
}

void csm_set_hooks(csm_t *csm, const csm_hooks_t *hooks, void *owner) {
  if (csm == nullptr) return;
  csm_hooks_merge(&csm->hooks, hooks);
  csm->owner = owner;
}


QE *csm_get_qe(csm_t *csm) {
  if (csm == nullptr) return nullptr;
  zrtcond_lock(csm->cond);
  QE *qe = csm->qe;
  zrtcond_unlock(csm->cond);
  return qe;
}

QE *csm_take_qe(csm_t *csm) {
  if (csm == nullptr) return nullptr;
  zrtcond_lock(csm->cond);
  QE *qe = csm->qe;
  csm->qe = nullptr;
  zrtcond_unlock(csm->cond);
  return qe;
}

int csm_get_state(csm_t *csm) {
  if (csm == nullptr) return -1;
  zrtcond_lock(csm->cond);
  int state = csm->state;
  zrtcond_unlock(csm->cond);
  return state;
}

int csm_get_flags(csm_t *csm) {
  if (csm == nullptr) return 0;
  zrtcond_lock(csm->cond);
  int flags = csm->flags;
  zrtcond_unlock(csm->cond);
  return flags;
}

void csm_hooks_merge(csm_hooks_t *into, const csm_hooks_t *from) {
  if (from == nullptr) return;
#define CSM_TAKE(f) \
  if (from->f != nullptr) into->f = from->f
  CSM_TAKE(connect);
  CSM_TAKE(accept);
  CSM_TAKE(login);
  CSM_TAKE(logout);
  CSM_TAKE(read);
  CSM_TAKE(disconnect);
  CSM_TAKE(send_replies);
  CSM_TAKE(send_qe);
  CSM_TAKE(send_all);
  CSM_TAKE(ops_expired);
  CSM_TAKE(keepalive);
  CSM_TAKE(timedout);
  CSM_TAKE(fetch);
  CSM_TAKE(connect_failed);
  CSM_TAKE(fail);
  CSM_TAKE(putback);
  CSM_TAKE(add_session);
  CSM_TAKE(remove_session);
  CSM_TAKE(proxy_event);
  CSM_TAKE(proxy_logout);
  CSM_TAKE(proxy_find);
  CSM_TAKE(setstate);
  CSM_TAKE(notify);
#undef CSM_TAKE
}
