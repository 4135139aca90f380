// Fuzz target: request URIs as the API server splits them for its dispatch; the hand-written split
// must agree with the dispatch pattern on every input.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "tests/web/http_urlsplit.h"
#include "web/http_dispatch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  http_url_parts_t parts;
  const int rc = http_split_url(slice_t{static_cast<uint32_t>(size), text}, &parts);
  const PatternSplit want = pattern_split(text, size);
  if ((rc == 0) != want.matched) abort();
  if (rc != 0) return 0;
  if (slice_text(parts.path) != want.path || slice_text(parts.extension) != want.extension ||
      slice_text(parts.query) != want.query || (parts.has_query != 0) != want.has_query)
    abort();
  return 0;
}
