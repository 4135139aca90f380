// Mail-style header fields shared by the HTTP, mail and MMS code: the field record and its lists,
// reading a header block with folded lines from a connection, the exact and case-blind look-ups,
// the date text of mail and HTTP headers, and the address record of mail and MMS senders and
// recipients.
//
// A header list is a pbuf_t of rfc822_headerfield_t whose free callback is rfc822_headerfield_free;
// fields keep the order in which they were added and a name may occur more than once.
#ifndef KIV_WEB_RFC822_H
#define KIV_WEB_RFC822_H

#include "base/thread/deadline.h"
#include "base/io.h"
#include "base/matcher.h"
#include "base/pbuf.h"
#include "base/text/slice.h"
#include "base/vbuftype.h"
#include "message/ozm.h"

// One header field: the name as received or given (case kept) and the value without the colon and
// the white space after it.
typedef struct rfc822_headerfield_s {
  vbuf_t key;
  vbuf_t value;
} rfc822_headerfield_t;

// A new field holding copies of both slices.
rfc822_headerfield_t *rfc822_headerfield_create(slice_t key, slice_t value);
// Free a field (the list's free callback); null accepted.
void rfc822_headerfield_free(void *field);

// Append a new field to a list (the pair is logged at DEBUG). Null list: nothing.
void rfc822_addfield(pbuf_t *list, slice_t key, slice_t value);

// Match a line against a compiled pattern whose group 1 is the name and group 2 the value and
// append the field when both groups matched. 0 when a field was added or the line is empty, else
// the match result.
int rfc822_splitandadd(pbuf_t *list, const vbuf_t *line, regexp_matcher_t *matcher);

// The same split as the header pattern "([^:]+):\s*(.+)" without the regular expression: the hot
// path of the readers. 0 when a field was added or the line is empty, -1 when the line holds no
// field (no colon, or nothing after the colon and its white space).
int rfc822_addline(pbuf_t *list, slice_t line);

// Read one header block (up to the empty line, folded lines joined) from a connection within the
// deadline. The list is emptied first; on a read failure it is left empty. Returns 0 when the
// block was read, else the negative read result (-1 time-out, -2 closed).
int rfc822_readheaders(pbuf_t *list, KIVSocket *conn, deadline_t *deadline);

// Returned by rfc822_readheaders_bounded when the block exceeds its byte or field limit.
#define RFC822_TOO_LARGE (-3)
// rfc822_readheaders with caps: at most maxbytes bytes of header lines (line ends included) and
// at most maxfields fields (0 or less: no cap). Past a cap the reading stops, the list is emptied
// and RFC822_TOO_LARGE is returned; the rest of the block stays unread.
int rfc822_readheaders_bounded(pbuf_t *list, KIVSocket *conn, deadline_t *deadline, int maxbytes,
                               int maxfields);

// The first field whose key equals the name exactly (case-sensitive); null for a null list, a null
// name or no match.
rfc822_headerfield_t *rfc822_findheader(const pbuf_t *list, const char *name);
// The first field whose key equals the name ignoring case; a null or empty name gives the first
// field; null for a null list.
rfc822_headerfield_t *rfc822_findheaderornull(const pbuf_t *list, const char *name);
// The comparisons behind the look-ups: 1 when they match.
int rfc822_headerfield_cmp(const rfc822_headerfield_t *field, const char *name);
int rfc822_headerfield_cmpornull(const rfc822_headerfield_t *field, const char *name);

// Three-letter day and month names, "Sun".."Sat" and "Jan".."Dec".
extern const char wdays[7][4];
extern const char months[12][4];

// Append the current date (wall clock plus TIME_OFFSET) as "Tue, 05 Mar 2024 09:07:03 GMT". The
// text names GMT, so it is written in UTC whatever local says.
void smtp_append_date(vbuf_t *buffer, int local);
// The same text for a given time (seconds since the epoch, UTC).
void rfc822_append_date_at(vbuf_t *buffer, time_t when);

// One mail or MMS address.
typedef struct address_s {
  int msgtype;              // message type the address asks for; -1 not set
  ozm_addrtype_t addrtype;  // 1 phone number (initial), 2 IPv4, 3 IPv6, 4 e-mail; -1 none
  int dlr;                  // report request the address carries; -1 not set
  vbuf_t orig;              // as received
  vbuf_t formatted;         // the decoded local part that becomes a message address
} address_t;

// msgtype -1, addrtype 1, dlr -1, both texts empty.
address_t *address_create(void);
// Free an address and its texts (the list free callback); null accepted.
void address_free(void *address);

#endif  // KIV_WEB_RFC822_H
