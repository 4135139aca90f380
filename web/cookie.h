// Cookie jar of HTTP peers: Set-Cookie / Set-Cookie2 fields of replies and Cookie fields of
// requests are parsed into a jar with domain, path and expiry (the domain rules of RFC 2109), and
// the matching cookies are formatted into the Cookie lines of later requests and the Set-Cookie
// lines of replies.
//
// A jar belongs to one connection or one request and is used by one thread only: no lock.
#ifndef KIV_WEB_COOKIE_H
#define KIV_WEB_COOKIE_H

#include <time.h>

#include "base/pbuf.h"
#include "base/text/slice.h"
#include "base/vbuftype.h"

typedef struct http_request_s http_request_t;

#define COOKIE_FLAG_DISCARD 1
#define COOKIE_FLAG_SECURE 2
#define COOKIE_FLAG_DOMAIN 4  // the Domain attribute was given; else the domain is the request host
#define COOKIE_FLAG_EXPIRES 8

typedef struct cookie_s {
  int version;  // the Version attribute, 0 when absent
  int flags;    // COOKIE_FLAG_ bits
  time_t vp;    // expiry, monotonic seconds; 0 none
  vbuf_t name;
  vbuf_t value;
  vbuf_t domain;
  vbuf_t path;
} cookie_t;

typedef struct cookiejar_s {
  pbuf_t *cookies;  // cookie_t, owned, in insertion order
  void *keys;       // private to the jar: domain, path and name of the cookies held, so that
                    // adding stays linear in a field of many pairs
} cookiejar_t;

// Which part of a cookie the next value goes to.
typedef enum cookie_field_e {
  COOKIE_INVALID = 0,
  COOKIE_NAME = 1,
  COOKIE_VALUE = 2,
  COOKIE_DOMAIN = 3,
  COOKIE_PATH = 4,
  COOKIE_TTL = 5,  // Max-Age
  COOKIE_VERSION = 6,
} cookie_field_t;

typedef enum cookie_parse_state_e {
  BEFORE_NAME = 0,
  READ_NAME = 1,
  AFTER_NAME = 2,
  WAIT4VALUE = 3,
  READ_VALUE = 4,
  READ_QUOTEDVALUE = 5,
  WAIT4ATTRIB = 6,
  WAIT4SEMI = 7,
  READ_ATTRIBNAME = 8,
  SKIP_ATTRIBVALUE = 9,  // the value of an attribute the jar does not keep, up to the next ";"
} cookie_parse_state_t;

cookiejar_t *cookiejar_create(void);
// Free the jar and every cookie in it; null accepted.
void cookiejar_free(cookiejar_t *jar);
cookie_t *cookie_create(void);
// Free one cookie (DEBUG line naming name and value); null accepted. Also the list's callback.
void cookie_free(void *cookie);

// Parse a Set-Cookie, Set-Cookie2 or Cookie field value and add its cookies, with the request's
// host and path for the defaults. Nothing without a jar.
void cookieparse(cookiejar_t *jar, slice_t text, slice_t host, slice_t path);
// Add or update a cookie; the jar takes it (or frees it).
void cookiejar_add(cookiejar_t *jar, cookie_t *cookie, slice_t host, slice_t path);
// Remove and free every cookie whose expiry has passed.
void cookiejar_expire(cookiejar_t *jar);
// Take one cookie out of the jar (not freed).
void cookiejar_remove(cookiejar_t *jar, cookie_t *cookie);

// Cookie lines of an outgoing request (its host and url).
void cookie_appendformatted(cookiejar_t *jar, const http_request_t *req, vbuf_t *out);
// Set-Cookie lines of a reply (the request's Host field, port dropped, and its url).
void cookie_appendformattedreply(cookiejar_t *jar, const http_request_t *req, vbuf_t *out);

// Store one value; 0 when the field refuses it, else 1.
int cookie_setvalue(cookie_t *cookie, cookie_field_t field, slice_t value, slice_t host);
// 1 when a Domain attribute value is acceptable for the request host.
int cookie_domainok(slice_t domain, slice_t host);
// The RFC 2109 domain match of a cookie domain against a host.
int cookie_domain_match(slice_t domain, slice_t host);
int cookie_isexpired(const cookie_t *cookie);
// 0 when both cookies have the same domain, path and name (byte comparison).
int cookiecmp(const cookie_t *a, const cookie_t *b);
// Append one cookie to the request list (reply 0) or reply list (reply 1) of its version when it
// matches host and url; 1 when it was written.
int cookie_format(const cookie_t *cookie, slice_t host, slice_t url, int reply, vbuf_t *v0list,
                  vbuf_t *v1list);

#endif  // KIV_WEB_COOKIE_H
