// HTTP and mail connectors as the connector framework sees them: hook set-up, serving loops, the
// server side of accepted connections, and the HTTP client transport of loadable drivers.
#ifndef KIV_WEB_HTTP_H
#define KIV_WEB_HTTP_H

#include "base/thread/deadline.h"
#include "base/io.h"
#include "base/vbuftype.h"
#include "web/httptype.h"

typedef struct connector_s connector_t;
typedef struct qe_s QE;
typedef struct url_s url_t;

void http_func_setup(connector_t *connector);
void smtp_func_setup(connector_t *connector);

// Serving loops of outgoing HTTP and SMTP instances, until asked to break.
void http_serve(connectorthread_t *ct);
void smtp_serve(connectorthread_t *ct);
// One accepted HTTP / SMTP connection.
void http_server(connectorthread_t *ct);
void smtp_server(connectorthread_t *ct);

// The HTTP client transport of loadable drivers (a cookie jar per instance).
void httptransport_init(connectorchild_t *cc);
void httptransport_free(connectorchild_t *cc);
int httptransport_read(connectorchild_t *cc, void *arg);
int httptransport_write(connectorchild_t *cc, void *arg);

// ---- records ----

void http_request_init(http_request_t *req);
// Ready the record for the next request on a kept-alive connection (remote_host, remote_port,
// statusline, cc and ct kept; the cookie jar, which belongs to one request, freed).
void http_request_clear(http_request_t *req);
void http_request_destroy(http_request_t *req);
void http_response_init(http_response_t *resp);
void http_response_clear(http_response_t *resp);
void http_response_destroy(http_response_t *resp);
http_response_part_t *http_response_part_create(void);
void http_response_part_free(void *part);

// ---- building blocks ----

// Append the URL's host to host and its path to url (without a URL the connector's URL).
void http_request_set_url(http_request_t *req, const url_t *url, connector_t *connector);
void http_request_append_method(const http_request_t *req, vbuf_t *out);
// Append the Content-Type line of a kind; clears *chunked for kinds that may not be chunked.
void http_add_contenttype(vbuf_t *out, http_contenttype_t kind, int *chunked);
void http_append_statusline(const http_request_t *req, vbuf_t *out);
// Why an extra header line (without its line end) may not go out, null when it may: its name
// must be a token followed by a colon, its value free of CR, LF and NUL, and the field none of
// those the request writer owns (Host, Content-Length, Transfer-Encoding, Connection,
// Authorization).
const char *http_header_line_refusal(slice_t line);
// Append every HTTP_HEADERS option of the message to request_headers, one CRLF-ended line each;
// a line that is no token name, colon and value without CR, LF or NUL, or that names Host,
// Content-Length, Transfer-Encoding, Connection or Authorization, is dropped with a WARNING.
void http_request_add_qe_headers(http_request_t *req, const QE *qe);

// ---- server side: reading a request ----

// 0 when a request line was read and parsed; -1 otherwise, *timedout set for a plain time-out
// (the caller waits for the next line). A line over HTTP_MAX_REQUESTLINE is answered 400 (-1).
int http_read_requestline(connectorchild_t *cc, http_request_t *req, int *timedout);
// 0, or -1 when the line is not three words.
int http_parse_requestline(connectorchild_t *cc, http_request_t *req, slice_t line);
// Read the header block into headers within the deadline; 0, the negative read result, or
// RFC822_TOO_LARGE (answered 400 already).
int http_read_headers(http_request_t *req, deadline_t *deadline);
// Interpret the headers; 0 to go on, -1 after an error reply was written.
int http_check_headers(http_request_t *req);
// Read the body (Content-Length or chunked, at most HTTP_MAX_BODY) into data; 0, or -1 when it
// did not arrive whole or was too large (the caller closes the connection).
int http_readbody(http_request_t *req, deadline_t *deadline, KIVSocket *conn);

// ---- server side: writing a reply ----

int http_send_response(http_request_t *req);
int http_send_response_fb(http_request_t *req, KIVSocket *conn);
// Status line and headers only.
int http_basic_header_fb(http_request_t *req, KIVSocket *conn);
int http_err_notimplemented(http_request_t *req);
int http_err_badrequest(http_request_t *req, const char *message);

// ---- client side ----

// Write an outgoing request; 0, non-zero on a failed write (-1 without a connection).
int http_send_request(http_request_t *req, KIVSocket *conn, int forceclose, cookiejar_t *jar);
int http_parse_statusline(connectorchild_t *cc, http_response_t *resp, slice_t line);
// Read one reply; errors end as a negative status.
void http_read_reqresponse(connectorchild_t *cc, KIVSocket *conn, http_response_t *resp,
                           deadline_t *deadline, cookiejar_t *jar);
void http_read_reqresponse_cc(connectorchild_t *cc, KIVSocket *conn, http_response_t *resp,
                              deadline_t *deadline, cookiejar_t *jar);
// Body readers: they append to body and return 0, the negative read result (-1 time-out, -2
// closed), or one of these two (the body is then incomplete and the connection out of step):
#define HTTP_BODY_TOO_LARGE (-3)  // past the cap: maxbody, or http_reply_body_cap to the close
#define HTTP_BODY_MALFORMED (-4)  // a chunk-size line that is no hexadecimal number up to INT_MAX,
                                  // one longer than 2047 bytes, or chunk data longer than its size
// The chunked coding: size lines (extensions ignored), data, the trailers up to the empty line
// (dropped); an empty size line also ends the body. maxbody > 0 caps the decoded bytes.
int http_read_chunked(connectorchild_t *cc, KIVSocket *conn, vbuf_t *body, int maxbody,
                      deadline_t *deadline);
// The same for a request body, held to the coding's grammar: a size line is hexadecimal digits,
// then nothing or blanks and ";" and an extension; anything else, an empty size line included,
// is HTTP_BODY_MALFORMED.
int http_read_chunked_request(connectorchild_t *cc, KIVSocket *conn, vbuf_t *body, int maxbody,
                              deadline_t *deadline);
// The leading hexadecimal number of a chunk-size line; -1 when the line does not begin with a
// hexadecimal digit or the number exceeds INT_MAX. What follows the digits (extensions) is
// ignored, unless strict (a request's body): then only blanks and ";" with an extension may
// follow them.
long http_chunk_size(const vbuf_t *line, int strict);
// length >= 0: exactly length bytes. length < 0: up to the connection's end or the deadline (both
// normal ends, result 0), at most http_reply_body_cap bytes. The deadline is a total for the
// whole body.
int http_read_content(connectorchild_t *cc, KIVSocket *conn, vbuf_t *body, int length,
                      deadline_t *deadline);
// The most a client reads of one reply body: the instance's max_message_size when set, else
// 16 MiB.
long http_reply_body_cap(const connectorchild_t *cc);

// ---- PDU log ----

void http_pdudump(connectorchild_t *cc, const http_request_t *req, int incoming, int reply);
void http_logpdu_response(connectorchild_t *cc, const http_response_t *resp);

#endif  // KIV_WEB_HTTP_H
