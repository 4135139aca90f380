// Group commit: the leader/follower wait of group_commit.h.
#include "message/group_commit.h"

#include <algorithm>

int group_commit_wait(group_commit_t *gc, uint64_t ticket, group_commit_sync_t sync, void *arg) {
  std::unique_lock<std::mutex> l(gc->mu);
  for (;;) {
    if (gc->synced >= ticket) return 0;
    // A sync that began after this write ended without success: the write may not be on disk.
    if (gc->attempted >= ticket) return -1;
    if (gc->syncing) {
      gc->done.wait(l);
      continue;
    }
    gc->syncing = true;
    gc->syncs++;
    l.unlock();
    uint64_t upto = 0;
    bool ok = sync(arg, &upto);
    l.lock();
    gc->syncing = false;
    gc->attempted = std::max(gc->attempted, upto);
    if (ok) gc->synced = std::max(gc->synced, upto);
    gc->done.notify_all();
    // A sync that did not cover this write (none should, the write came first) is tried again.
    if (!ok && upto < ticket) return -1;
  }
}

long group_commit_syncs(group_commit_t *gc) {
  std::lock_guard<std::mutex> l(gc->mu);
  return gc->syncs;
}
