// The SMPP session's hand-off of an accepted message to receive processing, in its completion
// form: the reader goes on with the next PDU of the window while the message's save is written,
// and the response (submit_sm_resp or data_sm_resp with the message id, deliver_sm_resp, or the
// refusal's status) is built in the completion and queued for the instance's writer. So nothing
// is acknowledged before its synced save, and the saves of a window share syncs.
//
// A refusal (and a message with nothing to write) completes at once on the reading thread: the
// caller then answers as for any other PDU. Whether a completion came before the caller's call
// returned is settled by the record's own state, not by the thread it runs on: the commit thread
// may complete a message while the reader is still inside the hand-off, and a later completion
// may run on the reading thread itself. Whoever comes second (the caller returning, or the
// completion) answers and frees the record. A completion on the commit thread builds its answer
// in that thread's own response record. The framework holds the session open until every
// completion of the instance has run (connector_disconnect waits for them), so the instance a
// completion answers on is the session's.
#include <string.h>

#include <atomic>

#include "base/log.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/receive/receive.h"
#include "protocol/smpp/smpp.h"
#include "protocol/smpp/smpp_int.h"

namespace {

// Framework receive results and the statuses they earn.
struct ReceiveStatus {
  int result;
  int status;
};
constexpr ReceiveStatus kReceiveStatus[] = {
    {0, SMPP_ESME_ROK},
    {8, SMPP_ESME_RTHROTTLED},  // flood control: the client is told to slow down
    {11, SMPP_ESME_RSUBMITFAIL},
    {20, SMPP_ESME_RSUBMITFAIL},
    {19, SMPP_ESME_RINVEXPIRY},
};

// Where a hand-off stands: the caller inside its call, the completion run while it was (its
// outcome kept in the record for the caller), or the caller returned before the completion.
enum class Stage { kInside, kCompleted, kReturned };

// One message between the hand-off and its completion.
struct Pending {
  connectorchild_t *cc;
  uint32_t command_id;  // the request's
  int trn;
  std::atomic<Stage> stage{Stage::kInside};
  // The outcome of a completion that ran while the caller was inside.
  int result = 0;
  qeid_t id = {};
  vbuf_t status_info_text = {};
  bool has_text = false;
};

// The commit thread's response record, kept for its lifetime.
struct Respop {
  smpp_op_t *op = smpp_op_create();
  ~Respop() { smpp_op_free(op); }
};

void log_refusal(connectorchild_t *cc, int result) {
  if (result != 0)
    cc_log(cc, XLOG_DEBUG, "%s: %s receive processing refused with %d\n", "smpp_process",
           cc->nameno, result);
}

void answer(const Pending &p, int result, const qeid_t *id) {
  static thread_local Respop respop;
  smpp_op_t *r = respop.op;
  if (r == nullptr) return;
  smpp_op_clear(r);
  r->header.command_id = p.command_id | SMPP_RESPONSE_BIT;
  r->header.command_status = smpp_receive_status(result);
  r->header.trn = p.trn;
  if (r->header.command_status == 0 && p.command_id != SMPP_OP_DELIVER_SM)
    smpp_add_message_id(p.cc, r, id);
  smpp_build_response(p.cc, r);
  smpp_push_record_cc(p.cc, &r->header, static_cast<int>(vbuf_length(&r->data)),
                      vbuf_notnull(&r->data), nullptr);
  smpp_op_clear(r);
}

void received(void *arg, int result, const qeid_t *id, const vbuf_t *status_info_text) {
  Pending *p = static_cast<Pending *>(arg);
  log_refusal(p->cc, result);
  // Kept before the stage is settled: once the caller sees kCompleted it reads them.
  p->result = result;
  if (id != nullptr) p->id = *id;
  if (status_info_text != nullptr) {
    vbuf_init0(&p->status_info_text);
    vbuf_appendbuf(&p->status_info_text, status_info_text);
    p->has_text = true;
  }
  Stage inside = Stage::kInside;
  if (p->stage.compare_exchange_strong(inside, Stage::kCompleted, std::memory_order_acq_rel))
    return;  // the caller is still inside its call: it answers itself and frees the record
  answer(*p, result, id);
  if (p->has_text) vbuf_freeptr(&p->status_info_text);
  delete p;
}

}  // namespace

int smpp_receive_status(int result) {
  for (const ReceiveStatus &r : kReceiveStatus)
    if (r.result == result) return r.status;
  return SMPP_ESME_RMSGQFUL;
}

void smpp_receive_async(connectorchild_t *cc, uint32_t command_id, int trn, QE *qe,
                        smpp_receive_outcome_t *out) {
  out->done = 0;
  out->result = 0;
  memset(&out->id, 0, sizeof out->id);
  auto *p = new Pending{cc, command_id, trn};
  connector_handle_received_async(cc, qe, received, p);
  Stage inside = Stage::kInside;
  if (p->stage.compare_exchange_strong(inside, Stage::kReturned, std::memory_order_acq_rel))
    return;  // the completion answers later
  out->done = 1;
  out->result = p->result;
  out->id = p->id;
  if (p->has_text) {
    if (out->status_info_text != nullptr) {
      vbuf_init(out->status_info_text);
      vbuf_appendbuf(out->status_info_text, &p->status_info_text);
    }
    vbuf_freeptr(&p->status_info_text);
  }
  delete p;
}
