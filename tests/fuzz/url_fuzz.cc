// Fuzz target: URL text as it comes from configuration files and DBCONFIG tables.
#include <stddef.h>
#include <stdint.h>

#include "base/url.h"
#include "base/vbuftype.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  slice_t text{static_cast<uint32_t>(size), reinterpret_cast<const char *>(data)};
  url_t *url = url_create2(text);
  if (url) {
    vbuf_t out;
    vbuf_init0(&out);
    url_print_safe(url, &out);
    vbuf_freeptr(&out);
    url_free(url);
  }
  return 0;
}
