// One prefix replacement of a connector's REPLACEPREFIX lists: an address that starts with
// `oldstr` gets that part replaced by `newstr`; an empty `oldstr` puts `newstr` in front of every
// address. The lists (list_t of replace_t, freed with replace_destroy) are built when the
// connector is created and only read afterwards.
#ifndef KIV_CONNECTOR_REPLACE_H
#define KIV_CONNECTOR_REPLACE_H

#include "base/text/slice.h"
#include "base/vbuftype.h"

typedef struct replace_s {
  vbuf_t oldstr;
  vbuf_t newstr;
} replace_t;

// Whether the n bytes at a and b are equal. Prefixes are a few bytes long, so a plain loop beats a
// call to memcmp on the address roads.
static inline int replace_bytes_equal(const char *a, const char *b, uint32_t n) {
  for (uint32_t i = 0; i < n; i++)
    if (a[i] != b[i]) return 0;
  return 1;
}

replace_t *replace_create(slice_t oldstr, slice_t newstr);
// The list item free function; null ignored.
void replace_destroy(void *replace);
// Replace the first oldlen bytes of addr (at most its length) by with, in place. REQUIRES: with
// does not point into addr.
void replace_head(vbuf_t *addr, uint32_t oldlen, slice_t with);
// Apply the rule to addr in place; 1 when it changed the address.
int replace_apply(const replace_t *replace, vbuf_t *addr);

#endif  // KIV_CONNECTOR_REPLACE_H
