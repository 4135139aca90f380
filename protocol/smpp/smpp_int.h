// Internal pieces shared by the files of the SMPP session layer.
#ifndef KIV_PROTOCOL_SMPP_SMPP_INT_H
#define KIV_PROTOCOL_SMPP_SMPP_INT_H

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

#endif  // KIV_PROTOCOL_SMPP_SMPP_INT_H
