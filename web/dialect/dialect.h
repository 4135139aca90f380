// What the request builders of the client dialects share among themselves: the walk over a
// message's further options, the connector's SYSTEM_OPTIONS, and the OZM form with the choice of
// system options, and the unpacking of the message a request is built from. Not for callers
// outside web/dialect (they use web/httpclient.h).
//
// Every function appends to caller storage and keeps no state.
#ifndef KIV_WEB_DIALECT_DIALECT_H
#define KIV_WEB_DIALECT_DIALECT_H

#include "base/text/slice.h"
#include "base/vbuftype.h"
#include "connector/core/core.h"
#include "connector/send/send.h"
#include "message/record/messagetype.h"
#include "web/httptype.h"

typedef struct connectorinfo_s connectorinfo_t;
typedef struct connectorthread_s connectorthread_t;
typedef struct message_s message_t;

// Unpack the message a dialect builds its request from (one part of it when pdu is given) into
// message: 0 with message filled, for the caller to destroy; else the status the request fails
// with, and message holds nothing: 5 without request, instance or connector, the unpacking's
// status, or 5 when it gave none.
static inline int http_dialect_unpack(const http_request_t *req, connectorthread_t *ct, QE *qe,
                                      qepdu_t *pdu, message_t *message) {
  if (req == nullptr || ct == nullptr || ct->cc == nullptr || ct->cc->connector == nullptr)
    return 5;
  message_init(message);
  int status = 0;
  if (qe_unpack(ct, qe, pdu, message, &status) == 0) return 0;
  message_destroy(message);
  return status != 0 ? status : 5;
}

// One further option as a dialect writes it: its name (the keyword, or a custom option's own
// name) and its text.
typedef void (*http_option_writer_t)(void *arg, slice_t name, slice_t value);

// Hand every further option of the message to write, in order: the record's options (never system
// ones), then, with system_options, the system options of the message itself. Options a dialect
// writes in a place of its own (addresses, numbers, text, header, user name and password), the
// HTTP_HEADERS lines, DLRADDRESS and the splitting's part counts (PDUSEQ, PDUSEQMAX, which only
// the road that sends parts has) are never handed on; deleted options neither.
void http_foreach_further_option(const message_t *message, int system_options,
                                 http_option_writer_t write, void *arg);

// Whether the thread's connector hands system options to its peer (SYSTEM_OPTIONS).
int http_connector_system_options(const connectorthread_t *ct);

// http_gendata_ozm with the choice of system options among the further options.
void http_gendata_ozm_options(vbuf_t *out, int separator, const connectorinfo_t *info,
                              const message_t *message, int system_options);

// Append the value in the form encoding: blank as "+", letters, digits and "_" as they are, every
// other byte as "%" and two upper-case hexadecimal digits.
void http_append_formencoded(vbuf_t *out, slice_t value);

// Append key, "=", the value in the form encoding and the separator; nothing for an empty value
// unless always is set.
void http_append_urlencoded(vbuf_t *out, const char *key, slice_t value, int separator,
                            int always);

#endif  // KIV_WEB_DIALECT_DIALECT_H
