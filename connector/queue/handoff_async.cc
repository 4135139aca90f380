// The completion form of the hand-off: the save goes through the group commit, and the second
// half (events, copy, reports, insert and wake) runs in its completion once the synced write
// holding the entry completed, on a completion worker in the strand of the receiving instance: an
// instance's hand-offs complete in order and wait for no other instance's. A refusal, or an entry
// with nothing to write,
// completes at once on the calling thread. The record of a hand-off lives from the call until its
// completion has run. A message asking for a delivery report is queued and acknowledged only once
// its report record is on disk too, that save being shared with the other hand-offs in flight;
// when the record cannot be written the message is refused with the code of a failed save.
#include <memory>
#include <utility>

#include "connector/queue/queue_int.h"
#include "connector/queue/queue.h"
#include "message/store/qe_commit.h"
#include "services/dlr.h"
#include "services/dlr_records.h"

namespace {

void answer(std::unique_ptr<connector_handoff_t> h, int result) {
  if (h->done != nullptr) h->done(h->arg, result, h->has_id ? &h->id : nullptr);
}

// The report record is on disk, and the entry is queued. Or its write failed: a message that
// asked for a report is not accepted without one, so the record is dropped, the entry's save
// undone, and the submit answered as for a failed save.
void finish_placed(void *arg, int rc) {
  std::unique_ptr<connector_handoff_t> h(static_cast<connector_handoff_t *>(arg));
  int result;
  if (rc != 0) {
    if (dlr_t *record = dlr_extractbyqe(h->qe)) {
      dlr_change_flags(record, DLR_FLAG_FREEIT, DLR_FLAG_DIRTY);
      dlr_release(record);  // the last use: removed
    }
    result = connector_handoff_undo(h.get(), "its delivery-report record could not be written");
  } else {
    result = connector_handoff_place(h.get());
  }
  answer(std::move(h), result);
}

void finish_async(void *arg, int rc) {
  std::unique_ptr<connector_handoff_t> h(static_cast<connector_handoff_t *>(arg));
  int result = connector_handoff_saved(h.get(), rc);
  if (result == CONNECTOR_HANDOFF_GO_ON) {
    // A pending record save resumes in finish_placed on the delivery-report committer, so this
    // (commit) thread never waits for its sync.
    if (connector_handoff_wants_dlr(h.get())) {
      connector_handoff_t *raw = h.release();
      if (dlr_add_async(raw->cc, raw->qe, raw->dlr, finish_placed, raw) != 0) return;
      h.reset(raw);
    }
    result = connector_handoff_place(h.get());
  }
  answer(std::move(h), result);
}

}  // namespace

void connector_addqe_and_log_async(connectorchild_t *cc, connector_t *connector, QE *qe, int flags,
                                   connector_addqe_done_t done, void *arg) {
  if (qe == nullptr) {
    if (done != nullptr) done(arg, 0, nullptr);
    return;
  }
  auto h = std::make_unique<connector_handoff_t>();
  h->cc = cc;
  h->connector = connector;
  h->qe = qe;
  h->flags = flags;
  h->done = done;
  h->arg = arg;
  h->async = true;
  const int refused = connector_handoff_first(h.get());
  if (refused != CONNECTOR_HANDOFF_GO_ON) {
    if (done != nullptr) done(arg, refused, h->has_id ? &h->id : nullptr);
    return;
  }
  if (!connector_handoff_must_save(h.get())) {
    finish_async(h.release(), 0);
    return;
  }
  qe_db_save_async_keyed(connector, qe, cc, finish_async, h.release());
}
