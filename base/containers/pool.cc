// Resource pools: fetch with direct hand-off to queued waiters, release, signals, and the
// registry of pools by name.
#include "base/pool.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "base/log/profiling.h"
#include "base/tree.h"

namespace {

using steady = std::chrono::steady_clock;

// Lends resources from named pools, each guarded by its own lock and condition. A fetch takes an
// idle resource, creates one while size is below maxsize, or queues until a release hands it one
// directly. size counts idle and borrowed resources plus the slots reserved by running creators,
// so size and maxsize together decide who may create and what a release destroys. A pending signal
// holds back fetches until every resource has come home. The registry has a separate lock, which
// does not guard the pools' contents.
constexpr int kRoundMsecs = 1000;  // the longest single sleep of a fetch

// QUEUED means the waiter is in pool->waiting. HANDED carries a resource that is already the
// waiter's own; RETRY only tells it to look at the pool again and reserves nothing.
enum waiter_state { WAITER_IDLE, WAITER_QUEUED, WAITER_HANDED, WAITER_RETRY };

// One fetcher, on its own stack; queued in pool->waiting while it waits.
struct pool_waiter_t {
  resource_t resource = nullptr;  // handed over by a release
  waiter_state state = WAITER_IDLE;
};

tree_t *pools = nullptr;
std::mutex pools_lock;

void destroy_resource(const pool_t *pool, resource_t resource) {
  if (pool->destructor)
    pool->destructor(resource);
  else
    free(resource);
}

// REQUIRES: lock held. Give resource (null: a free slot to create in) to the longest-waiting
// fetcher. Returns false when nobody waits.
bool wake_first(pool_t *pool, resource_t resource) {
  auto *waiter = static_cast<pool_waiter_t *>(pbuf_extractfirst(&pool->waiting));
  if (!waiter) return false;
  waiter->resource = resource;
  waiter->state = resource ? WAITER_HANDED : WAITER_RETRY;
  // All fetchers share one condition, so all are woken, and each looks at its own state to see
  // whether it was chosen.
  zrtcond_broadcast_locked(&pool->lock);
  return true;
}

void wake_all(pool_t *pool) {
  // Ends because each call takes one waiter out of the queue and the held lock keeps new ones from
  // joining.
  while (wake_first(pool, nullptr)) {
  }
}

// REQUIRES: lock held. Clear a pending signal once every resource has been signalled.
void settle_signal(pool_t *pool) {
  // With 3 resources and 2 idle the signal stays pending; when the third comes back, 3 < 3 fails
  // and it is cleared.
  if (!pool->signal_func || pbuf_size(&pool->available) < pool->size) return;
  xlog(XLOG_DEBUG2, "%s: last resource signalled\n", "pool_release");
  pool->signal_func = nullptr;
  pool->signal_arg = nullptr;
  // Fetchers held back by the signal need not be in the queue, so wake_first would not reach them.
  zrtcond_broadcast_locked(&pool->lock);
}

// REQUIRES: lock held. Leave the queue of waiters when still in it.
void leave_queue(pool_t *pool, pool_waiter_t *me) {
  // The waiter lives on the fetcher's stack, so the queue must not keep its address after the
  // fetch returns.
  if (me->state != WAITER_QUEUED) return;
  pbuf_remove2(&pool->waiting, me, PBUF_NOFREE);
  me->state = WAITER_IDLE;
}

// REQUIRES: lock held. Sleep until woken, at most a round and at most until the deadline.
// Returns false when the deadline had passed already.
bool wait_round(pool_t *pool, steady::time_point deadline, int cap_msecs) {
  // Rounds down to whole milliseconds, so less than one left counts as expired. A wait that runs
  // out still gives true; the caller looks at the pool once more before trying again.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
  if (left <= 0) return false;
  zrtcond_wait(&pool->lock, static_cast<int>(std::min<long long>(left, cap_msecs)));
  return true;
}

void pool_release_record(void *p) {
  pool_t *pool = static_cast<pool_t *>(p);
  if (!pool) return;
  zrtcond_destroy(&pool->lock);
  // Only idle resources are in available; borrowed ones are not destroyed here.
  for (int i = 0; i < pbuf_size(&pool->available); i++)
    if (resource_t r = pbuf_getat(&pool->available, i)) destroy_resource(pool, r);
  pbuf_destroy(&pool->available);
  pbuf_destroy(&pool->waiting);
  vbuf_freeptr(&pool->name);
  free(pool);
}

void complete_probe(profiling_t *probe, const pool_t *pool) {
  if (!profiling_enabled) return;
  vbuf_t label;
  vbuf_init0(&label);
  vbuf_append(&label, "fetch from pool ");
  vbuf_appendbuf(&label, &pool->name);
  profiling_complete(probe, &label);
  vbuf_freeptr(&label);
}

}  // namespace

pool_t *pool_create(slice_t name, int maxsize, resource_creator_t creator, void *create_arg,
                    resource_destructor_t destructor) {
  pool_t *pool = static_cast<pool_t *>(calloc(1, sizeof(pool_t)));
  if (!pool) return nullptr;
  pool->maxsize = maxsize;
  zrtcond_init(&pool->lock);
  pbuf_init(&pool->available, 0, 0, PBUF_NOFREE);
  pbuf_init(&pool->waiting, 0, 0, PBUF_NOFREE);
  pool->creator = creator;
  pool->create_arg = create_arg;
  pool->destructor = destructor;
  vbuf_init0(&pool->name);
  if (name.len > 0) {
    vbuf_set_slice(&pool->name, name);
  } else {
    // A nameless pool is named after the bytes of its own address, which no other live pool
    // shares. With 8-byte pointers that is 16 digits, and hex has 17 places for the final null.
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&pool);
    char hex[2 * sizeof(pool) + 1];
    for (size_t i = 0; i < sizeof(pool); i++) snprintf(hex + 2 * i, 3, "%02X", bytes[i]);
    vbuf_append(&pool->name, hex);
  }

  // Held over both the lookup and the insertion, so two threads can't register the same name.
  std::lock_guard<std::mutex> guard(pools_lock);
  if (!pools) pools = tree_create(pool_release_record);
  if (tree_getvalue(pools, &pool->name)) {
    xlog(XLOG_ERROR, "%s: a pool named `%s' exists already\n", "pool_create",
         vbuf_notnull(&pool->name));
    pool_release_record(pool);
    return nullptr;
  }
  tree_setvalue(pools, &pool->name, pool);
  return pool;
}

resource_t pool_fetch(pool_t *pool) { return pool_fetch2(pool, POOL_FETCH_MSECS); }

resource_t pool_fetch2(pool_t *pool, int msecs) {
  if (!pool) return nullptr;
  xlog(XLOG_DEBUG2, "%s: enter for pool `%s'\n", "pool_fetch", vbuf_notnull(&pool->name));
  profiling_t probe;
  profiling_init(&probe);
  profiling_start(&probe);
  // A timeout of zero or less still takes an idle resource or creates one, but never sleeps.
  steady::time_point deadline = steady::now() + std::chrono::milliseconds(std::max(msecs, 0));

  pool_waiter_t me;
  resource_t resource = nullptr;
  int failures = 0;
  bool timed_out = false;
  zrtcond_lock(&pool->lock);
  for (;;) {
    // Tested before timed_out: a resource may be handed over just as the last wait expires, and
    // would otherwise be lost.
    if (me.state == WAITER_HANDED) {
      resource = me.resource;
      break;
    }
    if (timed_out) break;
    if (pool->signal_func) {
      xlog(XLOG_DEBUG2, "%s: busy signalling resources, waiting a while\n", "pool_fetch");
      timed_out = !wait_round(pool, deadline, kRoundMsecs);
      continue;
    }
    if (pbuf_size(&pool->available) > 0) {
      // Being served, the fetcher must not stay queued, or a release could hand it a second
      // resource.
      leave_queue(pool, &me);
      resource = pbuf_extractlast(&pool->available);
      break;
    }
    // A cleared pool, or one resized to zero, makes fetches return null at once instead of
    // waiting.
    if (pool->maxsize <= 0) break;
    if (pool->size < pool->maxsize) {
      // Has to happen before unlocking, so that no release hands a resource to a fetcher busy in
      // the creator.
      leave_queue(pool, &me);
      pool->size++;  // the slot is ours while the creator runs unlocked
      zrtcond_unlock(&pool->lock);
      resource = pool->creator ? pool->creator(pool->create_arg) : nullptr;
      zrtcond_lock(&pool->lock);
      if (resource) {
        xlog(XLOG_DEBUG, "%s: created new resource %p (%d of %d)\n", "pool_fetch", resource,
             pool->size, pool->maxsize);
        break;
      }
      pool->size--;
      // Giving back the slot lowers size, which may leave every remaining resource idle and so
      // complete a signal.
      settle_signal(pool);
      xlog(XLOG_WARNING, "%s: resource couldn't be created, waiting a while\n", "pool_fetch");
      if (++failures >= POOL_CREATE_TRIES || !wait_round(pool, deadline, kRoundMsecs)) {
        xlog(XLOG_ERROR, "%s: giving up on pool `%s' after %d failed creations\n", "pool_fetch",
             vbuf_notnull(&pool->name), failures);
        wake_first(pool, nullptr);  // the slot is free for the next waiter to try
        break;
      }
      continue;
    }
    // A fetcher keeps its place over several rounds, but one woken with RETRY that finds nothing
    // joins again at the end.
    if (me.state != WAITER_QUEUED) {
      pbuf_append(&pool->waiting, &me);
      me.state = WAITER_QUEUED;
    }
    timed_out = !wait_round(pool, deadline, kRoundMsecs);
  }
  leave_queue(pool, &me);
  zrtcond_unlock(&pool->lock);

  xlog(XLOG_DEBUG, "%s: return %p\n", "pool_fetch", resource);
  complete_probe(&probe, pool);
  profiling_release(&probe);
  return resource;
}

void pool_release(pool_t *pool, resource_t resource) {
  if (!pool || !resource) return;
  resource_t surplus = nullptr;
  zrtcond_lock(&pool->lock);
  xlog(XLOG_DEBUG2, "%s: enter, returning %p\n", "pool_release", resource);
  // Happens after the pool shrank. With maxsize cut from 5 to 3 and size 5, the first two releases
  // destroy their resource and the third returns it to the idle ones.
  if (pool->size > pool->maxsize) {
    xlog(XLOG_DEBUG2, "%s: using %d resources with max at %d, destroying one\n", "pool_release",
         pool->size, pool->maxsize);
    pool->size--;
    surplus = resource;
    settle_signal(pool);
  } else {
    pbuf_append(&pool->available, resource);
    if (pool->signal_func) {
      // Runs with the pool's lock held, before the resource can go to another fetcher.
      pool->signal_func(resource, pool->signal_arg);
      settle_signal(pool);
    }
    xlog(XLOG_DEBUG2, "%s: now there are %d resources available\n", "pool_release",
         pbuf_size(&pool->available));
    // The longest waiter gets the resource under the same lock, so a newly arriving fetch can't
    // take it first. While a signal is pending the resource stays idle.
    if (!pool->signal_func && pbuf_size(&pool->waiting) > 0)
      wake_first(pool, pbuf_extractlast(&pool->available));
  }
  zrtcond_unlock(&pool->lock);
  // Outside the lock, so a slow destructor doesn't hold up other users of the pool.
  if (surplus) destroy_resource(pool, surplus);
}

// For a borrowed resource that is not to be reused; it must not be among the idle ones. The freed
// slot lets one waiter try to create a replacement.
void pool_kill(pool_t *pool, resource_t resource) {
  if (!pool || !resource) return;
  xlog(XLOG_DEBUG, "%s: enter for resource %p\n", "pool_kill", resource);
  zrtcond_lock(&pool->lock);
  pool->size--;
  settle_signal(pool);
  if (pool->size < pool->maxsize) wake_first(pool, nullptr);
  zrtcond_unlock(&pool->lock);
  destroy_resource(pool, resource);
}

void pool_resize(pool_t *pool, int newsize) {
  if (!pool) return;
  zrtcond_lock(&pool->lock);
  pool->maxsize = newsize;
  if (newsize <= 0) {
    wake_all(pool);
  } else {
    // Wakes one waiter per free slot: growing to 5 with size 3 wakes at most 2. Shrinking destroys
    // nothing here; pool_release drops the surplus.
    for (int free_slots = newsize - pool->size; free_slots > 0 && wake_first(pool, nullptr);
         free_slots--) {
    }
  }
  zrtcond_unlock(&pool->lock);
}

void pool_signal(pool_t *pool, pbuf_func_foreach_t func, void *arg) {
  if (!pool || !func) return;
  zrtcond_lock(&pool->lock);
  int idle = pbuf_size(&pool->available);
  for (int i = 0; i < idle; i++) func(pbuf_getat(&pool->available, i), arg);
  xlog(XLOG_DEBUG2, "%s: signalled %d of %d resources\n", "pool_signal", idle, pool->size);
  // Borrowed resources get their call when they are released. Until the last one is back, new
  // fetches wait. A signal still pending from before is replaced.
  if (idle < pool->size) {
    pool->signal_func = func;
    pool->signal_arg = arg;
  }
  zrtcond_unlock(&pool->lock);
}

int pool_size(pool_t *pool) {
  if (!pool) return 0;
  zrtcond_lock(&pool->lock);
  int size = pool->size;
  zrtcond_unlock(&pool->lock);
  return size;
}

// For callers that already hold the pool's lock.
int pool_size_locked(const pool_t *pool) { return pool ? pool->size : 0; }

void pool_clear(pool_t *pool) {
  if (!pool) return;
  xlog(XLOG_DEBUG2, "%s: clearing pool at %p\n", "pool_clear", static_cast<void *>(pool));
  std::vector<resource_t> idle;
  zrtcond_lock(&pool->lock);
  // Closes the pool first: waiters return null, and borrowed resources are destroyed as they are
  // released because size then exceeds maxsize.
  pool->maxsize = 0;
  while (pbuf_size(&pool->available) > 0) idle.push_back(pbuf_extractlast(&pool->available));
  pool->size -= static_cast<int>(idle.size());
  if (pool->size > 0)
    xlog(XLOG_DEBUG2, "%s: clearing pool at %p has size %d but no available resources\n",
         "pool_clear", static_cast<void *>(pool), pool->size);
  settle_signal(pool);
  wake_all(pool);
  zrtcond_unlock(&pool->lock);
  for (resource_t r : idle) destroy_resource(pool, r);
}

void pools_remove(const char *name) {
  if (!name) return;
  vbuf_t key;
  vbuf_init0(&key);
  vbuf_append(&key, name);
  {
    std::lock_guard<std::mutex> guard(pools_lock);
    tree_remove(pools, &key, nullptr);
  }
  vbuf_freeptr(&key);
}

void pools_shutdown(void) {
  // pools_lock is not recursive, so a resource destructor run by this teardown must not create or
  // remove pools.
  std::lock_guard<std::mutex> guard(pools_lock);
  xlog(XLOG_DEBUG2, "%s: enter for %d pools\n", "pools_shutdown", tree_count(pools));
  tree_free_ptr(&pools);
}
