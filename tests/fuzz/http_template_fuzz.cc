// Fuzz target: URL templates. The input up to the first NUL byte is the template, the rest the
// message text (its first byte choosing the charcode: ISO-8859-1, UCS-2, UTF-8 or 8-bit); the
// template is expanded for a message with that text, an id and two addresses.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "base/text/gsmchar.h"
#include "base/vbuftype.h"
#include "message/ozm.h"
#include "message/record/messagetype.h"
#include "web/httpclient.h"

namespace {

const int kCharcodes[] = {CHARCODE_LATIN1, CHARCODE_UCS2, CHARCODE_UTF8, CHARCODE_8BIT};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 16 * 1024) return 0;
  const char *text = reinterpret_cast<const char *>(data);
  const char *nul = static_cast<const char *>(memchr(text, 0, size));
  const size_t tlen = nul != nullptr ? static_cast<size_t>(nul - text) : size;
  message_t m;
  message_init(&m);
  vbuf_append(&m.id, "1F2E");
  vbuf_append(&m.sourceaddr, "+49 30 \xe9");
  vbuf_append(&m.destaddr, "49176");
  if (nul != nullptr && nul + 1 < text + size) {
    m.charcode = kCharcodes[static_cast<unsigned char>(nul[1]) % 4];
    vbuf_append2(&m.message, nul + 2, static_cast<int>(text + size - nul - 2));
  }
  vbuf_t out;
  vbuf_init0(&out);
  http_expand_template(&out, slice_t{static_cast<uint32_t>(tlen), text}, &m, "(fuzz,0)");
  // Everything that came from a field is encoded: no expansion holds a byte the template lacks
  // but for the encodings' own ("%", "+", digits and letters).
  for (size_t i = 0; i < vbuf_length(&out); i++) {
    const unsigned char c = static_cast<unsigned char>(vbuf_notnull(&out)[i]);
    if (c != '%' && c != '+' && !memchr(text, c, tlen) && !((c >= '0' && c <= '9') ||
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'))
      abort();
  }
  vbuf_freeptr(&out);
  message_destroy(&m);
  return 0;
}
