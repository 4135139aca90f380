// Inside web/client: the steps of the resumable reply reader of the state machine road
// (reply_csm.cc, reply_csm_header.cc).
//
// The reader works on the thread context's buffers: `data_read` holds the line or bytes being
// read, `data_read2` the header field collected so far (continuation lines joined to it), the
// owned `http_response` the reply. The caps are those of the API server: a status line of at most
// HTTP_MAX_REQUESTLINE bytes, a header block of at most HTTP_MAX_HEADERBYTES bytes and
// HTTP_MAX_HEADERFIELDS fields, a body of at most HTTP_MAX_BODY bytes.
#ifndef KIV_WEB_CLIENT_REPLY_CSM_H
#define KIV_WEB_CLIENT_REPLY_CSM_H

#include "web/httpclient.h"

// One header line at a time until the empty line: 0 when the block is complete (its fields in
// the response), -1 more bytes needed, -2 failed (past a cap, a continuation without a field,
// or the connection closed).
int httpserver_ct_read_header(connectorthread_t *ct);

// What the header block says of the body.
struct http_reply_framing {
  long length;   // Content-Length; -1 none
  bool chunked;  // Transfer-Encoding: chunked
};
// Interpret the fields of the complete block (Connection close, Set-Cookie into jar, the
// framing); 0, or -1 when the reply cannot be read (a Content-Length that is no number, over the
// body cap or given twice with different values, a transfer coding other than chunked).
int http_reply_interpret(connectorchild_t *cc, http_response_t *resp, cookiejar_t *jar,
                         http_reply_framing *framing);

#endif  // KIV_WEB_CLIENT_REPLY_CSM_H
