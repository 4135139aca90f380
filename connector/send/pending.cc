// Walks over an instance's operations waiting to be written (`pending_messages`, then
// `pending_replies`): remove every operation a match function takes, and remove the operations
// that carry a PDU of a given message.
//
// Each list is taken out whole under its own lock and the lock released before the match function
// runs, so a match function may free, log, release reassembly slots or touch the current entry
// without holding a pending lock. The operations it leaves go back in front of any queued
// meanwhile, in their old order.
#include <string.h>

#include <vector>

#include "base/mutex.h"
#include "base/pbuf.h"
#include "connector/connector.h"
#include "connector/send/qepdu.h"
#include "connector/queue/queue.h"
#include "message/queuetype.h"

namespace {

void walk_list(connectorchild_t *cc, pbuf_t *list, mutex_t *lock, cc_pending_match_t match,
               void *arg) {
  std::vector<oppending_t *> taken;
  mutex_lock(lock);
  for (int i = 0; i < pbuf_size(list); i++) {
    auto *op = static_cast<oppending_t *>(pbuf_getat(list, i));
    if (op != nullptr) taken.push_back(op);
  }
  pbuf_clear(list);  // the list frees nothing (PBUF_NOFREE)
  mutex_unlock(lock);
  if (taken.empty()) return;

  std::vector<oppending_t *> kept;
  for (oppending_t *op : taken)
    if (!match(cc, op, arg)) kept.push_back(op);
  if (kept.empty()) return;

  mutex_lock(lock);
  std::vector<void *> later;
  for (int i = 0; i < pbuf_size(list); i++) later.push_back(pbuf_getat(list, i));
  pbuf_clear(list);
  for (oppending_t *op : kept) pbuf_append(list, op);
  for (void *op : later) pbuf_append(list, op);
  mutex_unlock(lock);
}

// The match of cc_remove_qe_from_pending: an operation whose PDU belongs to a message with the
// same id text (an entry without id matches only itself) is freed with its PDU.
int cc_oppending_for_pdu(connectorchild_t *, oppending_t *op, void *arg) {
  const QE *qe = static_cast<const QE *>(arg);
  if (op->qepdu == nullptr || op->qepdu->qe == nullptr) return 0;
  const char *id = qe_id_s(qe);
  if (op->qepdu->qe != qe && (id[0] == '\0' || strcmp(qe_id_s(op->qepdu->qe), id) != 0)) return 0;
  oppending_free(op);
  return 1;
}

}  // namespace

void cc_foreach_pending(connectorchild_t *cc, cc_pending_match_t match, void *arg) {
  if (cc == nullptr || match == nullptr) return;
  walk_list(cc, &cc->pending_messages, &cc->pending_messages_lock, match, arg);
  walk_list(cc, &cc->pending_replies, &cc->pending_replies_lock, match, arg);
}

void cc_remove_qe_from_pending(connectorchild_t *cc, const QE *qe) {
  if (qe == nullptr) return;
  cc_foreach_pending(cc, cc_oppending_for_pdu, const_cast<QE *>(qe));
}
