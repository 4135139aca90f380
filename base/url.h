// url_t: a parsed address with alternatives and a circuit breaker per address.
//
// Text form: [http://|https://|mysql://][user[:password]@]host[:port][/path], an IPv6 host in
// brackets, or "|alt1|alt2[|RR]" for alternatives (each parsed on its own; RR = round robin).
// User name and password are percent-decoded. A user name holds no ":", "/" or "|"; a password
// may hold any character: after "user:" it runs to the last "@" before the query ("?" after a
// "/") of the path, so an "@" in the path itself (not its query) of an address with a port is
// written %40. Passwords never appear in log lines.
//
// url_perform runs an operation on the alternatives in turn; an address that failed is paused for
// a growing time (20 s doubling to 300 s) and skipped until the pause is over, unless every
// address is paused: then the one whose pause ends first is tried.
//
// Locking: each address's lock guards its circuit fields; the operation runs without it, so
// several threads may use one URL at once. next_alternative is read and written unlocked (a lost
// update only changes which alternative is tried first).
#ifndef KIV_BASE_URL_H
#define KIV_BASE_URL_H

#include <stdbool.h>
#include <time.h>

#include "base/mutex.h"
#include "base/pbuf.h"
#include "base/text/slice.h"
#include "base/vbuftype.h"

typedef enum url_circuit_state_e {
  URL_CIRCUIT_CLOSED = 0,  // usable
  URL_CIRCUIT_OPEN = 1,    // paused after a failure
} url_circuit_state_t;

#define URL_FLAG_ROUNDROBIN 0x1
#define URL_BLOCK_MIN 10
#define URL_BLOCK_MAX 300

typedef struct url_s {
  url_circuit_state_t circuit_state;
  int ssl;      // 1 for https://
  vbuf_t url;   // the address text after the scheme prefix
  vbuf_t host;  // without brackets for IPv6
  vbuf_t port;  // the scheme's default when none is given
  vbuf_t path;  // begins with "/", default "/"
  vbuf_t username;
  vbuf_t password;
  int flags;             // URL_FLAG_ROUNDROBIN
  int next_alternative;  // index of the alternative to try first
  pbuf_t alternatives;   // url_t *, freed with the list
  mutex_t lock;          // guards circuit_state, blocked_for, blocked_until
  int blocked_for;       // current pause in seconds
  time_t blocked_until;  // monotonic second at which the pause ends
} url_t;

typedef int (*url_operation_t)(url_t *url, void *arg);

// Parse text into an embedded record (zeroed first). false for empty or unusable text; the record
// must be released with url_destroy either way.
bool url_init(url_t *url, slice_t text);
url_t *url_create2(slice_t text);
url_t *url_create(const char *text);
url_t *url_create_from_vbuf(const vbuf_t *text);
// A copy of every field and alternative, with its own lock and a closed circuit; null for null.
url_t *url_dup(const url_t *url);
void url_destroy(url_t *url);
void url_free(url_t *url);
void url_free_ptr(url_t **urlp);

// "scheme://host:port/path" for log lines: never the user name's password.
void url_print_safe(const url_t *url, vbuf_t *out);

// Append the address text (a scheme prefix and alternatives included) with the user information
// of each address ("user" or "user:password") replaced by "***", found exactly as url_init finds
// it. Every log line that shows an address text goes through this. Returns how many were hidden.
int url_mask_userinfo(slice_t text, vbuf_t *out);

// Run op with failover; the address that succeeded, null when none did.
url_t *url_perform(url_t *url, url_operation_t op, void *arg);

#endif  // KIV_BASE_URL_H
