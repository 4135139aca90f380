// Strands: the keyed completion queues of strands.h and their worker threads.
#include "message/store/strands.h"

#include <new>

namespace qe_store {

namespace {

// Idle strands are dropped once the table holds this many (keys of instances and connectors
// that are gone; the live ones are far fewer).
constexpr size_t kPruneAt = 1024;

}  // namespace

Strands::Strands(int workers, void (*on_thread)())
    : nworkers_(workers > 0 ? workers : 1), on_thread_(on_thread) {}

Strands::~Strands() { stop(); }

void Strands::push_ready(Strand *s) {
  s->next_ready = nullptr;
  if (ready_tail_)
    ready_tail_->next_ready = s;
  else
    ready_head_ = s;
  ready_tail_ = s;
}

void Strands::prune_locked() {
  for (auto it = strands_.begin(); it != strands_.end();)
    if (!it->second->scheduled)
      it = strands_.erase(it);
    else
      ++it;
}

void Strands::start_locked() {
  running_ = true;
  threads_.reserve((size_t)nworkers_);
  for (int i = 0; i < nworkers_; i++) threads_.emplace_back([this] { run(); });
}

void Strands::post(const StrandTask *tasks, size_t n) {
  if (n == 0) return;
  std::lock_guard<std::mutex> g(mu);
  const void *key = nullptr;
  Strand *s = nullptr;
  bool readied = false;
  for (size_t i = 0; i < n; i++) {
    if (s == nullptr || tasks[i].key != key) {
      key = tasks[i].key;
      std::unique_ptr<Strand> &slot = strands_[key];
      if (!slot) slot = std::make_unique<Strand>();
      s = slot.get();
    }
    s->queue.push_back(tasks[i]);
    if (!s->scheduled) {
      s->scheduled = true;
      push_ready(s);
      readied = true;
    }
  }
  if (!running_)
    start_locked();
  else if (readied && idle_ > 0)
    work.notify_one();
  if (strands_.size() >= kPruneAt) prune_locked();
}

void Strands::run() {
  if (on_thread_) on_thread_();
  std::vector<StrandTask> batch;
  std::unique_lock<std::mutex> l(mu);
  for (;;) {
    while (!ready_head_ && !stopping_) {
      idle_++;
      work.wait(l);
      idle_--;
    }
    Strand *s = ready_head_;
    if (s == nullptr) break;  // stopping, and every strand has run
    ready_head_ = s->next_ready;
    if (!ready_head_) ready_tail_ = nullptr;
    s->next_ready = nullptr;
    if (ready_head_ && idle_ > 0) work.notify_one();  // the next ready strand to the next worker
    batch.swap(s->queue);
    l.unlock();
    for (const StrandTask &t : batch) t.done(t.arg, t.rc);
    batch.clear();
    l.lock();
    // Posted while it ran: behind the other ready strands, still held by nobody else.
    if (s->queue.empty())
      s->scheduled = false;
    else
      push_ready(s);
  }
}

void Strands::stop() {
  std::vector<std::thread> joining;
  {
    std::lock_guard<std::mutex> g(mu);
    if (!running_ || stopping_) return;
    stopping_ = true;
    work.notify_all();
    joining.swap(threads_);
  }
  for (std::thread &t : joining) t.join();
  std::lock_guard<std::mutex> g(mu);
  stopping_ = false;
  running_ = false;
  if (ready_head_) start_locked();  // posted after the last worker left: run by new ones
}

void Strands::fork_prepare() { mu.lock(); }

void Strands::fork_parent() { mu.unlock(); }

void Strands::fork_child() {
  // The parent's workers do not exist here, and may have been waiting: forget them.
  new (&threads_) std::vector<std::thread>();
  new (&work) std::condition_variable();
  strands_.clear();
  ready_head_ = ready_tail_ = nullptr;
  idle_ = 0;
  running_ = false;
  stopping_ = false;
  mu.unlock();
}

}  // namespace qe_store
