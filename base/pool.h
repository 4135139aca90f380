// pool_t: a named pool of reusable resources (database connections, plug-in workers, engine
// connections) created on demand up to a maximum and shared by many threads.
//
// Invariants: `size` counts every resource that exists or is being created (idle, busy and
// reserved slots); idle resources are in `available` and are reused last released first; while
// `signal_func` is set (a pending signal) no resource is handed out, and each busy resource is
// signalled as it comes back; the signal is cleared as soon as the idle count reaches `size`,
// whichever operation brings that about.
//
// Waiting: a fetch that finds every resource busy queues itself in `waiting` and sleeps on the
// pool's condition; a release hands its resource straight to the longest-waiting fetcher. Every
// fetch has a bound: it gives up with null after its time-out, and after a few failed creations.
// Creators and destructors run outside the lock (a creation reserves its slot first).
//
// Locks: the mutex of `lock` guards every field; signal functions run under it (they may call
// pool_size_locked). The registry of pools by name has a lock of its own, taken alone.
#ifndef KIV_BASE_POOL_H
#define KIV_BASE_POOL_H

#include "base/mutex.h"
#include "base/pbuf.h"
#include "base/text/slice.h"
#include "base/vbuftype.h"

typedef void *resource_t;
typedef resource_t (*resource_creator_t)(void *create_arg);
typedef void (*resource_destructor_t)(resource_t resource);

// The bound of pool_fetch.
#define POOL_FETCH_MSECS 30000
// Creation attempts of one fetch, one second apart, before it gives up.
#define POOL_CREATE_TRIES 3

typedef struct pool_s {
  int size;     // resources that exist or are being created
  int maxsize;  // the most that may exist; <= 0 hands out nothing new
  zrtcond_t lock;     // its mutex guards every field; fetchers wait on it
  pbuf_t available;   // idle resources, PBUF_NOFREE
  pbuf_t waiting;     // queued fetchers, first come first served, PBUF_NOFREE
  resource_creator_t creator;        // null on failure
  resource_destructor_t destructor;  // null: plain free
  void *create_arg;
  pbuf_func_foreach_t signal_func;  // pending signal, null when none
  void *signal_arg;
  vbuf_t name;  // the registry key
} pool_t;

// Create an empty pool and register it under name; an empty name becomes 16 upper-case hex
// digits of the record's address (bytes in memory order). Returns null when a pool of that name
// is registered already (logged): a live pool is never replaced.
pool_t *pool_create(slice_t name, int maxsize, resource_creator_t creator, void *create_arg,
                    resource_destructor_t destructor);

// Take a resource: an idle one, else a new one while below the maximum, else wait for a release
// (first come first served). Null for a null pool, when maxsize <= 0 and nothing is idle, after
// msecs milliseconds (msecs <= 0: no waiting) or after POOL_CREATE_TRIES failed creations.
// Callers must handle null.
resource_t pool_fetch2(pool_t *pool, int msecs);
// pool_fetch2 with POOL_FETCH_MSECS.
resource_t pool_fetch(pool_t *pool);
// Give a resource back; it is destroyed instead while the pool is above its maximum. Null pool or
// resource: nothing.
void pool_release(pool_t *pool, resource_t resource);
// Destroy a resource that must not be reused (a broken connection).
void pool_kill(pool_t *pool, resource_t resource);

// Set the maximum. Growing lets waiting fetches create; shrinking destroys surplus resources as
// they are released.
void pool_resize(pool_t *pool, int newsize);
// Call func(resource, arg) for every idle resource now and for every busy one when it is
// released; until then no resource is handed out.
void pool_signal(pool_t *pool, pbuf_func_foreach_t func, void *arg);
int pool_size(pool_t *pool);
// REQUIRES: the caller holds the pool's lock (inside a signal function).
int pool_size_locked(const pool_t *pool);
// Set the maximum to 0 and destroy every idle resource; busy ones are destroyed when released.
void pool_clear(pool_t *pool);

// ---- the registry ----

// Remove the pool registered under name and release it with its idle resources.
// REQUIRES: no thread uses the pool any more.
void pools_remove(const char *name);
// Release every registered pool.
void pools_shutdown(void);

#endif
