// group_commit: writes in flight together share one sync to disk.
//
// A store hands each write to group_commit_submit, which returns once the write is on disk (or
// failed). Writers queue in arrival order; the writer at the front, when no group is being
// written, becomes the leader: it takes every write queued so far and passes them to the store's
// run function, which makes the writes and one sync for all of them and sets each item's result.
// Writers that arrive meanwhile queue up and form the next group, taken whole by the next leader.
// So one sync serves as many writers as were waiting, and a lone writer pays one sync, as before
// (the scheme LevelDB uses for its synced writers).
//
// `mu` guards the queue, the leader flag and the items' done flags. It is not held while the run
// function runs; the run function takes the store's own lock.
#ifndef KIV_MESSAGE_GROUP_COMMIT_H
#define KIV_MESSAGE_GROUP_COMMIT_H

#include <condition_variable>
#include <deque>
#include <mutex>

typedef struct group_commit_item_s {
  void *write;     // the store's description of the write
  int rc = -1;     // set by the run function: 0 once the write is on disk
  bool done = false;
} group_commit_item_t;

// Makes the n writes of items and one sync for them, setting every item's rc.
typedef void (*group_commit_run_t)(void *arg, group_commit_item_t *const *items, int n);

typedef struct group_commit_s {
  std::mutex mu;
  std::condition_variable changed;
  std::deque<group_commit_item_t *> queue;
  bool leading = false;  // a leader is writing a group
} group_commit_t;

// Queues item and returns its rc once its group was written and synced. Not with the store's
// lock held.
int group_commit_submit(group_commit_t *gc, group_commit_item_t *item, group_commit_run_t run,
                        void *arg);

#endif  // KIV_MESSAGE_GROUP_COMMIT_H
