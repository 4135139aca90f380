// Fuzz target: an HTTP request line as a client sends it. The hand-written split is checked
// against the pattern it stands for: both must agree on whether the line holds three words and
// on each of them (the version word as the protocol it names).
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <strings.h>

#include "base/matcher.h"
#include "base/vbuftype.h"
#include "web/http.h"

namespace {

regexp_matcher_t *Pattern() {
  static regexp_matcher_t m;
  static bool ready = matcher_init_regexp(&m, R"(([^\s]+)\s+([^\s]+)\s+([^\s]+))") == 0;
  return ready ? &m : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > HTTP_MAX_REQUESTLINE) return 0;
  slice_t line{static_cast<uint32_t>(size), reinterpret_cast<const char *>(data)};
  http_request_t req;
  http_request_init(&req);
  int rc = http_parse_requestline(nullptr, &req, line);
  regexp_matcher_t *m = Pattern();
  int n = matcher_match2(m, line.ptr, static_cast<int>(line.len));
  if ((rc == 0) != (n >= 4)) __builtin_trap();
  if (rc == 0) {
    const vbuf_t *method = matcher_result_vbuf(m, 1);
    const vbuf_t *target = matcher_result_vbuf(m, 2);
    const vbuf_t *version = matcher_result_vbuf(m, 3);
    // HTTP/1.0 is 10, HTTP/1.1 to 1.9 are 11, every other version word 0.
    int protocol = 0;
    if (vbuf_length(version) == 8 && strncasecmp(version->ptr, "HTTP/1.", 7) == 0) {
      const char minor = version->ptr[7];
      protocol = minor == '0' ? 10 : minor >= '1' && minor <= '9' ? 11 : 0;
    }
    if (protocol != req.protocol) __builtin_trap();
    if (req.nmethod == HTTP_METHOD_UNKNOWN && vbuf_compare(method, &req.method) != 0)
      __builtin_trap();
    if (target->ptr[0] == '/' && vbuf_compare(target, &req.url) != 0) __builtin_trap();
  }
  http_request_destroy(&req);
  return 0;
}
