// IP access lists: which peer addresses may connect to a server connector.
//
// A list is a pbuf_t of ipaccess_t ranges, each freed with the plain free (its address record
// holds no name). Three kinds of list use it: the general IP_DENY and IP_ALLOW lists with
// PERMIT_LOCALHOST, rebuilt by ipaccess_refresh; a connector's own ACCESS list, which belongs to
// the connector; and the per-connector lists of the user database (`kivuseraccess` rows for a
// connector and for "*"), read again once they are older than IP_ACCESS_TIMEOUT seconds.
//
// Locks: the general lists are swapped under their own lock, and every check against them takes
// it for the match only. The per-connector store has one lock, held only to find, match and swap
// lists: the database read and every host-name lookup run with it released (a list being read
// again keeps answering from its previous contents).
#ifndef KIV_POLICY_IPACCESS_H
#define KIV_POLICY_IPACCESS_H

#include <stdbool.h>
#include <sys/socket.h>

#include "base/pbuf.h"
#include "base/net/tcp.h"
#include "base/vbuftype.h"

typedef struct dynconf3_s dynconf3_t;
typedef struct dbprofile_s dbprofile_t;

// One IP range: the addresses of addr's family whose first ipwidth bits equal addr's (0: every
// address of the family).
typedef struct ipaccess_s {
  kiv_ipaddr_t addr;  // the range's base (family and length; no name)
  unsigned ipwidth;   // prefix width in bits, at most 32 (IPv4) or 128 (IPv6)
} ipaccess_t;

// ---- ranges ----

// A new range (free it with free); a negative width is the family's full width. Null for a family
// other than IPv4 and IPv6 and for a width above the family's (logged ERROR).
ipaccess_t *ipaccess_create_raw(const struct sockaddr *addr, socklen_t addrlen, int width);
// Resolve host (numeric or a name; names give only families configured on the host) and append
// one range per address with width (negative: the full width). 0, or -1 (logged, nothing
// appended) when the lookup fails or the width does not fit an address.
int ipaccess_add(pbuf_t *list, const char *host, int width);
// true when the range holds the address (an IPv4 address seen through an IPv6 socket counts as
// the IPv4 address it is, and so does a range of IPv4-mapped addresses, ::ffff:10.0.0.0/104 being
// 10.0.0.0/8).
bool ipaccess_findaccess(const ipaccess_t *range, const kiv_ipaddr_t *addr);

// How ipaccess_add turns a name into addresses: getaddrinfo's contract, with the result freed by
// freeaddrinfo. Null restores the system resolver (tcp_resolve). For programs that must not ask
// the DNS (fuzzing); set before any thread parses lists.
typedef int (*ipaccess_resolver_t)(const char *host, struct addrinfo **res);
void ipaccess_set_resolver(ipaccess_resolver_t resolver);

// ---- list texts ----

// Parse one address list text into *list, created when null: entries split at blanks, or at
// commas when the rest of the text holds no blank, each an address or host name with an optional
// "/width". An entry that does not resolve or has a bad width is dropped (ERROR "Invalid format")
// and the rest stands. Nothing for no text or no list pointer.
void accessaddr_parse_to_pbuf(const char *text, pbuf_t **list);
// The same, and 0 when every entry was read; -1 when one was dropped, with the first dropped
// entry as written copied into *bad (when given). A deny list is judged by it: dropping an entry
// there would admit what it names.
int accessaddr_parse_checked(const char *text, pbuf_t **list, vbuf_t *bad);
// accessaddr_parse_to_pbuf for every text (vbuf_t) of a key's values; *list is created even when
// no value gives a range.
void ipaccess_parse_vbufs(const pbuf_t *texts, pbuf_t **list);

// ---- checks ----

// true when the address matches a range of the list, or PERMIT_LOCALHOST is on and the address is
// 127.0.0.1 or ::1; false for no list otherwise.
bool ipaccess_isok(const pbuf_t *list, const kiv_ipaddr_t *addr);
// A range of IP_DENY, resp. IP_ALLOW, matches (PERMIT_LOCALHOST does not apply).
bool ipaccess_globally_denied(const kiv_ipaddr_t *addr);
bool ipaccess_globally_allowed(const kiv_ipaddr_t *addr);
// Whether a `kivuseraccess` row of profile for this connector or for "*" admits the address; true
// when IP_ACCESS_TIMEOUT is 0 or less. A refusal is logged INFO. Any thread.
bool ipaccess_ok_for_anybody(dbprofile_t *profile, const kiv_ipaddr_t *addr,
                             const vbuf_t *connector_name);

// ---- lifecycle ----

// Read PERMIT_LOCALHOST, IP_DENY, IP_ALLOW and IP_ACCESS_TIMEOUT of the general section again
// (null: the current configuration); at start-up and at every refresh or reload. The
// per-connector lists are kept. When an IP_DENY entry cannot be read (ERROR naming it), the
// ranges denied until then stay in the new deny list.
void ipaccess_refresh(const dynconf3_t *conf);
// 0 when every entry of IP_DENY in conf (null: the current configuration) can be read; -1 with
// the first entry that cannot be read copied into *bad (when given). Names are resolved as a refresh
// does. The connector framework refuses a server connector then.
int ipaccess_deny_readable(const dynconf3_t *conf, vbuf_t *bad);
// Free the general lists and the per-connector lists (at process exit).
void ipaccess_cleanup(void);

#endif  // KIV_POLICY_IPACCESS_H
