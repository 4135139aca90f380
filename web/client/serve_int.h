// Internal to the blocking road of outgoing HTTP connectors (serve.cc, send.cc, arcor.cc,
// transport.cc, read_data.cc, read_response.cc): a message's own address and the Authorization
// rule, the making and writing of a request (its message-request steps shared with the state
// machine road's send_qepdu.cc), the reply's effective status, the success rule, the reply
// deadline, and the request ids of keyword batches. Not for callers outside web/client.
//
// No state but the two process-wide numberings of batch request ids (an instance's number, the
// batch counter), each behind its own lock or atomic.
#ifndef KIV_WEB_CLIENT_SERVE_INT_H
#define KIV_WEB_CLIENT_SERVE_INT_H

#include <sys/time.h>

#include "base/thread/deadline.h"
#include "base/vbuftype.h"
#include "web/httptype.h"

typedef struct connector_s connector_t;
typedef struct connectorchild_s connectorchild_t;
typedef struct connectorthread_s connectorthread_t;
typedef struct qe_s QE;
typedef struct url_s url_t;

// ---- a message's own address ----

// Give the message its DLRADDRESS as its own URL when that is an http:// or https:// address
// (one host, no alternatives) whose host and port the connector's URL_ALLOWED_HOSTS names; a
// DLRADDRESS of any other host stays a plain option (logged at INFO, masked). 1 when the message
// has a URL of its own afterwards (also one it had already), else 0.
int http_own_url_from_dlraddress(connectorchild_t *cc, QE *qe);

// The Authorization line of a request by XAUTH, only toward the connector's own address: a
// request to a message's own URL carries at most Basic with that URL's own user information
// (never the connector's credentials or token).
void http_request_auth_by_xauth(http_request_t *req, connector_t *connector, const url_t *own);

// ---- making and writing a request ----

// Start the request of a message on the thread: the connector's URL, or the message's own when
// own is set; the OAuth token loaded; POST for SMSCOP 2 or 3, else GET. The caller fills it
// (http_gendata) and destroys it.
void http_request_begin(http_request_t *req, connectorthread_t *ct, const url_t *own, int smscop);

// Make the filled request of a message ready to write: Authorization by XAUTH, the message's
// checked HTTP_HEADERS lines, the PDU-log entry. 1 when the connection closes after the reply
// (FORCECLOSE, or a request to a message's own URL), else 0.
int http_request_ready(http_request_t *req, connector_t *connector, QE *qe, const url_t *own);

// Whether the connector closes its connection after every reply (FORCECLOSE).
int http_connector_forceclose(const connector_t *connector);

// Write a request on the instance's connection, holding a reference on it for the write:
// http_send_request's result, -1 when the connection is gone.
int http_write_request(connectorchild_t *cc, http_request_t *req, int forceclose,
                       cookiejar_t *jar);

// ---- replies ----

// Seconds a reply may take when the connector's IDLETIMEOUT is 0 or less.
#define HTTP_REPLY_DEFAULT_SECS 60

// The deadline of one reply: IDLETIMEOUT seconds from now (a total, 100 Continue replies
// included).
void http_reply_deadline(const connector_t *connector, deadline_t *deadline);

// The HTTP status an attempt counts as, from the reply read within deadline: the reply's own
// status; 500 for a closed connection, a reply past its caps (status line, header block, body)
// or past its deadline; 400 for any other unreadable reply (no status, a broken body framing).
int http_effective_status(const http_response_t *resp, const deadline_t *deadline);

// A reply that counts as accepted: any 2xx.
static inline int http_status_success(int status) { return status >= 200 && status <= 299; }

// Report one message's outcome (connector_after_send, which takes the QE) from its reply:
// post_rc is http_read_response's result, status the effective status. Accepted (post_rc 0 and a
// 2xx status): the answer fields are saved, the body is the result text with USE_RESPONSE, and
// the message is reported with status 0 and the accepted flag. Otherwise it is reported with the
// status, with the own-URL flag when it has a URL of its own. flags are added either way. True
// when accepted.
bool http_report_single(connectorthread_t *ct, QE *qe, int smscop, int post_rc, int status,
                        const http_response_t *resp, int flags);

// The number of an instance in batch request ids: the same for the same instance name
// ("name-instance") for the whole process, distinct between names; from 1.
int http_instance_number(const char *nameno);
// The next batch number of the process: 1, 2, 3, ...
long http_next_batch_number(void);
// out = "-" seconds "-" milliseconds "-" instance "-" batch, from the wall-clock time now.
void http_batch_requestid(vbuf_t *out, const struct timeval *now, int instance, long batch);

#endif  // KIV_WEB_CLIENT_SERVE_INT_H
