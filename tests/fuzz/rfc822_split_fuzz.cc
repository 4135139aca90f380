// Fuzz target: a received header line split by the hot-path scanner must give exactly the field
// that the header pattern gives (or no field for both); any difference aborts.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "base/matcher.h"
#include "base/pbuf.h"
#include "base/vbuftype.h"
#include "web/rfc822.h"

namespace {

bool same(const vbuf_t &a, const vbuf_t &b) {
  return a.len == b.len && memcmp(a.ptr, b.ptr, a.len) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static regexp_matcher_t matcher;
  static bool ready = matcher_init_regexp(&matcher, "([^:]+):\\s*(.+)") == 0;
  if (!ready) abort();
  if (size > 4096) return 0;
  slice_t line{static_cast<uint32_t>(size), reinterpret_cast<const char *>(data)};
  pbuf_t *scanned = pbuf_create(0, 0, rfc822_headerfield_free);
  pbuf_t *matched = pbuf_create(0, 0, rfc822_headerfield_free);
  int rc = rfc822_addline(scanned, line);
  vbuf_t text;
  vbuf_init_slice(&text, line);
  int mrc = rfc822_splitandadd(matched, &text, &matcher);
  vbuf_freeptr(&text);
  if ((rc == 0) != (mrc == 0) || pbuf_size(scanned) != pbuf_size(matched)) abort();
  if (pbuf_size(scanned) == 1) {
    auto *a = static_cast<const rfc822_headerfield_t *>(pbuf_getat(scanned, 0));
    auto *b = static_cast<const rfc822_headerfield_t *>(pbuf_getat(matched, 0));
    if (!same(a->key, b->key) || !same(a->value, b->value)) abort();
  }
  pbuf_free(scanned);
  pbuf_free(matched);
  return 0;
}
