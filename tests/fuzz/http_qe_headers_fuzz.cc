// Fuzz target: the HTTP_HEADERS options of a message. The input, cut at every byte 0x01, gives the
// option texts; they are checked into a request's extra header lines, which must then be clean
// field lines: each a token name, a colon and a value without CR, LF or NUL, ending in one CRLF,
// none of them a field the request writer owns.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "message/ozm.h"
#include "message/queuetype.h"
#include "web/http.h"

namespace {

const char *const kOwn[] = {"host:", "content-length:", "transfer-encoding:", "connection:",
                            "authorization:"};

void CheckLine(const char *p, size_t len) {
  const char *colon = static_cast<const char *>(memchr(p, ':', len));
  if (colon == nullptr || colon == p) abort();
  for (const char *q = p; q < p + len; q++)
    if (*q == '\r' || *q == '\n' || *q == '\0') abort();
  for (const char *own : kOwn)
    if (static_cast<size_t>(colon - p + 1) == strlen(own) && strncasecmp(p, own, strlen(own)) == 0)
      abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 16 * 1024) return 0;
  static bool ready = [] {
    ozm_init_options();
    return true;
  }();
  (void)ready;
  QE *qe = qe_create_at(1700000000);
  const char *text = reinterpret_cast<const char *>(data), *end = text + size;
  for (const char *p = text; p <= end;) {
    const char *cut = static_cast<const char *>(memchr(p, 1, end - p));
    const char *stop = cut != nullptr ? cut : end;
    qe_option_add2(qe, OZM_KEY_HTTP_HEADERS, p, static_cast<int>(stop - p));
    p = stop + 1;
  }
  http_request_t req;
  http_request_init(&req);
  http_request_add_qe_headers(&req, qe);
  const char *h = vbuf_notnull(&req.request_headers);
  const size_t hlen = vbuf_length(&req.request_headers);
  for (size_t at = 0; at < hlen;) {
    const char *crlf = static_cast<const char *>(memmem(h + at, hlen - at, "\r\n", 2));
    if (crlf == nullptr) abort();  // every line ends in CRLF
    CheckLine(h + at, static_cast<size_t>(crlf - h - at));
    at = static_cast<size_t>(crlf - h) + 2;
  }
  http_request_destroy(&req);
  qe_free0(qe);
  return 0;
}
