// INTERIM cookie jar until that code lands: an empty jar that neither parses nor writes cookies.
#include "base/pbuf.h"
#include "base/xmalloc.h"
#include "web/cookie.h"

cookiejar_t *cookiejar_create(void) {
  auto *jar = static_cast<cookiejar_t *>(log_calloc(1, sizeof(cookiejar_t), "cookiejar"));
  jar->cookies = pbuf_create(4, 0, nullptr);
  return jar;
}

void cookiejar_free(cookiejar_t *jar) {
  if (jar == nullptr) return;
  pbuf_free(jar->cookies);
  zrt_free(jar);
}

void cookieparse(cookiejar_t *, slice_t, slice_t, slice_t) {}
void cookiejar_expire(cookiejar_t *) {}
void cookie_appendformatted(cookiejar_t *, const http_request_t *, vbuf_t *) {}
void cookie_appendformattedreply(cookiejar_t *, const http_request_t *, vbuf_t *) {}
