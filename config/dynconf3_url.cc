// The bridge from ADDRESS values to the URL module: builds and frees the url_t of a value.
//
// Until the URL module is part of the build, a stand-in record that only checks for a non-empty
// text keeps ADDRESS values usable; nothing outside this file depends on its layout.
#include <stdlib.h>

#include "config/dynconf3_int.h"

#if __has_include("base/url.h")
#include "base/url.h"

void *dc3_url_create(const vbuf_t *text) { return url_create_from_vbuf(text); }
void dc3_url_free(void *url) { url_free(static_cast<url_t *>(url)); }

#else

namespace {
struct stand_in_url {
  char *text;
};
}  // namespace

void *dc3_url_create(const vbuf_t *text) {
  if (vbuf_length(text) == 0) return nullptr;
  stand_in_url *url = static_cast<stand_in_url *>(calloc(1, sizeof(stand_in_url)));
  if (url == nullptr) return nullptr;
  url->text = vbuf_strdup(text);
  return url;
}

void dc3_url_free(void *url) {
  if (url == nullptr) return;
  free(static_cast<stand_in_url *>(url)->text);
  free(url);
}

#endif
