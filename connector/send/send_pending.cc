// Writing encoded operations to an instance's connection: the drivers' hand-over
// (ct_add_pending), the two pending lists other threads fill (cc_add_pending), one write with the
// window check, the writes of queued operations and replies, and the gathering of a pass's PDUs.
//
// A list of queued operations is written gathered: the operations taken from it go out in one
// writev (several only past kBatchOps or kBatchBytes), in list order. When that write fails or
// stops short, the operations whose bytes all went out count as written; every other one has its
// sent record taken back and returns to its place at the front of the list, as one failed write
// leaves it, and the session ends. With MSGDELAY each operation is written on its own, followed by
// its pause. While a pass gathers (ct_gather_begin), the writer's own PDUs that expect a response
// join the pending list instead of being written one by one; the pass's connector_send_all_messages
// writes them together.
//
// Only the instance's writer thread writes. An operation that expects a response is recorded in
// the sent list before its bytes go out, so that a response read at once finds it; a failed write
// takes the record back. pending_messages_lock and pending_replies_lock are each held around list
// operations; the writer of queued operations runs with its list's lock held by the caller, and
// takes opssent_lock only around list operations. No SIGPIPE: writes go through base/io.h.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <sys/uio.h>
#include <time.h>

#include <vector>

#include "base/thread/deadline.h"
#include "base/io.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/pbuf.h"
#include "connector/core/ccname.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/csm.h"
#include "connector/group/group.h"
#include "connector/send/qepdu.h"
#include "connector/receive/seams.h"
#include "connector/send/send.h"
#include "connector/session/session.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"
#include "policy/throttling.h"

namespace {

constexpr const char *kFunc = "connector_send_pending";
constexpr int kThrottleSend = 0;

const char *yesno(bool b) { return b ? "yes" : "no"; }

bool may_write(thread_state_t state) {
  return state == ZRTTHREADSTATE_BOUND || state == ZRTTHREADSTATE_CONNECTED;
}

// The window is full, or operations already wait in front of this one.
bool window_full(connectorthread_t *ct) {
  connectorchild_t *cc = ct->cc;
  mutex_lock(&cc->opssent_lock);
  const int sent = pbuf_size(&cc->opssent);
  mutex_unlock(&cc->opssent_lock);
  mutex_lock(&cc->pending_messages_lock);
  const int waiting = pbuf_size(&cc->pending_messages);
  mutex_unlock(&cc->pending_messages_lock);
  return sent >= ct->opsmaxoutstanding || waiting > 0;
}

void pause_ms(int ms) {
  if (ms <= 0) return;
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Record a written operation that expects a response; the PDU moves to the record.
opsent_t *record_sent(connectorthread_t *ct, oppending_t *op, time_t now) {
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  if ((op->flags & OPPENDING_MESSAGE) != 0 && c != nullptr)
    throttle_control(c->throttle, kThrottleSend, c->name);
  opsent_t *sent = opsent_create();
  sent->trn = op->trn;
  sent->created = now;
  sent->expires = now + (c != nullptr ? c->opsentexpires : 0);
  sent->operation = op->operation;
  sent->qepdu = op->qepdu;
  op->qepdu = nullptr;
  if (op->flags & OPPENDING_LOGIN) sent->flags |= OPSENT_LOGIN;
  if (op->flags & OPPENDING_LOGOUT) sent->flags |= OPSENT_LOGOUT;
  ct->opssent = cc_opssent_append(cc, sent);
  return sent;
}

// Take a record back after its write failed; its PDU returns to the operation. A record no
// longer listed was taken meanwhile (and freed, its message given back) by a flush of the
// session on the thread tearing it down: it is left alone.
void unrecord_sent(connectorthread_t *ct, oppending_t *op, opsent_t *sent) {
  connectorchild_t *cc = ct->cc;
  mutex_lock(&cc->opssent_lock);
  const bool listed = pbuf_remove2(&cc->opssent, sent, PBUF_NOFREE) > 0;
  ct->opssent = pbuf_size(&cc->opssent);
  mutex_unlock(&cc->opssent_lock);
  if (!listed) return;
  op->qepdu = sent->qepdu;
  sent->qepdu = nullptr;
  opsent_free(sent);
}

// The steps before an operation's bytes go out: the activity time, and the sent record of an
// operation that expects a response (its PDU moves there), or the release of the PDU of one that
// expects none. The record, or null.
opsent_t *before_write(connectorthread_t *ct, oppending_t *op, time_t now) {
  connectorchild_t *cc = ct->cc;
  cc_log(cc, XLOG_DEBUG, "%s: %s writing %d bytes: operation=0x%02lx trn=%d flags=0x%02x\n", kFunc,
         connector_ccname(cc), static_cast<int>(vbuf_length(&op->vbuf)),
         static_cast<long>(op->operation), op->trn, op->flags);
  if (op->flags & OPPENDING_ACTIVITY) cc_set_lastop(cc, now);
  if (op->flags & OPPENDING_RESPONSE) return record_sent(ct, op, now);
  if (op->qepdu != nullptr) {
    QE *qe = op->qepdu->qe;
    if ((op->flags & OPPENDING_RAWPROXY) != 0 && qe != nullptr) {
      connector_clearcurrent(cc, qe);
      qe->op_after_unlock = QE_OP_FREE;
    }
    qepdu_free_ptr(&op->qepdu);
  }
  return nullptr;
}

// The result of a failed write: -2 for a lost connection (EPIPE, EBADF, or a handle whose
// descriptor was released), else rc.
int failed_write(connectorthread_t *ct, int rc, int err) {
  connectorchild_t *cc = ct->cc;
  const bool released = cc->FD == nullptr || cc->FD->fd < 0;
  return rc == -2 || err == EPIPE || err == EBADF || released ? -2 : rc;
}

// One write. With keep, an operation that could not be written is handed back in *back (with
// its PDU) instead of being freed.
int write_one(connectorthread_t *ct, oppending_t *op, bool checkwindow, bool keep,
              oppending_t **back) {
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  cc_log(cc, XLOG_DEBUG, "%s: %s state %s reader %s\n", kFunc, connector_ccname(cc),
         connector_getstatestr(ct->state), connector_getstatestr(ct->reader_state));
  if (!may_write(ct->state)) {
    if (keep) {
      *back = op;
    } else {
      oppending_free(op);
    }
    return -1;
  }
  const bool response = (op->flags & OPPENDING_RESPONSE) != 0;
  if (checkwindow && response && (op->flags & OPPENDING_LOGOUT) == 0 && window_full(ct)) {
    cc_add_pending(cc, op, CSM_EVENT_WINDOW_IS_FULL);
    return 0;
  }
  const bool message = (op->flags & OPPENDING_MESSAGE) != 0;
  // A copy: once the PDU is recorded as sent, its message may be given back by others.
  char id[QE_ID_SIZE];
  snprintf(id, sizeof id, "%s",
           message && op->qepdu != nullptr && op->qepdu->qe != nullptr ? qe_id_s(op->qepdu->qe)
                                                                       : "");
  opsent_t *sent = before_write(ct, op, get_timing_secs(nullptr));

  errno = 0;
  int rc = fd_write_vbuf(cc->FD, &op->vbuf);
  const int err = errno;
  if (rc != 0) {
    cc_log(cc, XLOG_DEBUG, "%s: %s sending qe `%s' failed, ret %d, errno %d\n", kFunc,
           connector_ccname(cc), id, rc, err);
    if (sent != nullptr) unrecord_sent(ct, op, sent);
    rc = failed_write(ct, rc, err);
    if (keep) {
      *back = op;
      return rc;
    }
  } else if (message && c != nullptr) {
    pause_ms(c->msgdelay);  // MSGDELAY, held in milliseconds
  }
  oppending_free(op);
  return rc;
}

// Most operations and bytes one gathered write carries.
constexpr size_t kBatchOps = 256;
constexpr size_t kBatchBytes = 64 * 1024;

// The operations of one list taken for a gathered write, each with its place in the list and
// its sent record. The stores are the thread's, kept from write to write.
class Batch {
 public:
  struct Item {
    int slot;
    oppending_t *op;
    opsent_t *sent;
  };

  void add(int slot, oppending_t *op, opsent_t *sent) {
    items_.push_back(Item{slot, op, sent});
    bytes_ += vbuf_length(&op->vbuf);
  }
  bool full() const { return items_.size() >= kBatchOps || bytes_ >= kBatchBytes; }

  // Write the gathered operations in order. The written ones are freed; the rest get their sent
  // records taken back and return to their places in list. 0, or the failure (-2 a lost
  // connection); *written counts the operations written.
  int flush(connectorthread_t *ct, pbuf_t *list, int *written) {
    *written = 0;
    if (items_.empty()) return 0;
    connectorchild_t *cc = ct->cc;
    iov_.clear();
    for (const Item &item : items_)
      iov_.push_back(iovec{const_cast<char *>(vbuf_tostring(&item.op->vbuf)),
                           vbuf_length(&item.op->vbuf)});
    size_t out = 0;
    errno = 0;
    int rc = fd_writev(cc->FD, iov_.data(), static_cast<int>(iov_.size()), &out);
    const int err = errno;
    size_t end = 0;
    for (const Item &item : items_) {
      end += vbuf_length(&item.op->vbuf);
      if (rc == 0 || end <= out) {
        oppending_free(item.op);
        ++*written;
        continue;
      }
      if (item.sent != nullptr) unrecord_sent(ct, item.op, item.sent);
      list->ptr[item.slot] = item.op;  // stays in front, for the flush of the session
    }
    if (rc != 0) {
      cc_log(cc, XLOG_DEBUG,
             "%s: %s writing %d operations failed after %ld bytes, ret %d, errno %d\n", kFunc,
             connector_ccname(cc), static_cast<int>(items_.size()), static_cast<long>(out), rc,
             err);
      rc = failed_write(ct, rc, err);
    }
    items_.clear();
    bytes_ = 0;
    return rc;
  }

 private:
  std::vector<Item> items_;
  std::vector<iovec> iov_;
  size_t bytes_ = 0;
};

// The thread's batch for the length of one gathered write; null while a write further up the
// stack has it.
class BatchLease {
 public:
  BatchLease() {
    bool &busy = in_use();
    if (busy) return;
    busy = true;
    batch_ = &store();
  }
  ~BatchLease() {
    if (batch_ != nullptr) in_use() = false;
  }
  BatchLease(const BatchLease &) = delete;
  BatchLease &operator=(const BatchLease &) = delete;
  Batch *get() const { return batch_; }

 private:
  static Batch &store() {
    static thread_local Batch batch;
    return batch;
  }
  static bool &in_use() {
    static thread_local bool busy = false;
    return busy;
  }
  Batch *batch_ = nullptr;
};

// One at a time: each operation with write_one (MSGDELAY pauses after each message). The first
// failure, else 0; *count operations written.
int write_each(connectorthread_t *ct, pbuf_t *list, int limit, int *count) {
  for (int i = 0; i < pbuf_size(list) && *count < limit; i++) {
    auto *op = static_cast<oppending_t *>(pbuf_getat(list, i));
    if (op == nullptr) continue;
    list->ptr[i] = nullptr;  // taken; the slot keeps the list's order until it is compacted
    oppending_t *back = nullptr;
    const int rc = write_one(ct, op, false, true, &back);
    if (rc < 0) {
      if (back != nullptr) list->ptr[i] = back;  // stays first, for the flush of the session
      return rc;
    }
    ++*count;
  }
  return 0;
}

// Gathered: the operations taken go out together (see Batch). The first failure, else 0;
// *count operations written.
int write_gathered(connectorthread_t *ct, Batch *batch, pbuf_t *list, int limit, int *count) {
  connectorchild_t *cc = ct->cc;
  const time_t now = get_timing_secs(nullptr);
  int taken = 0, rc = 0;
  for (int i = 0; i < pbuf_size(list) && taken < limit; i++) {
    auto *op = static_cast<oppending_t *>(pbuf_getat(list, i));
    if (op == nullptr) continue;
    cc_log(cc, XLOG_DEBUG, "%s: %s state %s reader %s\n", kFunc, connector_ccname(cc),
           connector_getstatestr(ct->state), connector_getstatestr(ct->reader_state));
    if (!may_write(ct->state)) {
      rc = -1;
      break;
    }
    list->ptr[i] = nullptr;
    batch->add(i, op, before_write(ct, op, now));
    taken++;
    if (batch->full()) {
      int written = 0;
      rc = batch->flush(ct, list, &written);
      *count += written;
      if (rc < 0) return rc;
    }
  }
  int written = 0;
  const int last = batch->flush(ct, list, &written);
  *count += written;
  return rc < 0 ? rc : last;
}

// The writer's gathering (ct_gather_begin): the context it is on and the operations it kept.
struct gathering_t {
  connectorthread_t *ct;
  int count;
};
thread_local gathering_t t_gathering = {nullptr, 0};

}  // namespace

void cc_add_pending(connectorchild_t *cc, oppending_t *op, int event) {
  if (op == nullptr) return;
  if (cc == nullptr) {
    oppending_free(op);
    return;
  }
  if (op->flags & OPPENDING_RESPONSE) {
    mutex_lock(&cc->pending_messages_lock);
    pbuf_append(&cc->pending_messages, op);
    mutex_unlock(&cc->pending_messages_lock);
  } else {
    mutex_lock(&cc->pending_replies_lock);
    pbuf_append(&cc->pending_replies, op);
    mutex_unlock(&cc->pending_replies_lock);
  }
  cc_wakeup(cc, event);
}

int connector_send_pending(connectorthread_t *ct, oppending_t *op, int checkwindow) {
  if (op == nullptr) return 0;
  if (ct == nullptr || ct->cc == nullptr) {
    oppending_free(op);
    return -1;
  }
  return write_one(ct, op, checkwindow != 0, false, nullptr);
}

int connector_send_pendings(connectorthread_t *ct, pbuf_t *list, int *close_afterwards,
                            int *activity, int maxcount) {
  if (ct == nullptr || ct->cc == nullptr || list == nullptr) return pbuf_size(list);
  const int limit = maxcount < 0 ? INT_MAX : (maxcount < 1 ? 1 : maxcount);
  connector_t *c = ct->cc->connector;
  int written = 0, rc = 0;
  BatchLease lease;
  if (lease.get() != nullptr && (c == nullptr || c->msgdelay <= 0))
    rc = write_gathered(ct, lease.get(), list, limit, &written);
  else
    rc = write_each(ct, list, limit, &written);
  if (written > 0 && activity != nullptr) *activity = 1;
  if (rc < 0) {
    // A write that failed half way leaves the stream unusable: the session ends.
    if (rc != -1 || may_write(ct->state)) {
      if (close_afterwards != nullptr) *close_afterwards = 1;
    }
    if (rc == -2) csm_handle_event(ct->cc->csm, CSM_EVENT_READ_FATAL, nullptr);
  }
  pbuf_compress(list);
  return pbuf_size(list);
}

int connector_send_replies(connectorthread_t *ct) {
  if (ct == nullptr || ct->cc == nullptr) return 0;
  connectorchild_t *cc = ct->cc;
  int activity = 0, lost = 0;
  mutex_lock(&cc->pending_replies_lock);
  ct->pending_replies = pbuf_size(&cc->pending_replies);
  cc_log(cc, XLOG_DEBUG2, "%s: %s ct->pending_replies %d\n", "connector_send_replies",
         connector_ccname(cc), ct->pending_replies);
  if (ct->pending_replies > 0)
    ct->pending_replies =
        connector_send_pendings(ct, &cc->pending_replies, &lost, &activity, -1);
  mutex_unlock(&cc->pending_replies_lock);
  if (lost) connector_gentleclose(cc);
  return activity;
}

int ct_add_pending(connectorthread_t *ct, oppending_t *op) {
  if (op == nullptr) return 0;
  if (ct == nullptr || ct->cc == nullptr) {
    oppending_free(op);
    return -1;
  }
  connectorchild_t *cc = ct->cc;
  const bool writer = (ct->flags & CT_FLAG_WRITER) != 0;
  cc_log(cc, XLOG_DEBUG, "%s: %s pdu %s a reply, ct is reader? %s writer? %s\n", "ct_add_pending",
         connector_ccname(cc), (op->flags & OPPENDING_RESPONSE) ? "wants" : "does not want",
         yesno((ct->flags & CT_FLAG_READER) != 0), yesno(writer));
  if (!writer) {
    cc_add_pending(cc, op, CSM_EVENT_DATA_TO_SEND);
    return 0;
  }
  // The replies go first. A connection lost on them is not closed here: the caller may hold a
  // message lock; the write below fails too and the caller's failure path closes the session.
  int activity = 0, lost = 0;
  mutex_lock(&cc->pending_replies_lock);
  if (pbuf_size(&cc->pending_replies) > 0)
    ct->pending_replies =
        connector_send_pendings(ct, &cc->pending_replies, &lost, &activity, -1);
  mutex_unlock(&cc->pending_replies_lock);
  const bool kept = (op->flags & OPPENDING_RESPONSE) != 0 &&
                    (op->flags & (OPPENDING_LOGIN | OPPENDING_LOGOUT)) == 0;
  if (kept && t_gathering.ct == ct) {
    // Gathered: written with the rest of the pass by connector_send_all_messages. The writer
    // is awake, nobody needs waking.
    mutex_lock(&cc->pending_messages_lock);
    pbuf_append(&cc->pending_messages, op);
    mutex_unlock(&cc->pending_messages_lock);
    t_gathering.count++;
    return 0;
  }
  return connector_send_pending(ct, op, 1);
}

void ct_gather_begin(connectorthread_t *ct) { t_gathering = gathering_t{ct, 0}; }

int ct_gather_count(const connectorthread_t *ct) {
  return ct != nullptr && t_gathering.ct == ct ? t_gathering.count : 0;
}

void ct_gather_end(connectorthread_t *ct) {
  if (t_gathering.ct == ct) t_gathering = gathering_t{nullptr, 0};
}
