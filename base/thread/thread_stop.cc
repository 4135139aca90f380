// The stop protocol of workers that keep a state word: the stop bit, a wake-up of the worker's
// input list (and a shutdown of its socket), then polling until the worker reports that it is
// dead. A worker that does not stop in time is reported, never assumed stopped.
#include <sys/socket.h>

#include "base/thread/deadline.h"
#include "base/log.h"
#include "base/thread/threadtype.h"

namespace {

constexpr int kPollMsecs = 100;
constexpr int kDefaultTries = 100;
constexpr int kTriesPerWarning = 100;  // 10 seconds

int read_state(mutex_t *lock, const int *state) {
  mutex_lock(lock);
  int value = *state;
  mutex_unlock(lock);
  return value;
}

}  // namespace

void thread_signal_one(mutex_t *lock, int *state, list_t *list) {
  if (!state) return;
  mutex_lock(lock);
  *state |= ZRTTHREADSTATE_STOP_REQUESTED;
  mutex_unlock(lock);
  list_wakeup(list);
}

int thread_wait_for_one2(mutex_t *lock, int *state, int maxtries) {
  if (!state) return 0;
  int tries = 0;
  int value = 0;
  for (; maxtries <= 0 || tries < maxtries; tries++) {
    xpause(kPollMsecs);
    value = read_state(lock, state);
    if (value == ZRTTHREADSTATE_DEAD) {
      xlog(XLOG_DEBUG2, "%s: exit after %d tries\n", "thread_wait_for_one", tries);
      return 0;
    }
    xlog(XLOG_DEBUG2, "%s: Still not dead (in state %d - 0x%02x), waiting a while\n",
         "thread_wait_for_one", value, value);
    if (maxtries <= 0 && (tries + 1) % kTriesPerWarning == 0)
      xlog(XLOG_WARNING, "%s: worker still not dead after %d seconds (state %d - 0x%02x), waiting on\n",
           "thread_wait_for_one", (tries + 1) * kPollMsecs / 1000, value, value);
  }
  xlog(XLOG_DEBUG2, "%s: exit after %d tries\n", "thread_wait_for_one", tries);
  xlog(XLOG_WARNING, "%s: worker did not stop within %d ms (state %d - 0x%02x)\n",
       "thread_wait_for_one", tries * kPollMsecs, value, value);
  return -1;
}

int thread_wait_for_one(mutex_t *lock, int *state) {
  return thread_wait_for_one2(lock, state, kDefaultTries);
}

int thread_stopone(mutex_t *lock, int *state, list_t *list) {
  return thread_stopone2(lock, state, list, -1);
}

int thread_stopone2(mutex_t *lock, int *state, list_t *list, int fd) {
  thread_signal_one(lock, state, list);
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
  return thread_wait_for_one(lock, state);
}
