// IP access lists: which peer addresses may connect (connector lists and the general IP_DENY and
// IP_ALLOW lists). Lists are built when the configuration is read and only read afterwards.
#ifndef KIV_POLICY_IPACCESS_H
#define KIV_POLICY_IPACCESS_H

#include <sys/socket.h>

#include "base/pbuf.h"

typedef struct dynconf3_s dynconf3_t;

// Resolve host and add each of its addresses with the prefix width (-1 = whole address); 0 on
// success, non-zero (logged) when the name does not resolve.
int ipaccess_add(pbuf_t *list, const char *host, int width);
// Parse access-list texts (addresses, networks) into the list (created when null).
void ipaccess_parse_vbufs(pbuf_t *values, pbuf_t **list);
// 1 when the address matches an entry (with PERMIT_LOCALHOST, 127.0.0.1 and ::1 always match).
int ipaccess_isok(const pbuf_t *list, const struct sockaddr *addr);
int ipaccess_globally_denied(const struct sockaddr *addr);
int ipaccess_globally_allowed(const struct sockaddr *addr);

// Parse one address list text (entries split at blanks, or at commas when the text holds no
// blank; each an address with an optional "/width") into *list, created when null.
void accessaddr_parse_to_pbuf(const char *text, pbuf_t **list);
// Read PERMIT_LOCALHOST, IP_DENY and IP_ALLOW of the general section again (null: the current
// configuration); at start-up and at every refresh or reload.
void ipaccess_refresh(const dynconf3_t *conf);
// Free the general lists (at process exit).
void ipaccess_cleanup(void);

#endif  // KIV_POLICY_IPACCESS_H
