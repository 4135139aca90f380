// The bridge from ADDRESS values to the URL module: builds and frees the url_t of a value.
#include "base/url.h"
#include "config/dynconf3_int.h"

void *dc3_url_create(const vbuf_t *text) {
  return url_create_from_vbuf(text);
}

void dc3_url_free(void *url) { url_free(static_cast<url_t *>(url)); }
