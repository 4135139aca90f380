// The receives of one /bin/send request that are handed on in the completion form, so that the
// saves of all its recipients share synced writes instead of waiting for one each in turn. Each
// receive has a slot, set by its completion (on the store's commit threads, or at once on this
// thread for a refusal); the request's thread waits for the instance's receives and then finishes
// the slots in the order they were handed on, through the request's own callback, which adds the
// result entries. The caller finishes the outstanding slots (http_pending_settle) before it adds
// any entry of its own, so the entries keep the recipients' order.
//
// Ownership: the set belongs to the request's thread; a slot is written by its completion only,
// and read after the instance's count of receives in flight (whose drop follows the completion)
// is back to 0. Slots are held by pointer, so a completion's slot never moves.
#include <stdio.h>

#include <memory>
#include <vector>

#include "connector/receive/receive.h"
#include "message/queuetype.h"
#include "web/http_send_int.h"

namespace {

struct Slot {
  int index = 0;  // the caller's number of the recipient
  int rc = 0;
  qeid_t id = {};
};

void received(void *arg, int result, const qeid_t *id, const vbuf_t * /*status_info_text*/) {
  Slot *slot = static_cast<Slot *>(arg);
  slot->rc = result;
  if (id != nullptr) slot->id = *id;
}

}  // namespace

struct http_pending_s {
  connectorchild_t *cc = nullptr;
  http_pending_finish_t finish = nullptr;
  void *arg = nullptr;
  std::vector<std::unique_ptr<Slot>> slots;
  size_t finished = 0;  // slots before this one are finished
};

http_pending_t *http_pending_create(connectorchild_t *cc, http_pending_finish_t finish,
                                    void *arg) {
  if (cc == nullptr) return nullptr;  // nobody to wait on: the caller waits for each receive
  auto *p = new http_pending_s;
  p->cc = cc;
  p->finish = finish;
  p->arg = arg;
  return p;
}

void http_pending_destroy(http_pending_t *p) {
  if (p == nullptr) return;
  http_pending_settle(p);
  delete p;
}

void http_pending_receive(http_pending_t *p, QE *qe, int index) {
  p->slots.push_back(std::make_unique<Slot>());
  Slot *slot = p->slots.back().get();
  slot->index = index;
  connector_handle_received_async(p->cc, qe, received, slot);
}

void http_pending_settle(http_pending_t *p) {
  if (p == nullptr || p->finished == p->slots.size()) return;
  connector_receive_wait(p->cc);
  // A finish callback may hand on nothing more, but it may settle again: move on first.
  while (p->finished < p->slots.size()) {
    const Slot &slot = *p->slots[p->finished++];
    if (p->finish != nullptr) p->finish(p->arg, slot.index, slot.rc, slot.id.s);
  }
}
