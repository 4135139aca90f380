// Internal pieces shared by the files of the SMPP session layer.
#ifndef KIV_PROTOCOL_SMPP_SMPP_INT_H
#define KIV_PROTOCOL_SMPP_SMPP_INT_H

#include "base/vbuftype.h"
#include "message/queuetype.h"
#include "protocol/smpp/smpp_op.h"

typedef struct connectorthread_s connectorthread_t;

// The thread context's response record (created with the context's first PDU, freed with the
// context), cleared.
smpp_op_t *smpp_session_respop(connectorthread_t *ct);
// The system status a query_sm_resp's message_state stands for (the inverse of
// smpp_message_state; 0 for an unknown state).
int smpp_system_status(const smpp_op_t *op);
// Whether the instance's logged-in user holds the administrator permission.
int smpp_is_admin(connectorchild_t *cc);

// A refused login: the session ends once its answer is written. The writer (state machine) has
// written it and sets the instance idle; a reader thread leaves it queued, so the session ends
// as after an unbind, once the queued replies are out.
void smpp_idle_after_answer(connectorthread_t *ct);

// The command_status a receive processing result earns (0 accepted).
int smpp_receive_status(int result);

// The outcome of a hand-off that completed at once on the reading thread.
typedef struct smpp_receive_outcome_s {
  int done;    // 1: completed at once, the caller answers; 0: the completion answers
  int result;  // receive processing's code
  qeid_t id;   // the id given
  vbuf_t *status_info_text;  // set by the caller (may be null): receives the throttle's text
} smpp_receive_outcome_t;

// Hand the accepted message qe (consumed) of request command_id / trn to receive processing in
// its completion form. When it completes at once, out->done is 1 with the outcome and the caller
// answers; otherwise the response is queued for the instance's writer from the completion, after
// the message's synced save. out->status_info_text must be set (or null) by the caller.
void smpp_receive_async(connectorchild_t *cc, uint32_t command_id, int trn, QE *qe,
                        smpp_receive_outcome_t *out);

#endif  // KIV_PROTOCOL_SMPP_SMPP_INT_H
