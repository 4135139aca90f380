// The sent list of an instance: operations written and waiting for their response. Appending
// (with the round-trip timer), taking one out by trn when its response arrives, taking out every
// operation of one message, and the expiry of operations left unanswered too long.
//
// The list (`opssent`) is guarded by the instance's opssent_lock, which is held only around list
// operations: entries are taken out under it and worked on (logged, freed, their messages
// retried) after it is released. An expired message is retried once however many of its PDUs
// were in flight: all its other sent and pending operations leave the lists first, so neither a
// late response nor a later expiry or flush finds it again.
//
// A response takes its operation out only together with the lock of the operation's message
// (tried under opssent_lock, since a sender holds the message lock while it wants the list), so
// code that takes a message's operations out and then takes the message lock once knows that no
// response still works on the message. The driver's trn callback and the pending walk run
// without opssent_lock, except in clear_same_qe, whose caller holds it.
#include <pthread.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "base/thread/deadline.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/pbuf.h"
#include "base/log/profiling.h"
#include "base/vbuftype.h"
#include "connector/core/ccname.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/receive/msgbody.h"
#include "connector/send/qepdu.h"
#include "connector/queue/queue.h"
#include "connector/send/send.h"
#include "message/option/qeops.h"
#include "message/queuetype.h"

namespace {

// Whether the sent operation carries a PDU of qe: the same entry, or one with the same id text.
bool same_qe(const opsent_t *op, const QE *qe) {
  if (op->qepdu == nullptr || op->qepdu->qe == nullptr) return false;
  if (op->qepdu->qe == qe) return true;
  const char *id = qe_id_s(qe);
  return id[0] != '\0' && strcmp(qe_id_s(op->qepdu->qe), id) == 0;
}

void clear_trn(connectorchild_t *cc, int trn) {
  connector_t *c = cc->connector;
  if (c != nullptr && c->func_clear_trn != nullptr) c->func_clear_trn(cc, trn);
}

// Take out (under the lock) every entry the predicate holds for, in list order.
template <typename Pred>
std::vector<opsent_t *> take_where(connectorchild_t *cc, Pred pred) {
  std::vector<opsent_t *> taken;
  mutex_lock(&cc->opssent_lock);
  for (int i = 0; i < pbuf_size(&cc->opssent); i++) {
    auto *op = static_cast<opsent_t *>(pbuf_getat(&cc->opssent, i));
    if (op == nullptr || !pred(op)) continue;
    pbuf_putat(&cc->opssent, i, nullptr);
    taken.push_back(op);
  }
  if (!taken.empty()) pbuf_compress(&cc->opssent);
  mutex_unlock(&cc->opssent_lock);
  return taken;
}

// Match function over the pending lists: an operation of the message is freed with its PDU.
int clear_pending_of(connectorchild_t *cc, oppending_t *op, void *arg) {
  const QE *qe = static_cast<const QE *>(arg);
  if (op->qepdu == nullptr || op->qepdu->qe == nullptr) return 0;
  const char *id = qe_id_s(qe);
  if (op->qepdu->qe != qe && (id[0] == '\0' || strcmp(qe_id_s(op->qepdu->qe), id) != 0)) return 0;
  clear_trn(cc, op->trn);
  oppending_free(op);
  return 1;
}

void profile_roundtrip(connectorchild_t *cc, const opsent_t *op) {
  if (!profiling_enabled || op->profdata.sent.tv_sec == 0) return;
  std::string text = "roundtrip on operation " + std::to_string(op->operation) + " with trn " +
                     std::to_string(op->trn);
  if (op->qepdu != nullptr && op->qepdu->qe != nullptr)
    text += std::string(" for message ") + qe_id_s(op->qepdu->qe);
  text += std::string(" on ") + connector_ccname(cc);
  profiling_t probe;
  profiling_init(&probe);
  probe.start.tv_sec = op->profdata.sent.tv_sec;
  probe.start.tv_nsec = op->profdata.sent.tv_usec * 1000L;
  vbuf_t v;
  vbuf_init0(&v);
  vbuf_append(&v, text.c_str());
  profiling_complete(&probe, &v);
  vbuf_freeptr(&v);
}

}  // namespace

int cc_opssent_append(connectorchild_t *cc, opsent_t *op) {
  if (cc == nullptr || op == nullptr) return 0;
  get_timing_tv(&op->profdata.sent);
  mutex_lock(&cc->opssent_lock);
  pbuf_append(&cc->opssent, op);
  const int n = pbuf_size(&cc->opssent);
  mutex_unlock(&cc->opssent_lock);
  return n;
}

namespace {

// The oldest entry with trn, taken out under the list lock. With locked, an entry carrying a PDU
// is taken only together with its message's lock: the sender holds that lock while it wants the
// list lock, so the message lock is only tried here, and the search starts again after a pause.
opsent_t *take_trn(connectorchild_t *cc, int trn, QE **locked) {
  for (int pause_us = 50;; pause_us = pause_us < 5000 ? pause_us * 2 : pause_us) {
    bool busy = false;
    opsent_t *found = nullptr;
    mutex_lock(&cc->opssent_lock);
    for (int i = 0; i < pbuf_size(&cc->opssent); i++) {
      auto *op = static_cast<opsent_t *>(pbuf_getat(&cc->opssent, i));
      if (op == nullptr || op->trn != trn) continue;
      QE *qe = op->qepdu != nullptr ? op->qepdu->qe : nullptr;
      if (locked != nullptr && qe != nullptr) {
        if (pthread_mutex_trylock(&qe->lock.mutex) != 0) {
          busy = true;
          break;
        }
        *locked = qe;
      }
      found = op;
      pbuf_putat(&cc->opssent, i, nullptr);
      pbuf_compress(&cc->opssent);
      break;
    }
    mutex_unlock(&cc->opssent_lock);
    if (!busy) return found;
    struct timespec ts = {0, pause_us * 1000L};
    nanosleep(&ts, nullptr);
  }
}

opsent_t *extract(connectorchild_t *cc, int trn, int ok, QE **locked) {
  if (locked != nullptr) *locked = nullptr;
  if (cc == nullptr) return nullptr;
  opsent_t *found = take_trn(cc, trn, locked);
  if (found != nullptr && ok) profile_roundtrip(cc, found);
  if (found != nullptr) found->profdata.sent = timeval{0, 0};
  return found;
}

}  // namespace

opsent_t *connector_queue_extractopsent(connectorchild_t *cc, int trn, int ok) {
  return extract(cc, trn, ok, nullptr);
}

opsent_t *connector_queue_extractopsent_locked(connectorchild_t *cc, int trn, int ok,
                                               QE **locked) {
  return extract(cc, trn, ok, locked);
}

int clear_same_qe(void *opsent, const void *ctx) {
  auto *op = static_cast<opsent_t *>(opsent);
  const auto *c = static_cast<const cc_clear_same_qe_t *>(ctx);
  if (op == nullptr || c == nullptr || !same_qe(op, c->qe)) return 0;
  if (c->cc != nullptr) clear_trn(c->cc, op->trn);
  opsent_free(op);
  return 1;
}

int cc_clear_qe_ops(connectorchild_t *cc, const QE *qe) {
  if (cc == nullptr || qe == nullptr) return 0;
  cc_foreach_pending(cc, clear_pending_of, const_cast<QE *>(qe));
  const cc_clear_same_qe_t ctx = {cc, qe};
  mutex_lock(&cc->opssent_lock);
  const int n = pbuf_removebyfunc2(&cc->opssent, clear_same_qe, &ctx, PBUF_NOFREE, 1);
  mutex_unlock(&cc->opssent_lock);
  return n;
}

int connector_ccops_expired(connectorthread_t *ct) {
  if (ct == nullptr || ct->cc == nullptr) return 0;
  connectorchild_t *cc = ct->cc;
  const time_t now = get_timing_secs(nullptr);
  if (ct->last_expire_check == now) return 0;
  ct->last_expire_check = now;

  std::vector<opsent_t *> expired = take_where(cc, [now](const opsent_t *op) {
    return op->expires < now;
  });
  if (expired.empty()) return 0;

  std::vector<QE *> collected;
  for (opsent_t *op : expired) {
    if ((op->flags & OPSENT_LOGOUT) == 0)
      cc_log(cc, XLOG_INFO,
             "%s: %s outstanding operation %d expired %ld seconds ago (no response received), "
             "will disconnect\n",
             "connector_ccops_expired", connector_ccname(cc), op->trn,
             static_cast<long>(now - op->expires));
    clear_trn(cc, op->trn);
    QE *qe = op->qepdu != nullptr ? op->qepdu->qe : nullptr;
    bool seen = qe == nullptr;
    for (QE *q : collected) seen = seen || q == qe;
    if (!seen) collected.push_back(qe);
    opsent_free(op);
  }
  const int n = static_cast<int>(expired.size());
  mutex_lock(&cc->threadlock);
  cc->nexpired += n;
  mutex_unlock(&cc->threadlock);

  for (QE *qe : collected) {
    // A response being matched for a sibling PDU took its operation with the message lock held:
    // once the lock is had after the operations are out, no response works on the message.
    cc_clear_qe_ops(cc, qe);
    qe_lock(qe);
    qe_unlock(qe);
    connector_retryqe(cc, qe);
  }
  return n;
}
