// Parameters of an HTTP API request (form data, a query string or a JSON object) keyed by OZM
// option keywords, the authorization of API callers (bearer token, Basic header or parameters,
// then the credit check) and the Authorization lines of the requests the gateway sends.
//
// A postdata_t lives in caller storage for one request on one thread.
#ifndef KIV_WEB_POSTDATA_H
#define KIV_WEB_POSTDATA_H

#include "base/pbuf.h"
#include "base/text/slice.h"
#include "base/vbuftype.h"
#include "message/ozm.h"
#include "web/httptype.h"

typedef struct connector_s connector_t;
typedef struct url_s url_t;

typedef struct postdata_s {
  ozm_msgtype_t msgtype;  // starts as normal (1)
  pbuf_t *dests;          // vbuf_t, owned: one per DESTADDR, in order
  pbuf_t *entries;        // pdentry_t, owned: every other parameter, in order
  vbuf_t id;
  vbuf_t sourceaddr;
  vbuf_t username;
  vbuf_t password;
  vbuf_t message;
  vbuf_t impersonated;
} postdata_t;

typedef struct pdentry_s {
  const ozm_kwh_t *key;  // the keyword, or null
  vbuf_t keyname;        // the parameter's own name when it is no keyword
  vbuf_t value;
} pdentry_t;

// Called once per parameter: target record, key, value bytes and length.
typedef void (*postdata_add_t)(void *target, const vbuf_t *key, const char *value, int len);

void postdata_init(postdata_t *pd);
void postdata_destroy(postdata_t *pd);
pdentry_t *pdentry_create(void);
void pdentry_free(void *entry);

// Form data: key=value pairs joined by "&" (URL-decoded), one callback per pair. 0 only when the
// text is missing, else 1.
int postdata_parse(slice_t text, postdata_add_t add, void *target);
// A JSON object: one callback per usable member (key upper-cased). 0 when the text is no JSON
// object; 1 without a callback.
int postdata_parse_json(const char *text, int len, postdata_add_t add, void *target);
// The postdata_add_t that fills a postdata_t (target).
void postdata_add(void *target, const vbuf_t *key, const char *value, int len);

// Interpret an incoming Authorization field value into the request's Basic credentials or bearer.
void http_parse_http_header_authorization(http_request_t *req, slice_t value);
// Authorize an API caller: 0 when the caller may go on, else the login or credit result code
// (with status 401/402 and wwwprompt set as needed). outuser gets the name to act as.
int http_authorize(connectorchild_t *cc, http_request_t *req, const vbuf_t *username,
                   const vbuf_t *password, const vbuf_t *impersonated, vbuf_t *outuser,
                   const char *creditcolumn);
// 1 when a bearer token was judged, its result code in *rc.
int http_authorize_bearer(connectorchild_t *cc, http_request_t *req, vbuf_t *outuser, int *rc);
// 1 when the instance's session already belongs to the named user; its name goes to current.
int http_already_logged_in(connectorchild_t *cc, const vbuf_t *username,
                           const vbuf_t *impersonated, vbuf_t *current);

// Authorization line of an outgoing request; 0 when the connector's XAUTH is 0.
int http_request_set_auth(http_request_t *req, connector_t *connector, const url_t *url);
int http_genauth_oauth(http_request_t *req, connector_t *connector);
int http_genauth_basic(http_request_t *req, connector_t *connector, const url_t *url);
// Replace out by "Authorization: Basic " + Base64(user ":" password) + CRLF; nothing when either
// is empty.
void http_addauth_basic(vbuf_t *out, slice_t user, slice_t password);

#endif  // KIV_WEB_POSTDATA_H
