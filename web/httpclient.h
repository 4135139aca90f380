// Outgoing HTTP connectors: the per-thread sending state, the hooks of both roads, the request
// formats of the client dialects with their reply interpretation, and the keyword batches.
//
// An outgoing instance thread holds at most one request in flight (its http_out_ct_t in the
// thread's protocol slot); its request and reply records and its cookie jar belong to that thread.
// The keyword batches are shared by every thread of every HTTP connector under one process-wide
// lock (client/batch.cc); nothing else here is shared.
#ifndef KIV_WEB_HTTPCLIENT_H
#define KIV_WEB_HTTPCLIENT_H

#include <time.h>

#include "base/log/profiling.h"
#include "base/pbuf.h"
#include "base/text/slice.h"
#include "base/thread/deadline.h"
#include "base/vbuftype.h"
#include "web/httptype.h"

typedef struct connector_s connector_t;
typedef struct connectorinfo_s connectorinfo_t;
typedef struct qe_s QE;
typedef struct qepdu_s qepdu_t;
typedef struct message_s message_t;

// Outcome flags handed to connector_after_send by the HTTP roads.
#define HTTP_AFTERSEND_ACCEPTED 0x1000000  // the peer took the message
#define HTTP_AFTERSEND_OWNURL 0x2000000    // the message had a URL of its own
// OZM result of a request that could not be written (retried).
#define HTTP_RESULT_WRITE_FAILED 13

// ---- per-thread sending state (CSM road) ----

typedef struct http_out_ct_s {
  int smscop;          // SMSCOP of the pending message
  profiling_t profdata;
  QE *qe;              // the pending message; at most one
  cookiejar_t *jar;    // owned
} http_out_ct_t;

http_out_ct_t *http_out_ct_create(void);
void http_out_ct_free(void *out);  // the thread's protocol-free hook
void http_out_ct_init(http_out_ct_t *out, QE *qe);

// ---- hooks (http_func_setup in http_setup.cc assigns them) ----

// Assign the hooks of an outgoing connector (http_func_setup calls it for type 2).
void http_client_hooks(connector_t *connector);

// Retry rule when no RETRYSCHEME entry matched (see http_retry.cc).
void http_update_retries(connectorchild_t *cc, int level, int command, int status);
// CSM road: build and write the request of one message part; 0, a dialect's OZM result, or 13.
int http_send_qepdu(connectorthread_t *ct, qepdu_t **pdup);
// Blocking outgoing read hook.
int http_read_data(connectorthread_t *ct, deadline_t *deadline);
// Read one reply (100 Continue skipped) with jar, then the dialect post-processing: 0, or -1.
int http_read_response(connectorthread_t *ct, http_response_t *resp, cookiejar_t *jar,
                       deadline_t *deadline);
// Blocking road: build and write the request of one message; 0, an OZM result, or 13.
int http_send(connectorthread_t *ct, QE *qe, int smscop, cookiejar_t *jar);
void http_profiling_complete(connectorthread_t *ct, profiling_t *probe, const QE *qe);
// Process exit: the batch lock, pending batches, the pending HLR lookups.
void http_cleanup(void);

// Resumable readers of the CSM road: 0 done, -1 more bytes needed, -2 failed or closed.
void httpserver_ct_init_request(connectorthread_t *ct);
void httpserver_ct_reset_request(connectorthread_t *ct);
void httpserver_ct_cleanup_request(connectorthread_t *ct);
int httpserver_ct_read_request(connectorthread_t *ct);
void httpserver_ct_init_response(connectorthread_t *ct);
void httpserver_ct_reset_response(connectorthread_t *ct);
void httpserver_ct_cleanup_response(connectorthread_t *ct);
int httpserver_ct_read_response(connectorthread_t *ct);
int httpserver_ct_read_response2(connectorthread_t *ct);

// ---- dialects (request formats and reply interpretation) ----

// Fill req (URI, body, method, content kind) for the connector's SUBPROTOCOL from the message
// (pdu: the part being sent, or null); 0 or an OZM result code (6: unknown dialect).
int http_gendata(http_request_t *req, connectorthread_t *ct, QE *qe, qepdu_t *pdu,
                 const vbuf_t *sourceaddr, const vbuf_t *destaddr);
int http_gendata_ozm_all(http_request_t *req, connectorthread_t *ct, QE *qe, qepdu_t *pdu);
void http_gendata_ozm(vbuf_t *out, int separator, const connectorinfo_t *info,
                      const message_t *message);
int http_gendata_json(http_request_t *req, connectorthread_t *ct, QE *qe, qepdu_t *pdu);
int http_gendata_dynamic(http_request_t *req, connectorthread_t *ct, QE *qe, qepdu_t *pdu);
// Expand a URL template for a message into out (the engine of http_gendata_dynamic).
void http_expand_template(vbuf_t *out, slice_t tmpl, const message_t *message,
                          const char *logname);
int http_gendata_mobileway(vbuf_t *out, connectorchild_t *cc, QE *qe, const vbuf_t *destaddr);
int http_gendata_swapcom(vbuf_t *out, connectorchild_t *cc, QE *qe, const vbuf_t *sourceaddr,
                         const vbuf_t *destaddr);

// Interpret a reply body by SUBPROTOCOL; 0, or -1 when the reply counts as failed.
int http_response_post_process(connectorchild_t *cc, http_response_t *resp);
int http_parse_response_mobileway(http_response_t *resp);
int http_parse_response_swapcom(http_response_t *resp);
int http_parse_response_syniverse_hlr(connectorchild_t *cc, http_response_t *resp);
int http_parse_response_tyntec(connectorchild_t *cc, http_response_t *resp);
// Answer fields of a successful single-message reply into the message's options.
void http_save_response_fields(QE *qe, const http_response_t *resp);
// A Syniverse HLR answer to the delivery-report road.
void http_handle_hlr_syniverse(connectorchild_t *cc, const http_response_t *resp);

// Writing helpers.
void http_append(vbuf_t *out, const char *key, slice_t value);
void http_appendnondefault(vbuf_t *out, const char *keyword, int value, int defvalue,
                           int separator);

// ---- the HTTP transport of loadable drivers (httptransport_* in web/http.h) ----

// The instance's transport state, in its transportinfo slot from httptransport_init to
// httptransport_free.
typedef struct httptransportinfo_s {
  cookiejar_t *jar;  // owned
} httptransportinfo_t;

#define HTTPTRANSPORT_DEFAULT_TIMEOUT 25  // seconds a read waits when the driver gives none
// The seconds a read waits for a driver's timeout (0 or less: the default).
int httptransport_timeout(int timeout);

// ---- keyword batches and the Arcor request ----

#define KQ_FLAG_TAKEN 0x1

typedef struct keywordqueue_s {
  int flags;        // KQ_FLAG_TAKEN: a sending thread owns the batch's front
  time_t first;     // wall-clock second the current filling began
  char *keyword;    // owned; "" for messages without KEYWORD
  pbuf_t *messages; // message_t, in arrival order; the list does not free them
} keywordqueue_t;

void kq_setup(void);    // the process-wide lock, once
void kq_cleanup(void);  // pending batches and the lock
// Add a message to its keyword's batch; the batch when it became full and was not taken (now
// taken), else null.
keywordqueue_t *kq_add(message_t *message, int maxcount, time_t now);
// The first pending batch when older than 3 seconds and not taken (now taken), else null.
keywordqueue_t *kq_extractold(time_t now);
// Move up to count messages from the front of the batch into list (under the lock); how many.
int kq_extractfirst(keywordqueue_t *kq, pbuf_t *list, int count);
// After a send: an emptied batch is removed and freed, else its taken mark is cleared.
void kq_release(keywordqueue_t *kq);
// Report a batch's outcome for every message of list (resp null: no reply was read).
void kq_after_send(connectorthread_t *ct, pbuf_t *list, int smscop, int status,
                   const http_response_t *resp, int flags);
void message_after_send(connectorthread_t *ct, message_t *message, int smscop, int status,
                        const http_response_t *resp, int flags);
// Write the Arcor request for list; 0, or 13 when the write failed.
int http_send_arcor(connectorthread_t *ct, pbuf_t *list, cookiejar_t *jar, const char *requestid);
void arcor_appendmsg(const message_t *message, vbuf_t *xml, const char *timestamp);

#endif  // KIV_WEB_HTTPCLIENT_H
