// The group commit of the message store: the queue of saves in flight, the writer thread that
// writes them in batches with one sync each, the completer thread that runs the completions of
// the asynchronous saves, and the counters.
//
// The writer wakes blocking savers (and flushes) itself right after the write and hands the
// completions of asynchronous saves to the completer, in order. So a blocking saver never waits
// for a completion: a caller may hold a lock that a completion needs (an instance condition held
// across a selection, which the completion's wake-up locks) and still save. The writer runs no
// code of its callers and takes no lock of theirs.
//
// `Committer::mu` guards `queue`, `finished`, the flags and the thread objects. The writer takes
// a batch out under it and writes it without it, so saves handed in meanwhile gather for the next
// write; the completer runs completions without it. Only the writer touches its packing buffers.
#include "message/qe_commit.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"

namespace {

// Saves written with one sync at most. Larger groups gain little (the sync is paid once either
// way) and make the completions of the first ones wait for the copying of the rest.
constexpr size_t kMaxBatch = 2048;
// Removals alone wait this long, or until this many are queued, for company: nobody waits for
// them, and one write for many saves a wake-up and a write each.
constexpr std::chrono::milliseconds kRemoveLinger{2};
constexpr size_t kRemoveBatch = 512;

// A save (qe), a removal (no qe, the key) or a flush mark (neither). A direct completion (a
// blocking saver's or a flush's wake-up) is run by the writer, the others by the completer.
struct Request {
  connector_t *connector;
  QE *qe;
  qe_db_save_done_t done;
  void *arg;
  std::string key;
  bool direct = false;
  int rc = -1;
  bool unpacked = false;  // a save that could not be packed (and so was not written)
};

// A packing buffer, kept by the commit thread from one batch to the next.
struct Buf {
  vbuf_t v;
  Buf() { vbuf_init3(&v, 512, 256); }
  ~Buf() { vbuf_freeptr(&v); }
  Buf(const Buf &) = delete;
  Buf &operator=(const Buf &) = delete;
};

// True on the writer and the completer: a blocking save made there is written on the spot.
thread_local bool on_commit_thread = false;

struct Committer {
  std::mutex mu;
  std::condition_variable wake;      // requests queued, or stopping
  std::condition_variable finished_cv;  // completions due, or the writer ended
  std::deque<Request> queue;
  std::deque<std::vector<Request>> finished;  // written batches' asynchronous completions
  std::thread thread, completer;
  bool running = false;
  bool stopping = false;
  bool writer_done = false;
  size_t urgent = 0;  // queued requests someone waits for (saves, flush marks)
  std::atomic<long> syncs{0};
  std::atomic<long> entries{0};
  // The commit thread's packing buffers and batch items, kept from one batch to the next.
  std::vector<std::unique_ptr<Buf>> bufs;
  std::vector<qe_db_batch_item_t> items;

  Committer() { pthread_atfork(fork_prepare, fork_parent, fork_child); }
  ~Committer() { stop(); }

  static void fork_prepare();
  static void fork_parent();
  static void fork_child();

  void run();
  void complete_loop();
  void commit(std::vector<Request> &batch);
  void dispatch(std::vector<Request> &batch);
  void ensure_running();  // REQUIRES: mu held
  void stop();
};

Committer committer;

int pack_only(connector_t *, QE *, vbuf_t *) { return 0; }

void Committer::commit(std::vector<Request> &batch) {
  const int n = (int)batch.size();
  if (qe_db_has_save_batch()) {
    while (bufs.size() < batch.size()) bufs.push_back(std::make_unique<Buf>());
    items.resize(batch.size());
    int k = 0, saves = 0;
    for (int i = 0; i < n; i++) {
      Request &r = batch[i];
      if (!r.qe) {
        if (r.key.empty()) continue;  // a flush mark
        items[k++] = qe_db_batch_item_t{nullptr, nullptr, nullptr, -1, r.key.c_str()};
        continue;
      }
      if (qe_db_pack_and_store(r.connector, r.qe, &bufs[i]->v, pack_only) != 0) {
        r.rc = -1;  // lost its id text meanwhile: not in the batch
        r.unpacked = true;
        continue;
      }
      items[k++] = qe_db_batch_item_t{r.connector, r.qe, &bufs[i]->v, -1, nullptr};
      saves++;
    }
    if (k > 0) {
      qe_db_save_batch(items.data(), k);
      if (saves > 0) syncs.fetch_add(1, std::memory_order_relaxed);  // removals alone: no sync
      entries.fetch_add(saves, std::memory_order_relaxed);
    }
    k = 0;
    for (Request &r : batch) {
      if (!r.qe && r.key.empty())
        r.rc = 0;  // a flush mark
      else if (!r.unpacked)
        r.rc = items[k++].rc;
    }
    // A buffer that grew for an unusually large record does not stay that large.
    for (int i = 0; i < n; i++)
      if (bufs[i]->v.size > 65536) bufs[i] = std::make_unique<Buf>();
    return;
  }
  // A backend without batches (the queue service) takes the saves one by one (it is never handed
  // removals).
  for (Request &r : batch) {
    if (!r.qe) {
      r.rc = 0;
      continue;
    }
    r.rc = qe_db_save_here(r.connector, r.qe, nullptr);
    syncs.fetch_add(1, std::memory_order_relaxed);
    entries.fetch_add(1, std::memory_order_relaxed);
  }
}

// Wakes the blocking savers of a written batch and hands the other completions on, in order.
void Committer::dispatch(std::vector<Request> &batch) {
  std::vector<Request> later;
  for (Request &r : batch) {
    if (r.direct)
      r.done(r.arg, r.rc);
    else if (r.qe || r.key.empty())
      later.push_back(std::move(r));
  }
  if (later.empty()) return;
  std::lock_guard<std::mutex> g(mu);
  finished.push_back(std::move(later));
  finished_cv.notify_one();
}

void Committer::complete_loop() {
  on_commit_thread = true;
  std::unique_lock<std::mutex> l(mu);
  for (;;) {
    finished_cv.wait(l, [this] { return !finished.empty() || writer_done; });
    if (finished.empty()) break;  // the writer ended and every completion ran
    std::vector<Request> batch = std::move(finished.front());
    finished.pop_front();
    l.unlock();
    for (Request &r : batch) r.done(r.arg, r.rc);
    l.lock();
  }
}

void Committer::run() {
  on_commit_thread = true;
  std::vector<Request> batch;
  batch.reserve(kMaxBatch);
  std::unique_lock<std::mutex> l(mu);
  auto ready = [this] { return urgent > 0 || stopping || queue.size() >= kRemoveBatch; };
  for (;;) {
    wake.wait(l, [this] { return !queue.empty() || stopping; });
    if (queue.empty()) break;  // stopping, and everything is written
    if (!ready()) wake.wait_for(l, kRemoveLinger, ready);
    size_t n = std::min(queue.size(), kMaxBatch);
    batch.assign(queue.begin(), queue.begin() + (long)n);
    queue.erase(queue.begin(), queue.begin() + (long)n);
    for (const Request &r : batch)
      if (r.qe || r.key.empty()) urgent--;
    l.unlock();
    commit(batch);
    dispatch(batch);
    batch.clear();
    l.lock();
  }
  writer_done = true;
  finished_cv.notify_one();
}

void Committer::ensure_running() {
  if (running) return;
  running = true;
  writer_done = false;
  thread = std::thread([this] { run(); });
  completer = std::thread([this] { complete_loop(); });
}

void Committer::stop() {
  if (on_commit_thread) {
    xlog(XLOG_ERROR, "%s: called by a completion, the commit threads go on\n", "qe_db_commit_stop");
    return;  // it cannot join itself
  }
  {
    std::lock_guard<std::mutex> g(mu);
    if (!running || stopping) return;
    stopping = true;
  }
  wake.notify_all();
  thread.join();
  completer.join();
  std::lock_guard<std::mutex> g(mu);
  stopping = false;
  running = false;
}

// The queue is not in the middle of a change while the process forks; the child has no commit
// threads and none of the parent's saves.
void Committer::fork_prepare() { committer.mu.lock(); }
void Committer::fork_parent() { committer.mu.unlock(); }
void Committer::fork_child() {
  Committer &c = committer;
  // The parent's threads do not exist here, and may have been waiting: forget them.
  new (&c.thread) std::thread();
  new (&c.completer) std::thread();
  new (&c.wake) std::condition_variable();
  new (&c.finished_cv) std::condition_variable();
  c.queue.clear();
  c.finished.clear();
  c.urgent = 0;
  c.running = false;
  c.stopping = false;
  c.writer_done = false;
  c.mu.unlock();
}

// The rc of a save that needs no write, or 1 when it must be written.
int immediate_rc(QE *qe) {
  if (!qe) return -1;
  if (qe->flags & QE_FLAG_NOT_PERSISTED) return 0;
  // Without id text: the backend's answer (-1 from the local stores).
  if (!qe->id_s[0]) return qe_db_save_here(nullptr, qe, nullptr);
  if (!qe_db_isopen()) return -1;
  return 1;
}

// The blocking form's wait.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = -1;
};

int submit(connector_t *connector, QE *qe, qe_db_save_done_t done, void *arg, bool direct) {
  int rc = immediate_rc(qe);
  if (rc != 1) {
    if (done) done(arg, rc);
    return 1;
  }
  Committer &c = committer;
  std::unique_lock<std::mutex> l(c.mu);
  if (c.stopping) {
    // The threads are on their way out: write this one here rather than race their restart.
    l.unlock();
    rc = qe_db_save_here(connector, qe, nullptr);
    if (done) done(arg, rc);
    return 1;
  }
  c.queue.push_back(Request{connector, qe, done ? done : [](void *, int) {}, arg, {}, direct});
  c.urgent++;
  c.ensure_running();
  l.unlock();
  c.wake.notify_one();
  return 0;
}

}  // namespace

int qe_db_save_async(connector_t *connector, QE *qe, qe_db_save_done_t done, void *arg) {
  return submit(connector, qe, done, arg, false);
}

int qe_db_save_committed(connector_t *connector, QE *qe) {
  // A completion that saves again must not wait for the thread it runs on.
  if (on_commit_thread) return qe_db_save_here(connector, qe, nullptr);
  Waiter w;
  submit(
      connector, qe,
      [](void *arg, int rc) {
        Waiter *w = static_cast<Waiter *>(arg);
        std::lock_guard<std::mutex> g(w->mu);
        w->rc = rc;
        w->done = true;
        w->cv.notify_one();
      },
      &w, true);
  std::unique_lock<std::mutex> l(w.mu);
  w.cv.wait(l, [&w] { return w.done; });
  return w.rc;
}

int qe_db_remove_committed(const char *key) {
  if (!key || !*key) return -1;
  Committer &c = committer;
  std::unique_lock<std::mutex> l(c.mu);
  if (c.stopping) {
    l.unlock();
    qe_db_batch_item_t item{nullptr, nullptr, nullptr, -1, key};
    return qe_db_save_batch(&item, 1);
  }
  bool first = c.queue.empty();
  c.queue.push_back(Request{nullptr, nullptr, [](void *, int) {}, nullptr, key});
  c.ensure_running();
  bool wake = first || c.queue.size() == kRemoveBatch;  // else the thread lingers for more
  l.unlock();
  if (wake) c.wake.notify_one();
  return 0;
}

void qe_db_commit_flush(void) {
  Committer &c = committer;
  if (on_commit_thread) return;  // what it handed in is written after it returns
  Waiter w;
  {
    std::lock_guard<std::mutex> g(c.mu);
    if (!c.running || c.stopping) return;  // nothing queued, or the stop writes it
    c.queue.push_back(Request{nullptr, nullptr,
                              [](void *arg, int) {
                                Waiter *w = static_cast<Waiter *>(arg);
                                std::lock_guard<std::mutex> g(w->mu);
                                w->done = true;
                                w->cv.notify_one();
                              },
                              &w, {}, true});
    c.urgent++;
  }
  c.wake.notify_one();
  std::unique_lock<std::mutex> l(w.mu);
  w.cv.wait(l, [&w] { return w.done; });
}

void qe_db_commit_stop(void) { committer.stop(); }

long qe_db_commit_syncs(void) { return committer.syncs.load(std::memory_order_relaxed); }

long qe_db_commit_entries(void) { return committer.entries.load(std::memory_order_relaxed); }
