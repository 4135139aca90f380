// The two HTTP message records every HTTP speaker shares: one request together with the reply that
// answers it (http_request_t), and one reply read by a client (http_response_t), with the method,
// encoding, body-kind and status values.
//
// Both records live in caller storage and belong to one thread at a time (the serving thread of
// one connector instance). Byte strings are embedded vbufs; the header lists are owned pbufs of
// rfc822_headerfield_t.
#ifndef KIV_WEB_HTTPTYPE_H
#define KIV_WEB_HTTPTYPE_H

#include "base/pbuf.h"
#include "base/text/slice.h"
#include "base/vbuftype.h"

typedef struct connectorchild_s connectorchild_t;
typedef struct connectorthread_s connectorthread_t;
typedef struct cookiejar_s cookiejar_t;

typedef enum http_method_e {
  HTTP_METHOD_UNKNOWN = 0,
  HTTP_METHOD_GET = 1,
  HTTP_METHOD_POST = 2,
  HTTP_METHOD_HEAD = 3,
} http_method_t;

typedef enum http_encoding_e {
  HTTP_ENCODING_NONE = 0,
  HTTP_ENCODING_CHUNKED = 1,
} http_encoding_t;

// The kind of a body: what a request carries, or what a reply is to carry.
typedef enum http_contenttype_e {
  HTTP_CONTENTTYPE_NONE = -1,
  HTTP_CONTENTTYPE_HTML = 0,
  HTTP_CONTENTTYPE_TEXT = 1,
  HTTP_CONTENTTYPE_MM1 = 2,
  HTTP_CONTENTTYPE_MM1_DELIVERY = 3,
  HTTP_CONTENTTYPE_EAIF = 4,
  HTTP_CONTENTTYPE_MM7 = 5,
  HTTP_CONTENTTYPE_PAP = 6,
  HTTP_CONTENTTYPE_FORMURLENCODED = 7,
  HTTP_CONTENTTYPE_SOAP = 8,
  HTTP_CONTENTTYPE_JSON = 9,
  HTTP_CONTENTTYPE_XML = 10,
  HTTP_CONTENTTYPE_MM1_MESSAGE = 11,
} http_contenttype_t;

typedef enum http_status_e {
  HTTP_STATUS_100_CONTINUE = 100,
  HTTP_STATUS_200_OK = 200,
  HTTP_STATUS_201_CREATED = 201,
  HTTP_STATUS_202_ACCEPTED = 202,
  HTTP_STATUS_204_NOCONTENT = 204,
  HTTP_STATUS_302_MOVEDTEMPORARILY = 302,
  HTTP_STATUS_400_BADREQUEST = 400,
  HTTP_STATUS_401_UNAUTHORIZED = 401,
  HTTP_STATUS_402_PAYMENTREQUIRED = 402,
  HTTP_STATUS_403_FORBIDDEN = 403,
  HTTP_STATUS_404_NOTFOUND = 404,
  HTTP_STATUS_406_NOTACCEPTABLE = 406,
  HTTP_STATUS_500_INTERNALSERVERERROR = 500,
  HTTP_STATUS_501_NOTIMPLEMENTED = 501,
  HTTP_STATUS_503_SERVERBUSY = 503,
} http_status_t;

// Caps of what a server reads of one request; past one the request is answered 400 and the
// connection closed.
#define HTTP_MAX_REQUESTLINE 4094
#define HTTP_MAX_HEADERBYTES (64 * 1024)
#define HTTP_MAX_HEADERFIELDS 100
#define HTTP_MAX_BODY (1024 * 1024)

// One request with the reply that answers it.
typedef struct http_request_s {
  int charset;        // charcode of the request body; -1 unset
  int contentlength;  // from Content-Length; after the body is read, the bytes read
  int forceclose;     // close the connection after this exchange
  http_method_t nmethod;
  int protocol;  // 10 HTTP/1.0, 11 HTTP/1.1 (and a later 1.x); 0 any other version (answered 400)
  http_contenttype_t request_contenttype;
  http_contenttype_t response_contenttype;
  http_status_t status;
  http_encoding_t transferencoding;  // chunked request seen, or chunked reply to be written
  int willkeepalive;                 // a reply went out without "Connection: close"
  int wwwprompt;                     // 1: the reply carries a Basic challenge
  vbuf_t authusername;               // Basic Authorization credentials
  vbuf_t authpassword;
  vbuf_t method;       // the method word when none of GET, POST, HEAD
  vbuf_t remote_host;  // X-Forwarded-For (only from trusted peers)
  vbuf_t remote_port;  // X-Forwarded-SourcePort (only from trusted peers)
  vbuf_t statusline;   // reason phrase replacing the built-in one
  pbuf_t *headers;     // rfc822_headerfield_t, owned: the header fields as read
  pbuf_t *response_parts;  // http_response_part_t, owned: per-recipient results
  vbuf_t auth;             // Authorization line of an outgoing request, CRLF included
  vbuf_t bearer;           // token of a Bearer Authorization header
  vbuf_t client;           // OAuth client of the bearer token's user
  vbuf_t data;             // request body (incoming) or body to send (outgoing)
  vbuf_t redirected_to;    // target of a 3xx reply
  vbuf_t request_headers;  // extra header lines, each ending in CRLF
  vbuf_t host;             // Host field (incoming) or host to name (outgoing)
  vbuf_t statustext;       // the reply body
  vbuf_t url;              // request URI: path and query
  connectorchild_t *cc;
  connectorthread_t *ct;
  cookiejar_t *jar;  // owned, created on first use
  vbuf_t username;   // the authorized user name
  int bodyencoding;  // a Transfer-Encoding other than chunked was named (answered 501)
  int lengthgiven;   // a Content-Length field was seen
  int badheader;     // the header block held a NUL byte or a line that is no field (answered 400)
  // Monotonic milliseconds of the accept or of the last reply written: the start of the idle wait
  // for the next request line (0: not started; the first read starts it). Kept by a clear.
  int64_t idlesince_ms;
  // Monotonic milliseconds by which the connection's first request line must be read
  // (FIRSTREQUESTTIMEOUT); 0 once it was, or without that limit. Kept by a clear.
  int64_t firstrequest_by_ms;
} http_request_t;

// One reply read by a client.
typedef struct http_response_s {
  int forceclose;  // the peer asked to close, or answered with HTTP/1.0
  int protocol;    // 10 or 11
  int status;      // the code; negative: read error (-1 time-out, -2 closed)
  int contentlength;
  http_encoding_t encoding;
  vbuf_t data;
  slice_t data_slice;  // view of data
  pbuf_t *headers;     // rfc822_headerfield_t, owned
  cookiejar_t *jar;    // borrowed: where Set-Cookie fields go
  vbuf_t id;           // answer fields of the HLR dialects
  vbuf_t hlrstatus;
  vbuf_t imsi;
  vbuf_t mcc;
  vbuf_t mnc;
  vbuf_t msc;
} http_response_t;

// One per-recipient result of an API answer.
typedef struct http_response_part_s {
  int status;
  vbuf_t id;
  vbuf_t text;
} http_response_part_t;

#endif  // KIV_WEB_HTTPTYPE_H
