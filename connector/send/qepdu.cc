// The PDU and operation records of outgoing messages: creation and release.
//
// A PDU owns its UDH and its texts (the message text lives in the record's own 256 bytes until it
// grows past them); an encoded or sent operation owns its PDU. None of them is locked: each
// belongs to the list or thread that holds it.
//
// Operation records are reused: a released one goes to a small free list of the releasing thread
// (bounded, emptied when the thread ends) and the next creation on that thread takes it, so the
// writer that creates and releases one per PDU allocates none on a steady road. A reused record is
// indistinguishable from a fresh one: its fields are zeroed and its bytes start over its inline
// buffer again (a store that grew past it is freed).
#include <stdlib.h>
#include <string.h>

#include <stddef.h>

#include <vector>

#include "connector/send/qepdu.h"
#include "message/option/udh.h"

namespace {

// At most this many records of a kind wait on a thread for reuse: a full window's worth.
constexpr size_t kKeepPerThread = 128;

// Set once the thread's lists are gone (a release from a later destructor of the thread frees).
thread_local bool t_lists_gone = false;

template <typename T>
class FreeList {
 public:
  FreeList() { kept_.reserve(kKeepPerThread); }
  ~FreeList() {
    t_lists_gone = true;
    for (T *item : kept_) free(item);
    kept_.clear();
  }
  FreeList(const FreeList &) = delete;
  FreeList &operator=(const FreeList &) = delete;
  T *take() {
    if (t_lists_gone || kept_.empty()) return nullptr;
    T *item = kept_.back();
    kept_.pop_back();
    return item;
  }
  // False when the list is full: the caller frees the record.
  bool keep(T *item) {
    if (t_lists_gone || kept_.size() >= kKeepPerThread) return false;
    kept_.push_back(item);
    return true;
  }

 private:
  std::vector<T *> kept_;
};

thread_local FreeList<oppending_t> t_oppending;
thread_local FreeList<opsent_t> t_opsent;

}  // namespace

qepdu_t *qepdu_create(void) {
  qepdu_t *pdu = static_cast<qepdu_t *>(calloc(1, sizeof(qepdu_t)));
  vbuf_init0(&pdu->sourceaddr);
  vbuf_init0(&pdu->destaddr);
  vbuf_initbuf(&pdu->msg, pdu->msgbuf, sizeof pdu->msgbuf);
  return pdu;
}

void qepdu_free(qepdu_t *pdu) {
  if (pdu == nullptr) return;
  udh_free(pdu->udh);
  vbuf_freeptr(&pdu->sourceaddr);
  vbuf_freeptr(&pdu->destaddr);
  vbuf_freeptr(&pdu->msg);
  free(pdu);
}

void qepdu_free_ptr(qepdu_t **pdup) {
  if (pdup == nullptr) return;
  qepdu_free(*pdup);
  *pdup = nullptr;
}

oppending_t *oppending_create(void) {
  oppending_t *op = t_oppending.take();
  if (op != nullptr) {
    // Only the fields: the inline buffer's old bytes lie beyond the empty store's end.
    memset(static_cast<void *>(op), 0, offsetof(oppending_t, databuf));
  } else {
    op = static_cast<oppending_t *>(calloc(1, sizeof(oppending_t)));
  }
  vbuf_initbuf(&op->vbuf, op->databuf, sizeof op->databuf);
  return op;
}

void oppending_free(void *item) {
  oppending_t *op = static_cast<oppending_t *>(item);
  if (op == nullptr) return;
  qepdu_free(op->qepdu);
  op->qepdu = nullptr;
  vbuf_freeptr(&op->vbuf);
  if (!t_oppending.keep(op)) free(op);
}

opsent_t *opsent_create(void) {
  opsent_t *op = t_opsent.take();
  if (op == nullptr) return static_cast<opsent_t *>(calloc(1, sizeof(opsent_t)));
  memset(static_cast<void *>(op), 0, sizeof *op);
  return op;
}

void opsent_free(void *item) {
  opsent_t *op = static_cast<opsent_t *>(item);
  if (op == nullptr) return;
  qepdu_free(op->qepdu);
  op->qepdu = nullptr;
  if (!t_opsent.keep(op)) free(op);
}
