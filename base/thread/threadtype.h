// Worker threads: the start wrapper, the process-wide thread table and the stop protocol.
//
// Every worker is started through zrtthread_create, which registers its handle in the table
// before the worker's function runs and gives the thread the general log level. When the
// function ends, the wrapper closes the thread's resolver state and then:
//   - result non-zero (or the thread was cancelled): the handle goes on the join list, and the
//     next zrtthread_create or the shutdown joins the thread and drops the handle;
//   - result 0: the thread detaches itself and drops its own handle from the table.
// A handle is never freed while its thread may still run.
//
// Cancellation is off in every worker except where the worker turns it on around a blocking call
// that holds no lock (zrtthread_setcancel); a pending cancel request is acted upon only there.
// Workers are normally stopped cooperatively: the owner sets ZRTTHREADSTATE_STOP_REQUESTED in
// the worker's state word, wakes its input list (and shuts its socket down), and waits until the
// worker has set the word to exactly ZRTTHREADSTATE_DEAD.
//
// Locks: the creation lock (the permanent lock of the join list) before `tablelock`, which guards
// the table. The stop protocol uses the caller's lock, the one that guards the state word.
#ifndef KIV_BASE_THREADTYPE_H
#define KIV_BASE_THREADTYPE_H

#include <pthread.h>

#include "base/list.h"
#include "base/mutex.h"

typedef struct zrtthread_s {
  pthread_t *thread;  // holder of the thread's id
  void *ptr;          // the caller's argument
  int (*func)(void *ptr, void *self);
} zrtthread_t;

typedef enum thread_state_e {
  ZRTTHREADSTATE_NULL = 0,
  ZRTTHREADSTATE_CONNECTED = 1,
  ZRTTHREADSTATE_IDLE = 2,
  ZRTTHREADSTATE_ERROR = 3,
  ZRTTHREADSTATE_DEAD = 4,
  ZRTTHREADSTATE_BOUND = 8,
  ZRTTHREADSTATE_LAST = 9,
  ZRTTHREADSTATE_PREVENT_BEING_SMALLER_THAN_INT = 2147483647
} thread_state_t;

// OR-ed into a state word to ask its worker to stop.
#define ZRTTHREADSTATE_STOP_REQUESTED 0x40

// ---- the table ----

// Create the join list, the table and its lock. Called once before any worker starts; a
// zrtthread_create without it logs CRITICAL and initialises the table itself.
void zrtthread_init(void);
// Start func(ptr, handle) on a new thread. Returns 0, or -1 when the thread could not be created
// (logged at CRITICAL).
int zrtthread_create(int (*func)(void *ptr, void *self), void *ptr);
// Join every finished worker that waits for it and drop its handle.
void zrtthread_joinzombies(void);
// Ask the handle's thread to cancel (effective only where it turned cancellation on). The second
// argument is ignored (for-each form). A handle no longer in the table is ignored.
void zrtthread_cancel(void *handle, void *unused);
// The same by thread id. The handle stays in the table until its thread has ended.
void zrtthread_cancelpthread(pthread_t thread);
// Join finished workers, ask the others to cancel and wait up to about 5 seconds for them. When
// every worker has ended, the table, the join list and the lock are freed; workers that still
// run are logged at WARNING and their state is kept, so they never touch freed memory.
void zrtthread_shutdown(void);

// Number of handles in the table.
int zrtthread_table_size(void);
// True when the handle is in the table.
int zrtthread_is_registered(const zrtthread_t *handle);

// In a worker: turn cancellation on (1) or off (0); returns the previous setting. Turn it on only
// around a blocking call made without holding any lock, and off again right after.
int zrtthread_setcancel(int enable);

// ---- the stop protocol ----

// Under lock, OR ZRTTHREADSTATE_STOP_REQUESTED into *state; then wake every waiter of list.
void thread_signal_one(mutex_t *lock, int *state, list_t *list);
// Poll *state under lock every 100 ms until it is exactly ZRTTHREADSTATE_DEAD, at most maxtries
// times (maxtries <= 0: without limit, with a WARNING every 10 seconds). Returns 0 when the
// worker is dead, -1 when it did not stop in time (logged at WARNING): the caller must then not
// free anything the worker uses.
int thread_wait_for_one2(mutex_t *lock, int *state, int maxtries);
// thread_wait_for_one2 with 100 tries (about 10 seconds).
int thread_wait_for_one(mutex_t *lock, int *state);
// thread_signal_one, then thread_wait_for_one. Returns 0 when stopped, -1 when not (logged).
int thread_stopone(mutex_t *lock, int *state, list_t *list);
// As thread_stopone, and after the stop bit shut the socket fd down (fd >= 0) so that a worker
// blocked in a read on it returns.
int thread_stopone2(mutex_t *lock, int *state, list_t *list, int fd);

#endif
