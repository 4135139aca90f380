// The host allow-list of an outgoing connector (URL_ALLOWED_HOSTS): the hosts and ports that a
// message's own address (its DLRADDRESS read as a URL) may name. Without the key no message
// address is taken as a URL, so the gateway never connects where a client alone says.
//
// The list is checked and written in one form at creation ("host:port" items, one blank between
// them; host names in lower case, IPv6 literals in brackets in their shortest form, ports in
// decimal), so that a match compares the candidate, brought to the same form, item by item.
// Pure functions on their arguments: no state, no lock.
#ifndef KIV_CONNECTOR_CONFIG_ALLOWED_HOSTS_H
#define KIV_CONNECTOR_CONFIG_ALLOWED_HOSTS_H

#include "base/text/slice.h"
#include "base/vbuftype.h"

// Check a URL_ALLOWED_HOSTS value (items "host:port" or "[v6]:port", separated by commas or
// blanks) and replace normalized by its normal form. 0, or -1 with the first unusable item
// described in error (normalized then holds the items before it).
int connector_allowed_hosts_parse(slice_t text, vbuf_t *normalized, vbuf_t *error);

// True when the normal-form list names host (as a parsed URL holds it: an IPv6 literal without
// brackets; names in any case) with port (decimal text, as a parsed URL holds it).
bool connector_allowed_hosts_match(slice_t list, slice_t host, slice_t port);

#endif  // KIV_CONNECTOR_CONFIG_ALLOWED_HOSTS_H
