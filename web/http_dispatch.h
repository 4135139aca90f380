// The split of a request URI that the API server dispatches on: the path up to the first "." or
// "?", the extension between that dot and the "?", and the query after the "?". It splits as the
// pattern "(/[^.\?]*)(\.([^\?]+))?(\?(.*))?" matched at the start of the URI does (path group 1,
// extension group 3, query group 5).
#ifndef KIV_WEB_HTTP_DISPATCH_H
#define KIV_WEB_HTTP_DISPATCH_H

#include "base/text/slice.h"

typedef struct http_url_parts_s {
  slice_t path;       // never empty after a successful split: begins with "/"
  slice_t extension;  // empty when there is none
  slice_t query;      // empty when there is none
  int has_query;      // a "?" followed the path (or its extension)
} http_url_parts_t;

// 0 with the parts (slices of url), or -1 when the URI does not begin with "/" (the pattern does
// not match).
int http_split_url(slice_t url, http_url_parts_t *parts);

#endif  // KIV_WEB_HTTP_DISPATCH_H
