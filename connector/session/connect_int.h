// Internals shared by the files of the outgoing connect: one attempt's context for url_perform,
// and the sequence and connection step with what the public forms leave out.
#ifndef KIV_CONNECTOR_CONNECTOR_CONNECT_INT_H
#define KIV_CONNECTOR_CONNECTOR_CONNECT_INT_H

#include "base/text/slice.h"
#include "base/net/tcp.h"
#include "base/url.h"
#include "connector/connector.h"

// What ct_make_connection_url needs and leaves: the source address and port, the time-out, and
// after the attempts the descriptor, the address that answered, the URL it belongs to and the
// errno of the last failure.
typedef struct ct_connect_attempt_s {
  connectorthread_t *ct;
  slice_t source;
  int sourceport;
  int timeout;          // seconds
  int fd;               // -1 until an attempt connected
  int err;              // errno of the last failed attempt, 0 none
  kiv_ipaddr_t actual;  // the address connected to (name initialised by the caller)
  url_t *connected;     // the address of the URL that answered, or null
} ct_connect_attempt_t;

// ct_make_connection, also giving the address of the URL that answered (null for the mail
// domain and the modem).
int ct_make_connection2(connectorthread_t *ct, url_t *url, vbuf_t *host, vbuf_t *port,
                        int url_from_message, url_t **connected);

// Whether TLS must run on a connection to url (null: whenever a client context exists).
bool connect_tls_asked(const connector_t *connector, const url_t *url, const url_t *connected);
// cc_start_ssl with the decision already taken.
bool connect_start_tls(connectorchild_t *cc, bool asked, const char *host, QE *qe,
                       vbuf_t *version, int url_from_message);

// The connect sequence; with login false it ends once the instance is CONNECTED (the state
// machine logs in by itself).
int connect_sequence(connectorthread_t *ct, url_t *url, QE *qe, int url_from_message, bool login);

#endif  // KIV_CONNECTOR_CONNECTOR_CONNECT_INT_H
