// group_commit: writes in flight together share one sync to disk.
//
// A store that writes through the page cache numbers each write (group_commit_written, under the
// store's own lock, right after the write) and then waits in group_commit_wait before it reports
// the write done. The first waiter that finds no sync running becomes the leader: it calls the
// store's sync function, which notes (under the store's lock, before it syncs) the number of the
// last write so far; every waiter up to that number is released by that one sync. Writers that
// arrive while a sync runs form the next group, synced by the next leader. So one sync serves as
// many writers as were waiting, and a lone writer pays one sync, as before.
//
// `mu` guards the counters below and the condition; it is never held while the store's lock is
// taken or while the sync runs, so writers keep writing during a sync.
#ifndef KIV_MESSAGE_GROUP_COMMIT_H
#define KIV_MESSAGE_GROUP_COMMIT_H

#include <stdint.h>

#include <condition_variable>
#include <mutex>

// Syncs the store; writes *upto with the number of the last write it covers (the value of
// group_commit_t::written at its start, read under the store's lock). True when the sync succeeded.
typedef bool (*group_commit_sync_t)(void *arg, uint64_t *upto);

typedef struct group_commit_s {
  std::mutex mu;
  std::condition_variable done;
  uint64_t written = 0;    // writes numbered so far (read and changed under the store's lock)
  uint64_t synced = 0;     // every write up to this one is on disk
  uint64_t attempted = 0;  // the last write that a finished sync (good or failed) covered
  bool syncing = false;    // a leader is in the sync function
  long syncs = 0;          // syncs run, for tests and benchmarks
} group_commit_t;

// The number of the write just made. REQUIRES: the store's lock held, right after the write.
static inline uint64_t group_commit_written(group_commit_t *gc) { return ++gc->written; }

// Returns once write number ticket is on disk (0) or a sync that covered it failed (-1). The store's
// lock must not be held.
int group_commit_wait(group_commit_t *gc, uint64_t ticket, group_commit_sync_t sync, void *arg);

// The number of syncs run so far.
long group_commit_syncs(group_commit_t *gc);

#endif  // KIV_MESSAGE_GROUP_COMMIT_H
