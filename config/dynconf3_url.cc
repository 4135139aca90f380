// The bridge from ADDRESS values to the URL module: builds and frees the url_t of a value.
//
// The URL functions are referenced weakly: a program that links the URL module (every program that
// uses a URL) gets real url_t objects; one that does not (tools and tests that only read texts) gets
// a stand-in record that only holds the text. Either way one program uses one kind throughout.
#include <stdlib.h>

#include "base/url.h"
#include "config/dynconf3_int.h"

url_t *url_create_from_vbuf(const vbuf_t *text) __attribute__((weak));
void url_free(url_t *url) __attribute__((weak));

namespace {

struct stand_in_url {
  char *text;
};

bool have_url_module() { return &url_create_from_vbuf != nullptr && &url_free != nullptr; }

}  // namespace

void *dc3_url_create(const vbuf_t *text) {
  if (have_url_module()) return url_create_from_vbuf(text);
  if (vbuf_length(text) == 0) return nullptr;
  stand_in_url *url = static_cast<stand_in_url *>(calloc(1, sizeof(stand_in_url)));
  if (url == nullptr) return nullptr;
  url->text = vbuf_strdup(text);
  return url;
}

void dc3_url_free(void *url) {
  if (url == nullptr) return;
  if (have_url_module()) {
    url_free(static_cast<url_t *>(url));
    return;
  }
  free(static_cast<stand_in_url *>(url)->text);
  free(url);
}
