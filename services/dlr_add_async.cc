// The asynchronous form of registering a report request (dlr_add_async), and the delivery-report
// committer behind it: one thread, started on first use, that writes every queued save in one
// batch with one sync, so report requests handed off together share their sync. With PERSISTDLRS
// off the request is settled at once (dlr_add: its record written without a sync).
//
// A queued record stays held busy (its dirty flag cleared, its packed copy queued) until its
// batch is written: nobody else saves, frees or removes it meanwhile, and a renewal arriving
// then (dlr_take_or_rerequest sets the record dirty again) is saved by the committer's release.
// Once the batch is on disk the committer sets the storage flags, releases the records and runs
// the callbacks, in queue order. A failed batch is logged; its records become dirty again, so
// their release (or a later one) tries once more, and the callbacks get -1.
//
// Ordering: the caller queues the message only in the callback, so any later synchronous save
// of the same record (its update once the message was sent) comes after the asynchronous one.
//
// `mu` guards the queue, the thread and the stopping flag; `wake` tells the committer of work or
// of the stop. Neither is held while the batch is written or a callback runs.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/vbuftype.h"
#include "message/storage.h"
#include "services/dlr.h"
#include "services/dlr_db.h"
#include "services/dlr_records.h"

namespace {

struct Pending {
  dlr_t *dlr;
  std::string id;
  std::string value;
  dlr_add_done_t done;
  void *arg;
};

std::mutex mu;
std::condition_variable wake;
std::deque<Pending> queue;
// Never destroyed with a thread running: a process leaving without the store's shutdown must not
// end in the destructor of a joinable std::thread.
std::thread *committer = nullptr;
bool stopping = false;  // from the store's shutdown to its next start: saves made by the caller

void write_group(std::deque<Pending> &group) {
  std::vector<dlr_db_write_t> writes;
  writes.reserve(group.size());
  for (const Pending &p : group)
    writes.push_back(dlr_db_write_t{p.id.data(), static_cast<int>(p.id.size()), p.value.data(),
                                    static_cast<int>(p.value.size())});
  const int rc = dlr_db_save_batch(writes.data(), static_cast<int>(writes.size()));
  if (rc != 0)
    xlog(XLOG_FAC_DLR | XLOG_ERROR, "%s: %d dlrs not saved (first %s), left dirty\n",
         "dlr_add_async", static_cast<int>(group.size()), group.front().id.c_str());
  std::vector<dlr_t *> records;
  records.reserve(group.size());
  for (Pending &p : group) {
    if (rc == 0) dlr_db_saved(p.dlr);
    records.push_back(p.dlr);
  }
  // Marked stored (or dirty again) and released under one take of the store's lock.
  dlr_release_all(records.data(), static_cast<int>(records.size()),
                  rc == 0 ? DLR_FLAG_STORED : DLR_FLAG_DIRTY);
  for (Pending &p : group)
    if (p.done != nullptr) p.done(p.arg, rc == 0 ? 0 : -1);
}

void run_committer() {
  std::unique_lock<std::mutex> lk(mu);
  for (;;) {
    wake.wait(lk, [] { return stopping || !queue.empty(); });
    if (queue.empty()) return;  // stopping, nothing left
    std::deque<Pending> group;
    group.swap(queue);
    lk.unlock();
    write_group(group);
    lk.lock();
  }
}

}  // namespace

int dlr_add_async(connectorchild_t *cc, QE *qe, dlrvalue_t value, dlr_add_done_t done,
                  void *arg) {
  if (!dlr_db_can_batch() || !dlr_get_persist()) {  // PERSISTDLRS off: written, not synced
    dlr_add(cc, qe, value);
    return 0;
  }
  dlr_t *dlr = dlr_add_take(cc, qe, value);
  if (dlr == nullptr) return 0;
  if (!dlr_claim_save(dlr)) {  // held twice meanwhile, or nothing to save
    dlr_release(dlr);
    return 0;
  }
  vbuf_t packed;
  vbuf_init0(&packed);
  storage_pack_dlr(&packed, dlr);
  Pending p{dlr, std::string(vbuf_notnull(&dlr->id), vbuf_length(&dlr->id)),
            std::string(packed.ptr != nullptr ? packed.ptr : "", packed.len), done, arg};
  vbuf_freeptr(&packed);
  {
    std::lock_guard<std::mutex> lk(mu);
    if (!stopping) {
      queue.push_back(std::move(p));
      if (committer == nullptr) committer = new std::thread(run_committer);
      wake.notify_one();
      return 1;
    }
  }
  // The store shut down (or shutting down): the save is made here, synchronously, as dlr_add's.
  dlr_change_flags(dlr, DLR_FLAG_DIRTY, 0);
  dlr_release(dlr);
  return 0;
}

void dlr_add_async_stop(void) {
  std::thread *t = nullptr;
  {
    std::lock_guard<std::mutex> lk(mu);
    stopping = true;
    std::swap(t, committer);
    wake.notify_one();
  }
  if (t == nullptr) return;
  t->join();
  delete t;
}

void dlr_add_async_start(void) {
  std::lock_guard<std::mutex> lk(mu);
  stopping = false;
}
