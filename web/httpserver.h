// The HTTP API server of incoming HTTP (and MMS) connectors: the per-connection loop, one request
// from its first line to the written reply, the dispatch by URL, /bin/send with its recipients,
// and the result entries in the text, XML and JSON forms.
//
// A request is handled on its connection's instance thread from start to end; the only lock taken
// here is the instance's user lock, for the credits warning.
#ifndef KIV_WEB_HTTPSERVER_H
#define KIV_WEB_HTTPSERVER_H

#include "base/thread/deadline.h"
#include "base/text/slice.h"
#include "base/vbuftype.h"
#include "web/httptype.h"
#include "web/postdata.h"

typedef struct qe_s QE;
typedef struct connector_s connector_t;

// Read and answer one request. 0: nothing arrived in time, or answered on a connection that stays
// open; -1: answered, close; -2: reading failed.
int http_read_request_and_process(connectorthread_t *ct, deadline_t *dl);
// Answer one fully read request (dispatch, body, writing); 0.
int http_action(http_request_t *req);
// Dispatch of an API request by URL.
void http_process_request(http_request_t *req);
// /bin/send; 0, or -1 when the request was refused as a whole.
int http_exec_send(http_request_t *req);
// The result of a receive handed on in the completion form: it is finished later (see pending).
#define HTTP_RECEIVE_PENDING (-1000)

typedef struct http_pending_s http_pending_t;

// Hand one message for one recipient (numbered index) to the framework (a copy when dupit); 0,
// an error code, or HTTP_RECEIVE_PENDING when pending (may be null: every part waited for) took
// its one part, whose end then comes through the set.
int http_handle_received(connectorchild_t *cc, QE *qe, vbuf_t *sourceaddr, vbuf_t *destaddr,
                         http_request_t *req, int dupit, int *event, http_pending_t *pending,
                         int index);
// Receive plug-ins and the final hand-off; consumes qe; 0, an error code or (with pending)
// HTTP_RECEIVE_PENDING.
int http_receive_one(connectorchild_t *cc, QE *qe, http_request_t *req, http_pending_t *pending,
                     int index);
// Add one result entry: text = message + message2 + message3 (each may be absent).
void http_request_set_response(http_request_t *req, const char *id, int status, slice_t message,
                               const vbuf_t *message2, slice_t message3);
// Turn the result entries into an XML or JSON body (only when the body is still empty).
void http_request_build_response(http_request_t *req);
// Where the parameters are: the query or the POST body; its length and kind go to the caller.
const char *http_request_get_data(http_request_t *req, unsigned *lenp, int *data_type);
// Parse the parameters (form or JSON) through add_func; 0 when there are none.
int http_request_parse_postdata(connectorchild_t *cc, http_request_t *req, postdata_add_t add_func,
                                postdata_t *target);

// ---- the per-peer connection cap (web/httpserver_peers.cc) ----

// How many connections of the connector one peer address may hold at once: MAXCONNECTIONSPERIP,
// or one fewer than INSTANCES when it is unset; 0 for no cap.
int http_peer_cap(const connector_t *c);
// Count the new connection of cc against its peer's cap: 1 counted (http_peer_leave uncounts it
// when the connection ends), 0 admitted without a count (no cap), -1 refused: the peer holds the
// cap already (a counted connection it has hung up on no longer counts), the connection was
// answered 503 and a WARNING went to the repeat suppression. The counts are process-wide under
// one lock.
int http_peer_enter(connectorchild_t *cc);
void http_peer_leave(connectorchild_t *cc);
// 1 when the connection of cc is gone from the peer's side (its handle closing, or a hang-up on its
// descriptor), 0 while it is open. The caller keeps the connection from being replaced meanwhile.
int http_peer_hung_up(connectorchild_t *cc);

// ---- a busy connector (web/httpserver_busy.cc) ----

// Count the connection of cc as serving; the one that makes every instance of the connector serve
// starts the answerer, which refuses new callers with 503 (one WARNING a period) until
// http_busy_leave of any instance stops and joins it. Every enter is followed by one leave.
void http_busy_enter(connectorchild_t *cc);
void http_busy_leave(connectorchild_t *cc);

// Handlers of other modules, consulted in this order before the server's own paths. Each returns
// 1 when it took the request.
int http_call_plugin(http_request_t *req);
int oauth_handle_http_request(http_request_t *req);

// Test hook: shortens the fixed waits (header block, body) and the idle wait; 0 restores them.
void http_server_set_test_timeouts(int headers_secs, int body_secs);

#endif  // KIV_WEB_HTTPSERVER_H
