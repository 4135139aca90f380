// The non-blocking reader as the connector's hook: every PDU goes to the session layer's
// dispatcher. Kept apart so that programs without the session layer link the reader alone.
#include "protocol/smpp/smpp_op.h"

int smpp_ct_read_some(connectorthread_t *ct) { return smpp_ct_read_some2(ct, smpp_process_and_log); }
