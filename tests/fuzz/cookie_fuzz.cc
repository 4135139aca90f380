// Fuzz target: cookie field values as peers send them. The input up to the first line feed is a
// Set-Cookie value of a reply, the rest a Cookie value of a request; both go into one jar, which
// is then expired and written as the Cookie lines of a request and the Set-Cookie lines of a reply.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "base/pbuf.h"
#include "base/vbuftype.h"
#include "web/cookie.h"
#include "web/http.h"
#include "web/httptype.h"
#include "web/rfc822.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  const char *lf = static_cast<const char *>(memchr(text, '\n', size));
  uint32_t first = lf ? static_cast<uint32_t>(lf - text) : static_cast<uint32_t>(size);
  slice_t setcookie{first, text};
  slice_t cookie = lf ? slice_t{static_cast<uint32_t>(size - first - 1), lf + 1} : slice_t{0, nullptr};

  cookiejar_t *jar = cookiejar_create();
  cookieparse(jar, setcookie, slice_from_str("gw.example.com"), slice_from_str("/api/v1/send"));
  cookieparse(jar, cookie, slice_from_str("www.example.com"), slice_from_str("/bin/send?a=/b"));
  cookiejar_expire(jar);

  http_request_t req;
  http_request_init(&req);
  vbuf_set_slice(&req.host, slice_from_str("gw.example.com"));
  vbuf_set_slice(&req.url, slice_from_str("/api/v1/send"));
  rfc822_addfield(req.headers, slice_from_str("Host"), slice_from_str("www.example.com:8080"));
  vbuf_t out;
  vbuf_init0(&out);
  cookie_appendformatted(jar, &req, &out);
  cookie_appendformattedreply(jar, &req, &out);
  vbuf_freeptr(&out);
  http_request_destroy(&req);
  cookiejar_free(jar);
  return 0;
}
