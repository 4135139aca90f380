// Stopping an instance's reader thread and waiting for it (cc_closereader).
//
// The reader is stopped cooperatively, never cancelled: it is asked through the abort flag (which
// also marks the connection handle closing), the stop bit in its state word, and a shutdown(2) of
// the socket so that a read blocked on it returns. The caller then waits until the reader says
// DEAD, however long that takes: after the usual rounds the overrun is logged, then again every
// ten seconds. Only a DEAD reader loses its reference, so nothing frees the instance or its
// handle while the reader may still use them.
//
// Runs on the instance's own thread (it serves refresh pauses as the writer while it waits), or
// for a reader that is already DEAD on any thread. Locks: readerlock guards the reader reference
// and is released during every wait; the reader's state word is read under threadlock.
#include <sched.h>
#include <sys/socket.h>

#include "base/thread/deadline.h"
#include "base/io.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/thread/threadtype.h"
#include "connector/core/ccname.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/group/group.h"
#include "connector/session/session.h"

namespace {

constexpr const char *kFunc = "cc_closereader";
constexpr int kRoundMs = 100;
constexpr int kRounds = 300;            // the usual time a reader takes to stop, at most
constexpr int kOverrunLogRounds = 100;  // the overrun is logged every ten seconds

bool running(thread_state_t state) {
  return state != ZRTTHREADSTATE_NULL && state != ZRTTHREADSTATE_DEAD;
}

// Ask the reader to stop: abort flag, stop bit, and the socket shut down under a reference.
void ask_to_stop(connectorchild_t *cc) {
  cc_signalreader(cc);
  // The stop bit goes only into a reader still running: in one that has just said DEAD it would
  // leave a state that is never exactly DEAD again, and every wait for DEAD would last for ever.
  mutex_lock(&cc->threadlock);
  if (running(cc->readerthreadstate))
    cc->readerthreadstate =
        static_cast<thread_state_t>(cc->readerthreadstate | ZRTTHREADSTATE_STOP_REQUESTED);
  mutex_unlock(&cc->threadlock);
  KIVSocket *ref = fd_fb_get_for_close(cc->FD);
  const int fd = ref != nullptr ? __atomic_load_n(&ref->fd, __ATOMIC_ACQUIRE) : -1;
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
  fd_fb_release(ref);
}

}  // namespace

void cc_closereader(connectorchild_t *cc) {
  if (cc == nullptr) return;
  mutex_lock(&cc->readerlock);
  if (cc->readerthread == nullptr) {
    mutex_unlock(&cc->readerlock);
    return;
  }
  thread_state_t state = cc_getreaderstate(cc);
  cc_log(cc, XLOG_DEBUG, "%s: %s Closing reader thread, readerstate 0x%02x, readerthread %p\n",
         kFunc, connector_ccname(cc), state, static_cast<void *>(cc->readerthread));
  if (running(state)) {
    ask_to_stop(cc);
    for (int round = 1;; round++) {
      mutex_unlock(&cc->readerlock);
      connector_checkrefresh(cc, 0);
      xpause(kRoundMs);
      sched_yield();
      mutex_lock(&cc->readerlock);
      state = cc_getreaderstate(cc);
      const int flags = cc_getflags(cc);
      cc_log(cc, XLOG_DEBUG2, "%s: %s Reader thread is in state %d, with flags 0x%02x.\n", kFunc,
             connector_ccname(cc), state, flags);
      if (state == ZRTTHREADSTATE_DEAD) break;
      if (round == kRounds)
        cc_log(cc, XLOG_INFO, "%s: %s Closing reader thread failed, ended in state %d flags 0x%02x\n",
               kFunc, connector_ccname(cc), state, flags);
      else if (round > kRounds && (round - kRounds) % kOverrunLogRounds == 0)
        cc_log(cc, XLOG_INFO,
               "%s: %s Reader thread still running after %d seconds, state %d flags 0x%02x\n",
               kFunc, connector_ccname(cc), round * kRoundMs / 1000, state, flags);
    }
  }
  cc->readerthread = nullptr;
  mutex_unlock(&cc->readerlock);
}
