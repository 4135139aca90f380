// Form data of an API request (a query string or an application/x-www-form-urlencoded body) split
// into parameters.
//
// The text is cut at "=", "&", CR and LF. A segment ended by "=" is URL-decoded and becomes the
// current key; a segment ended by any other delimiter (or the end of the text) is a value of the
// current key. So a segment without "=" is a further value of the key before it ("DESTADDR=1&2"
// gives two DESTADDR values), the text between two "=" of one segment is its key, and pairs with
// an empty key or an empty value give nothing. Keys keep their case.
#include "base/text/util.h"
#include "base/vbuftype.h"
#include "web/postdata.h"

namespace {

// The segment's bytes URL-decoded into out (replacing what it held).
void decode_into(vbuf_t *out, const char *bytes, uint32_t len) {
  vbuf_init(out);
  vbuf_append2(out, bytes, static_cast<int>(len));
  out->len = static_cast<uint32_t>(unescape_url(out->ptr, static_cast<int>(out->len)));
}

bool is_delimiter(char c) { return c == '=' || c == '&' || c == '\r' || c == '\n'; }

}  // namespace

int postdata_parse(slice_t text, postdata_add_t add, void *target) {
  if (text.ptr == nullptr) return 0;
  vbuf_t key, value;
  vbuf_init0(&key);
  vbuf_init0(&value);
  uint32_t start = 0;
  for (uint32_t i = 0; i <= text.len; i++) {
    if (i < text.len && !is_delimiter(text.ptr[i])) continue;
    const uint32_t n = i - start;
    if (i < text.len && text.ptr[i] == '=') {
      decode_into(&key, text.ptr + start, n);
    } else if (n > 0 && vbuf_length(&key) > 0) {
      decode_into(&value, text.ptr + start, n);
      if (add != nullptr) add(target, &key, vbuf_notnull(&value), static_cast<int>(value.len));
    }
    start = i + 1;
  }
  vbuf_freeptr(&key);
  vbuf_freeptr(&value);
  return 1;
}
