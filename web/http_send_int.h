// The steps of /bin/send that prepare the template message of a request (internal to the API
// server): the working values the parameters leave for the text steps, the option table, the user
// data header rule and the text steps (character code, TON/NPI, validity period, data coding,
// hexadecimal and header-carrying text).
//
// Every refusal here has added its result entry to the request already; the caller then ends the
// request with -1 and releases the template.
#ifndef KIV_WEB_HTTP_SEND_INT_H
#define KIV_WEB_HTTP_SEND_INT_H

#include <limits.h>

#include "web/httptype.h"
#include "web/postdata.h"

typedef struct qe_s QE;
typedef struct connectorchild_s connectorchild_t;

// Unset numbers are -1; an unset validity period is INT_MIN.
typedef struct http_send_values_s {
  int charcode;
  int udhi;  // the text begins with a user data header
  int sourceton, sourcenpi, destton, destnpi;
  int dcs;
  int dlr;
  int vp;
} http_send_values_t;

// The start values: charcode from the request's charset (0 when unset), the rest unset.
void http_send_values_init(http_send_values_t *v, const http_request_t *req);

// Add a result entry of a slice text.
void http_send_entry(http_request_t *req, int status, const char *text);

// Every parameter entry of pd into the template, in order. 0, or -1 after a refusal entry (a UDH
// parameter that is too large or no consistent header).
int http_send_apply_options(http_request_t *req, QE *qe, const postdata_t *pd, int msgtype,
                            http_send_values_t *v);

// A UDH parameter (hexadecimal text) as the message's user data header: 0, or -1 after the
// refusal entry (15).
int http_send_set_udh(http_request_t *req, QE *qe, slice_t hex);

// Character code, report request, empty-text rule, TON/NPI, validity period, data coding and the
// text itself. forced_source: the connector forced the sender (its given TON/NPI are dropped).
// 0, or -1 after a refusal entry (11 or 15).
int http_send_apply_text(http_request_t *req, QE *qe, const postdata_t *pd, int forced_source,
                         http_send_values_t *v);

// ---- recipients handed on together (web/http_pending.cc) ----

// The receives of one request handed on in the completion form, finished in their order.
typedef struct http_pending_s http_pending_t;
// The end of one receive: rc is what connector_handle_received gave, id the stored id (rc 0).
// Runs on the request's thread, inside http_pending_settle.
typedef void (*http_pending_finish_t)(void *arg, int index, int rc, const char *id);

// A set for the receives of instance cc; null for no instance (each receive is then waited for).
http_pending_t *http_pending_create(connectorchild_t *cc, http_pending_finish_t finish,
                                    void *arg);
// Settles, then releases the set.
void http_pending_destroy(http_pending_t *p);
// Hand qe (consumed) of the recipient numbered index on; its end is finished by a later settle.
void http_pending_receive(http_pending_t *p, QE *qe, int index);
// Wait for every receive handed on and finish those not finished yet, in the order they were
// handed on. Called before the request adds any result entry of its own. Null: nothing.
void http_pending_settle(http_pending_t *p);

#endif  // KIV_WEB_HTTP_SEND_INT_H
