// IP access lists: which peer addresses may connect (connector lists and the general IP_DENY and
// IP_ALLOW lists). Lists are built when the configuration is read and only read afterwards.
#ifndef KIV_POLICY_IPACCESS_H
#define KIV_POLICY_IPACCESS_H

#include <sys/socket.h>

#include "base/pbuf.h"

// Resolve host and add each of its addresses with the prefix width (-1 = whole address); 0 on
// success, non-zero (logged) when the name does not resolve.
int ipaccess_add(pbuf_t *list, const char *host, int width);
// Parse access-list texts (addresses, networks) into the list (created when null).
void ipaccess_parse_vbufs(pbuf_t *values, pbuf_t **list);
// 1 when the address matches an entry (with PERMIT_LOCALHOST, 127.0.0.1 and ::1 always match).
int ipaccess_isok(const pbuf_t *list, const struct sockaddr *addr);
int ipaccess_globally_denied(const struct sockaddr *addr);
int ipaccess_globally_allowed(const struct sockaddr *addr);

#endif  // KIV_POLICY_IPACCESS_H
