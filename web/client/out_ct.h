// Inside web/client: what the sending state of an outgoing instance thread on the state machine
// road keeps beyond http_out_ct_t — the reply's deadline and its timer, and the reply reader's
// counts of the header block.
//
// The state lives in the thread context's protocol slot (created on first use by
// http_out_ct_of, freed by the thread's protocol-free hook) and belongs to that thread. The timer
// is an event of the instance's own event loop: it fires on the instance thread, inside the loop
// that waits for the reply, so a peer that stays silent still ends the request.
#ifndef KIV_WEB_CLIENT_OUT_CT_H
#define KIV_WEB_CLIENT_OUT_CT_H

#include <stdint.h>

#include "web/httpclient.h"

// The thread's sending state; with create, made on first use (null only when memory ran out).
http_out_ct_t *http_out_ct_of(connectorthread_t *ct, bool create);

// The reply is due within seconds from now (<= 0: no deadline). On a thread that runs the
// state machine the timer is armed too: when it fires, http_reply_timed_out(ct) runs.
void http_out_ct_arm(http_out_ct_t *out, connectorthread_t *ct, int seconds);
// The deadline and its timer are dropped (the reply is done or the request went).
void http_out_ct_disarm(http_out_ct_t *out);
// Whether the deadline of the pending reply has passed.
bool http_out_ct_past_deadline(const http_out_ct_t *out);

// The reply reader's count of the current reply's header bytes: status lines, fields and
// trailers, interim replies and empty lines before a status line included, line ends counted.
struct http_reply_counts {
  int64_t header_bytes;
};
http_reply_counts *http_out_ct_counts(http_out_ct_t *out);

// The milliseconds from now until the deadline passes (for tests: -1 without a deadline).
int64_t http_out_ct_deadline_left_ms(const http_out_ct_t *out);

// The reply did not come within its deadline: the attempt counts as 500 and the connection
// closes (reply_done.cc).
void http_reply_timed_out(connectorthread_t *ct);
// The reply is done: read_ok says whether the reader read it whole (else it counts as 500 and
// the connection closes). Reports the message and resets the context for the next request.
void http_reply_done(connectorthread_t *ct, bool read_ok);

#endif  // KIV_WEB_CLIENT_OUT_CT_H
