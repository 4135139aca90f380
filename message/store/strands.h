// strands: the completion workers of the group commit. Each completion carries the key its saver
// gave (the receiving instance, or the connector): the completions of one key form a strand and
// run one at a time, in the order they were posted (the commit order); strands of different keys
// run side by side on a few worker threads, so a completion that blocks holds up its own key
// only while the other workers go on with the rest.
//
// A strand is in one of three states: idle (nothing queued), ready (queued, on the ready list)
// or held (a worker runs it; completions posted meanwhile queue behind and that worker runs them
// next). A strand is never on the ready list and held at once, so one key never runs on two
// workers. The poster wakes one sleeping worker per batch; a worker that takes a strand while
// more are ready wakes the next, so a batch for many keys spreads without the poster paying a
// wake-up for each.
//
// `mu` guards the strand table, the ready list, the queues, the flags and the threads; it is
// never held while a completion runs. Posting is safe from any thread; stop from any thread but
// a worker. Internal to the message store.
#ifndef KIV_MESSAGE_STORE_STRANDS_H
#define KIV_MESSAGE_STORE_STRANDS_H

#include <stddef.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qe_store {

// One completion to run: done(arg, rc), in the strand of key.
struct StrandTask {
  const void *key;
  void (*done)(void *arg, int rc);
  void *arg;
  int rc;
};

class Strands {
 public:
  // workers: the number of worker threads (at least 1); on_thread runs first on each of them.
  Strands(int workers, void (*on_thread)());
  ~Strands();
  Strands(const Strands &) = delete;
  Strands &operator=(const Strands &) = delete;

  // Queues the n tasks, each behind the earlier ones of its key, and starts the workers if they
  // are not running.
  void post(const StrandTask *tasks, size_t n);

  // Returns once every task posted before the call has run, then stops and joins the workers.
  // Tasks posted while it waits run too. A later post starts them again. REQUIRES: not on a
  // worker.
  void stop();

  // The number of worker threads.
  int workers() const { return nworkers_; }

  // fork: the parent holds mu across the fork; the child forgets the threads and the tasks (they
  // are the parent's).
  void fork_prepare();
  void fork_parent();
  void fork_child();

 private:
  struct Strand {
    std::vector<StrandTask> queue;
    Strand *next_ready = nullptr;
    bool scheduled = false;  // ready or held
  };

  void run();
  void start_locked();        // REQUIRES: mu held
  void push_ready(Strand *s);  // REQUIRES: mu held
  void prune_locked();        // REQUIRES: mu held

  const int nworkers_;
  void (*const on_thread_)();
  std::mutex mu;
  std::condition_variable work;  // a strand became ready, or stopping
  std::unordered_map<const void *, std::unique_ptr<Strand>> strands_;
  Strand *ready_head_ = nullptr, *ready_tail_ = nullptr;
  std::vector<std::thread> threads_;
  int idle_ = 0;  // workers waiting on work
  bool running_ = false;
  bool stopping_ = false;
};

}  // namespace qe_store

#endif  // KIV_MESSAGE_STORE_STRANDS_H
