// Group commit: the leader/follower queue of group_commit.h.
#include "message/store/group_commit.h"

#include <vector>

// Blocks the calling thread until its item is done, either written in another caller's group or,
// as leader, by running the whole group on this thread.
int group_commit_submit(group_commit_t *gc, group_commit_item_t *item, group_commit_run_t run,
                        void *arg) {
  std::unique_lock<std::mutex> l(gc->mu);
  gc->queue.push_back(item);
  while (!item->done && (gc->leading || gc->queue.front() != item)) gc->changed.wait(l);
  if (item->done) return item->rc;
  gc->leading = true;
  // Copied out because run works unlocked, while newcomers push onto the queue.
  std::vector<group_commit_item_t *> group(gc->queue.begin(), gc->queue.end());
  gc->queue.clear();
  l.unlock();
  run(arg, group.data(), (int)group.size());
  l.lock();
  gc->leading = false;
  for (group_commit_item_t *i : group) i->done = true;
  gc->changed.notify_all();
  return item->rc;
}
