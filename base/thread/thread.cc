// The thread wrapper and the thread table.
//
// Module state: `zrtthread_table` (handles of every worker that may still run, guarded by
// `tablelock`) and `tojoin` (finished joinable workers; its permanent lock is the creation lock).
// A handle leaves the table before its thread is joined, and a detaching worker removes its own
// handle as its very last step, so cancel requests made under `tablelock` only reach threads that
// have not been joined. `tablelock` is static so that it outlives every worker.
#include <pthread.h>
#include <stdlib.h>

#include <mutex>

#include "base/net/dnstype.h"
#include "base/log.h"
#include "base/thread/deadline.h"
#include "base/thread/threadtype.h"

// Resolver state exists only in programs that link the resolver.

namespace {

constexpr int kShutdownWaitTries = 50;  // 100 ms each

list_t *tojoin = nullptr;
pbuf_t *zrtthread_table = nullptr;
mutex_t tablelock = MUTEX_INITIALIZER;
std::mutex init_mutex;  // zrtthread_init against zrtthread_shutdown

void free_handle(void *p) {
  zrtthread_t *handle = static_cast<zrtthread_t *>(p);
  if (!handle) return;
  free(handle->thread);
  free(handle);
}

void keep_item(void *) {}

// REQUIRES: tablelock held.
bool registered_locked(const zrtthread_t *handle) {
  for (int i = 0; i < pbuf_size(zrtthread_table); i++)
    if (pbuf_getat(zrtthread_table, i) == handle) return true;
  return false;
}

int table_size() {
  MutexGuard guard(&tablelock);
  return pbuf_size(zrtthread_table);
}

// The end of a worker, run by the destructor so that it also runs when the thread is cancelled.
class WorkerEnd {
 public:
  explicit WorkerEnd(zrtthread_t *handle) : handle_(handle) {}
  WorkerEnd(const WorkerEnd &) = delete;
  WorkerEnd &operator=(const WorkerEnd &) = delete;
  void returned(int rc) {
    returned_ = true;
    rc_ = rc;
  }
  ~WorkerEnd() {
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    xlog(XLOG_DEBUG2, "%s: worker for thread %08lx is closing down\n", "zrtthread_worker",
         static_cast<unsigned long>(pthread_self()));
    dns_cleanup_thread();
    if (!returned_ || rc_ != 0) {
      list_insertx(tojoin, handle_);  // joined by the next create or the shutdown
      return;
    }
    pthread_detach(pthread_self());
    {
      MutexGuard guard(&tablelock);
      pbuf_remove2(zrtthread_table, handle_, PBUF_NOFREE);
    }
    free_handle(handle_);
  }

 private:
  zrtthread_t *handle_;
  bool returned_ = false;
  int rc_ = 1;
};

void *zrtthread_worker(void *arg) {
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  zrtthread_t *handle = static_cast<zrtthread_t *>(arg);
  // Wait until the creator has put the handle in the table.
  list_lock(tojoin);
  list_unlock(tojoin);
  thread_loglevel = xloglevel;

  // A cancelled worker is unwound through `end`, whose destructor finishes the thread. Worker
  // functions do not throw (an exception ending a thread ends the process).
  WorkerEnd end(handle);
  end.returned(handle->func(handle->ptr, handle));
  return nullptr;
}

}  // namespace

void zrtthread_init(void) {
  std::lock_guard<std::mutex> guard(init_mutex);
  xlog(XLOG_DEBUG, "%s: enter\n", "zrtthread_init");
  if (tojoin) return;
  tojoin = list_create(LISTTYPE_LL, nullptr, keep_item);
  MutexGuard table_guard(&tablelock);
  zrtthread_table = pbuf_create(256, 256, free_handle);
}

int zrtthread_create(int (*func)(void *ptr, void *self), void *ptr) {
  if (!func) return -1;
  if (!tojoin) {
    xlog(XLOG_CRITICAL, "zrtthread_create: tojoin is NULL\n");
    zrtthread_init();
  }
  zrtthread_t *handle = static_cast<zrtthread_t *>(calloc(1, sizeof(zrtthread_t)));
  handle->thread = static_cast<pthread_t *>(calloc(1, sizeof(pthread_t)));
  handle->ptr = ptr;
  handle->func = func;

  list_lock(tojoin);
  zrtthread_joinzombies();
  int rc = pthread_create(handle->thread, nullptr, zrtthread_worker, handle);
  if (rc != 0) {
    xlog(XLOG_CRITICAL, "%s: Could not create thread! Has system limits been reached? (%d)\n",
         "zrtthread_create", table_size());
    free_handle(handle);
    list_unlock(tojoin);
    return -1;
  }
  int count;
  {
    MutexGuard guard(&tablelock);
    pbuf_append(zrtthread_table, handle);
    count = pbuf_size(zrtthread_table);
  }
  xlog(XLOG_DEBUG2, "%s: created thread %d: %p (%ld)\n", "zrtthread_create", count,
       static_cast<void *>(handle), static_cast<long>(*handle->thread));
  list_unlock(tojoin);
  return 0;
}

void zrtthread_joinzombies(void) {
  while (zrtthread_t *handle = static_cast<zrtthread_t *>(list_extractfirst(tojoin))) {
    xlog(XLOG_DEBUG2, "zrtthread_join: thread %p (%ld)\n", static_cast<void *>(handle),
         static_cast<long>(*handle->thread));
    int remains;
    {
      MutexGuard guard(&tablelock);
      pbuf_remove2(zrtthread_table, handle, PBUF_NOFREE);
      remains = pbuf_size(zrtthread_table);
    }
    int rc = pthread_join(*handle->thread, nullptr);
    xlog(XLOG_DEBUG, "zrtthread_join: ret=%d %p %d remains\n", rc, static_cast<void *>(handle),
         remains);
    free_handle(handle);
  }
}

void zrtthread_cancel(void *p, void *) {
  zrtthread_t *handle = static_cast<zrtthread_t *>(p);
  if (!handle) return;
  MutexGuard guard(&tablelock);
  if (registered_locked(handle) && *handle->thread) pthread_cancel(*handle->thread);
}

void zrtthread_cancelpthread(pthread_t thread) {
  MutexGuard guard(&tablelock);
  for (int i = 0; i < pbuf_size(zrtthread_table); i++) {
    auto *handle = static_cast<zrtthread_t *>(pbuf_getat(zrtthread_table, i));
    if (handle && pthread_equal(*handle->thread, thread)) {
      pthread_cancel(thread);
      return;
    }
  }
}

void zrtthread_shutdown(void) {
  std::lock_guard<std::mutex> guard(init_mutex);
  xlog(XLOG_DEBUG, "zrtthread_shutdown: enter\n");
  if (!tojoin) return;
  zrtthread_joinzombies();
  {
    MutexGuard table_guard(&tablelock);
    for (int i = 0; i < pbuf_size(zrtthread_table); i++)
      if (auto *handle = static_cast<zrtthread_t *>(pbuf_getat(zrtthread_table, i)))
        pthread_cancel(*handle->thread);
  }
  for (int i = 0; i < kShutdownWaitTries && table_size() > 0; i++) {
    xpause(100);
    zrtthread_joinzombies();
  }
  {
    MutexGuard table_guard(&tablelock);
    int remaining = pbuf_size(zrtthread_table);
    if (remaining > 0) {
      for (int i = 0; i < remaining; i++) {
        auto *handle = static_cast<zrtthread_t *>(pbuf_getat(zrtthread_table, i));
        if (handle)
          xlog(XLOG_WARNING, "%s: thread %p (%ld) is still running, its state is kept\n",
               "zrtthread_shutdown", static_cast<void *>(handle), static_cast<long>(*handle->thread));
      }
      return;
    }
    pbuf_free_ptr(&zrtthread_table);
  }
  kivlist_free(tojoin);
  tojoin = nullptr;
  xlog(XLOG_DEBUG, "zrtthread_shutdown: after\n");
}

int zrtthread_table_size(void) { return table_size(); }

int zrtthread_is_registered(const zrtthread_t *handle) {
  MutexGuard guard(&tablelock);
  return registered_locked(handle) ? 1 : 0;
}

int zrtthread_setcancel(int enable) {
  int old = PTHREAD_CANCEL_DISABLE;
  pthread_setcancelstate(enable ? PTHREAD_CANCEL_ENABLE : PTHREAD_CANCEL_DISABLE, &old);
  return old == PTHREAD_CANCEL_ENABLE ? 1 : 0;
}
