// The group commit of the message store: the queue of saves in flight, the writer thread that
// writes them in batches with one sync each, the hand-off of the completions of the asynchronous
// saves to the completion strands (strands.h), and the counters.
//
// The writer starts the wake-up of the blocking savers (and flushes) right after the write (the
// woken savers wake the rest, see Waiter) and posts the completions of asynchronous saves to the
// strands, each under its saver's key, in commit order. So a blocking saver never waits for a
// completion: a caller may hold a lock that a completion needs (an instance condition held across
// a selection, which the completion's wake-up locks) and still save; and a completion that blocks
// holds up the later ones of its own key only. The writer runs no code of its callers and takes
// no lock of theirs.
//
// Pipelined: savers pack their records on their own threads and queue them under `mu` while a
// batch is written and synced without it, so the next batch gathers during the sync, and the
// writer takes it as soon as the sync and the hand-off are done.
//
// `Committer::mu` guards `queue`, `pending`, the flags and the writer thread object. The writer
// takes a batch out under it and writes it without it. Only the writer touches its batch items.
#include "message/store/qe_commit.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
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
#include "message/store/strands.h"

namespace {

// Saves written with one sync at most. Larger groups gain little (the sync is paid once either
// way) and make the completions of the first ones wait for the copying of the rest.
constexpr size_t kMaxBatch = 2048;
// Removals alone wait this long, or until this many are queued, for company: nobody waits for
// them, and one write for many saves a wake-up and a write each.
constexpr std::chrono::milliseconds kRemoveLinger{2};
constexpr size_t kRemoveBatch = 512;
// The longest wait for the savers of the last write to come back (see Committer::run).
constexpr std::chrono::microseconds kMaxGather{1000};

using Clock = std::chrono::steady_clock;

// A saver's packing buffer (one per thread, kept).
struct Buf {
  vbuf_t v;
  Buf() { vbuf_init3(&v, 512, 256); }
  ~Buf() { vbuf_freeptr(&v); }
  Buf(const Buf &) = delete;
  Buf &operator=(const Buf &) = delete;
};

// A blocking saver's (or a flush's) wait. The writer sets rc and the links of every waiter of a
// batch, then wakes the first; each waiter, once woken, wakes the next kFanOut of the batch
// before it returns. So the writer pays one wake-up per batch, and the wake-ups of a batch run on
// the woken threads, in parallel, while the next batch is written. A waiter not yet woken is
// alive (its thread waits for it), so nobody links or wakes a waiter that is gone.
constexpr int kFanOut = 4;

struct Waiter {
  static constexpr int kWaiting = 0, kSleeping = 1, kWoken = 2;
  std::atomic<int> state{kWaiting};
  int rc = -1;
  Waiter *next[kFanOut] = {};

  // Sleeps on the state word until woken (a wait lasts a sync at least: no spinning); then
  // wakes the waiters linked to it. Returns the rc set by the writer.
  int wait() {
    int expected = kWaiting;
    if (state.compare_exchange_strong(expected, kSleeping, std::memory_order_acquire))
      while (state.load(std::memory_order_acquire) != kWoken)
        syscall(SYS_futex, reinterpret_cast<int *>(&state), FUTEX_WAIT_PRIVATE, kSleeping,
                nullptr, nullptr, 0);
    for (Waiter *w : next)
      if (w) w->wake();
    return rc;
  }
  // Sets the state to woken, and enters the kernel only when the waiter sleeps. The waiter may
  // return (and its Waiter end) between the two steps: a futex wake on that word then finds
  // nobody or at most gives some later waiter there a spurious wake-up, which every futex wait
  // tolerates.
  void wake() {
    if (state.exchange(kWoken, std::memory_order_acq_rel) == kSleeping)
      syscall(SYS_futex, reinterpret_cast<int *>(&state), FUTEX_WAKE_PRIVATE, 1, nullptr,
              nullptr, 0);
  }
};
static_assert(sizeof(std::atomic<int>) == sizeof(int), "the futex word is the atomic");

// A save (qe), a removal (no qe, the key) or a flush mark (neither). A direct completion (a
// blocking saver's or a flush's wake-up) is run by the writer, the others by the strand of order.
struct Request {
  connector_t *connector;
  QE *qe;
  qe_db_save_done_t done;
  void *arg;
  const void *order;  // the saver's key: completions of one key run in commit order
  std::string key;
  bool direct = false;  // arg is a Waiter, woken by the writer's wake-up tree
  int rc = -1;
  // A save's record, packed by the caller: bytes off.. of Committer::pending (then records).
  size_t off = 0, len = 0;
};

// True on the writer and the completion workers: a blocking save made there is written on the
// spot.
thread_local bool on_commit_thread = false;

void mark_commit_thread() { on_commit_thread = true; }

// Completion workers: enough that a few blocked keys leave the rest going, few enough that a
// batch does not wake more threads than it has work for.
int completion_workers() {
  const unsigned cores = std::thread::hardware_concurrency();
  return (int)std::clamp(cores / 2, 2u, 8u);
}

struct Committer {
  std::mutex mu;
  std::condition_variable wake;  // requests queued, or stopping
  std::deque<Request> queue;
  std::string pending;  // the records of the queued saves, one after the other
  std::thread thread;
  qe_store::Strands strands{completion_workers(), mark_commit_thread};
  bool running = false;
  bool stopping = false;
  size_t urgent = 0;    // queued requests someone waits for (saves, flush marks)
  size_t blocking = 0;  // queued saves of blocking savers
  std::atomic<long> syncs{0};
  std::atomic<long> entries{0};
  // The writer's batch items and waiters, kept from one batch to the next.
  std::vector<qe_db_batch_item_t> items;
  std::vector<vbuf_t> views;  // the records of the batch, pointing into records
  std::string records;        // the batch's records, taken over from pending
  std::vector<Waiter *> waiters;
  std::vector<qe_store::StrandTask> tasks;

  Committer() { pthread_atfork(fork_prepare, fork_parent, fork_child); }
  ~Committer() { stop(); }

  static void fork_prepare();
  static void fork_parent();
  static void fork_child();

  void run();
  void commit(std::vector<Request> &batch);
  void dispatch(std::vector<Request> &batch);
  void take_records();
  void ensure_running();  // REQUIRES: mu held
  void stop();
};

Committer committer;

int pack_only(connector_t *, QE *, vbuf_t *) { return 0; }

void Committer::commit(std::vector<Request> &batch) {
  if (qe_db_has_save_batch()) {
    items.resize(batch.size());
    views.resize(batch.size());
    int k = 0, saves = 0;
    for (Request &r : batch) {
      if (r.qe) {
        vbuf_t &v = views[k];
        v = vbuf_t{};
        v.ptr = records.data() + r.off;
        v.len = v.size = (uint32_t)r.len;
        items[k++] = qe_db_batch_item_t{r.connector, r.qe, &v, -1, nullptr};
        saves++;
      } else if (!r.key.empty()) {
        items[k++] = qe_db_batch_item_t{nullptr, nullptr, nullptr, -1, r.key.c_str()};
      }
    }
    if (k > 0) {
      qe_db_save_batch(items.data(), k);
      if (saves > 0) syncs.fetch_add(1, std::memory_order_relaxed);  // removals alone: no sync
      entries.fetch_add(saves, std::memory_order_relaxed);
    }
    k = 0;
    for (Request &r : batch) {
      if (r.qe || !r.key.empty())
        r.rc = items[k++].rc;
      else
        r.rc = 0;  // a flush mark
    }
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

// Wakes the blocking savers of a written batch (through the first of them, see Waiter) and posts
// the other completions to their strands, in order.
void Committer::dispatch(std::vector<Request> &batch) {
  waiters.clear();
  tasks.clear();
  for (Request &r : batch) {
    if (r.direct) {
      Waiter *w = static_cast<Waiter *>(r.arg);
      w->rc = r.rc;
      waiters.push_back(w);
    } else if (r.qe || r.key.empty()) {
      tasks.push_back(qe_store::StrandTask{r.order, r.done, r.arg, r.rc});
    }
  }
  const size_t n = waiters.size();
  for (size_t i = 0; i < n; i++)
    for (size_t j = 0; j < (size_t)kFanOut; j++) {
      size_t c = i * kFanOut + 1 + j;
      waiters[i]->next[j] = c < n ? waiters[c] : nullptr;
    }
  if (n > 0) waiters[0]->wake();
  strands.post(tasks.data(), tasks.size());
}

// Takes the records of the batch just taken out of the queue from pending into records. REQUIRES:
// mu held.
void Committer::take_records() {
  size_t cut = pending.size();
  for (const Request &r : queue)
    if (r.qe) {
      cut = r.off;
      break;
    }
  records.clear();
  if (cut == pending.size()) {
    records.swap(pending);
    return;
  }
  // More was queued than one batch takes: the rest stays, moved to the front.
  records.assign(pending, 0, cut);
  pending.erase(0, cut);
  for (Request &r : queue)
    if (r.qe) r.off -= cut;
}

void Committer::run() {
  on_commit_thread = true;
  std::vector<Request> batch;
  batch.reserve(kMaxBatch);
  std::unique_lock<std::mutex> l(mu);
  auto ready = [this] { return urgent > 0 || stopping || queue.size() >= kRemoveBatch; };
  size_t cohort = 0;  // blocking savers of the last write
  Clock::duration last_write{};
  Clock::time_point written{};
  for (;;) {
    wake.wait(l, [this] { return !queue.empty() || stopping; });
    if (queue.empty()) break;  // stopping, and everything is written
    if (!ready()) wake.wait_for(l, kRemoveLinger, ready);
    // The blocking savers of the last write come back with their next saves within a moment:
    // waiting for them (a fraction of a write at most) writes them together instead of in two
    // halves, each paying a sync. Saves in flight (the completion form) do not wait on the
    // writer: what gathered during the sync is written at once.
    if (cohort > 1 && blocking < cohort && !stopping)
      wake.wait_until(l, written + std::min(last_write, Clock::duration(kMaxGather)),
                      [this, cohort] {
                        return stopping || blocking >= cohort || queue.size() >= kMaxBatch;
                      });
    size_t n = std::min(queue.size(), kMaxBatch);
    batch.assign(std::make_move_iterator(queue.begin()),
                 std::make_move_iterator(queue.begin() + (long)n));
    queue.erase(queue.begin(), queue.begin() + (long)n);
    take_records();
    cohort = 0;
    for (const Request &r : batch) {
      if (r.qe || r.key.empty()) urgent--;
      if (r.qe && r.direct) cohort++;
    }
    blocking -= cohort;
    l.unlock();
    const Clock::time_point start = Clock::now();
    commit(batch);
    last_write = Clock::now() - start;
    dispatch(batch);
    batch.clear();
    written = Clock::now();
    if (records.capacity() > (1u << 20)) std::string().swap(records);  // after a rare flood
    l.lock();
  }
}

// The strands start with their first post.
void Committer::ensure_running() {
  if (running) return;
  running = true;
  thread = std::thread([this] { run(); });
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
    wake.notify_all();
  }
  thread.join();  // everything written, its completions posted
  strands.stop();
  std::lock_guard<std::mutex> g(mu);
  stopping = false;
  running = false;
}

// The queues are not in the middle of a change while the process forks; the child has no commit
// threads and none of the parent's saves or completions.
void Committer::fork_prepare() {
  committer.mu.lock();
  committer.strands.fork_prepare();
}
void Committer::fork_parent() {
  committer.strands.fork_parent();
  committer.mu.unlock();
}
void Committer::fork_child() {
  Committer &c = committer;
  c.strands.fork_child();
  // The parent's writer does not exist here, and may have been waiting: forget it.
  new (&c.thread) std::thread();
  new (&c.wake) std::condition_variable();
  c.queue.clear();
  c.pending.clear();
  c.urgent = 0;
  c.blocking = 0;
  c.running = false;
  c.stopping = false;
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

// Queues a save (direct: arg is a Waiter). The record is packed here, on the caller's thread, so
// the writer only copies it into the batch.
int submit(connector_t *connector, QE *qe, const void *order, qe_db_save_done_t done, void *arg,
           bool direct) {
  int rc = immediate_rc(qe);
  if (rc == 1 && qe_db_has_save_batch()) {
    thread_local Buf buf;
    if (qe_db_pack_and_store(connector, qe, &buf.v, pack_only) != 0) {
      rc = -1;
    } else {
      Committer &c = committer;
      std::unique_lock<std::mutex> l(c.mu);
      if (!c.stopping) {
        const size_t off = c.pending.size();
        c.pending.append(buf.v.ptr, buf.v.len);
        c.queue.push_back(Request{connector, qe, done ? done : [](void *, int) {}, arg, order, {},
                                  direct, -1, off, buf.v.len});
        c.urgent++;
        if (direct) c.blocking++;
        c.ensure_running();
        c.wake.notify_one();
        l.unlock();
        if (buf.v.size > 65536) {  // an unusually large record: the buffer does not stay that large
          vbuf_freeptr(&buf.v);
          vbuf_init3(&buf.v, 512, 256);
        }
        return 0;
      }
      // The threads are on their way out: write this one here rather than race their restart.
      l.unlock();
      rc = qe_db_save_here(connector, qe, nullptr);
    }
  } else if (rc == 1) {
    Committer &c = committer;
    std::unique_lock<std::mutex> l(c.mu);
    if (!c.stopping) {
      c.queue.push_back(Request{connector, qe, done ? done : [](void *, int) {}, arg, order, {},
                                direct, -1, 0, 0});
      c.urgent++;
      if (direct) c.blocking++;
      c.ensure_running();
      c.wake.notify_one();
      return 0;
    }
    l.unlock();
    rc = qe_db_save_here(connector, qe, nullptr);
  }
  if (direct)
    static_cast<Waiter *>(arg)->rc = rc;
  else if (done)
    done(arg, rc);
  return 1;
}

}  // namespace

int qe_db_save_async(connector_t *connector, QE *qe, qe_db_save_done_t done, void *arg) {
  return submit(connector, qe, connector, done, arg, false);
}

int qe_db_save_async_keyed(connector_t *connector, QE *qe, const void *order,
                           qe_db_save_done_t done, void *arg) {
  return submit(connector, qe, order ? order : connector, done, arg, false);
}

int qe_db_save_committed(connector_t *connector, QE *qe) {
  // A completion that saves again must not wait for the thread it runs on.
  if (on_commit_thread) return qe_db_save_here(connector, qe, nullptr);
  Waiter w;
  if (submit(connector, qe, nullptr, nullptr, &w, true) != 0) return w.rc;
  return w.wait();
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
  c.queue.push_back(
      Request{nullptr, nullptr, [](void *, int) {}, nullptr, nullptr, key, false, -1, 0, 0});
  c.ensure_running();
  // Else the writer lingers for more.
  if (first || c.queue.size() == kRemoveBatch) c.wake.notify_one();
  return 0;
}

void qe_db_commit_flush(void) {
  Committer &c = committer;
  if (on_commit_thread) return;  // what it handed in is written after it returns
  Waiter w;
  {
    std::lock_guard<std::mutex> g(c.mu);
    if (!c.running || c.stopping) return;  // nothing queued, or the stop writes it
    c.queue.push_back(
        Request{nullptr, nullptr, [](void *, int) {}, &w, nullptr, {}, true, -1, 0, 0});
    c.urgent++;
    c.wake.notify_one();
  }
  w.wait();
}

void qe_db_commit_stop(void) { committer.stop(); }

long qe_db_commit_syncs(void) { return committer.syncs.load(std::memory_order_relaxed); }

long qe_db_commit_entries(void) { return committer.entries.load(std::memory_order_relaxed); }
