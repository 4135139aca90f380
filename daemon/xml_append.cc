// The value lines of kiv.xml: " <name>value</name>\n", left out for 0 and for empty values.
// Texts use the XML entities and character references (each byte one character).
#include <string.h>

#include "base/text/vbufcodec.h"
#include "base/vbuftype.h"
#include "daemon/xmlspool.h"

namespace {

void open_tag(vbuf_t *buffer, const char *name, bool hex) {
  vbuf_append2(buffer, " <", 2);
  vbuf_append(buffer, name);
  if (hex) vbuf_append(buffer, " encoding='hex'");
  vbuf_appendbyte(buffer, '>');
}

void close_tag(vbuf_t *buffer, const char *name) {
  vbuf_append2(buffer, "</", 2);
  vbuf_append(buffer, name);
  vbuf_append2(buffer, ">\n", 2);
}

void append_number(vbuf_t *buffer, const char *name, int64_t value) {
  if (buffer == nullptr || name == nullptr || value == 0) return;
  open_tag(buffer, name, false);
  vbuf_appendint64(buffer, value);
  close_tag(buffer, name);
}

// A text holding a byte that XML cannot carry even as a reference is written in hexadecimal, as
// the message element does, so that it reads back unchanged.
void append_text(vbuf_t *buffer, const char *name, const char *text, int len) {
  if (buffer == nullptr || name == nullptr || text == nullptr || len <= 0) return;
  const bool hex = !xml_safe_slice(slice_t{static_cast<uint32_t>(len), text});
  open_tag(buffer, name, hex);
  if (hex)
    vbuf_appendhex2(buffer, text, len);
  else
    vbuf_appendcdata2(buffer, text, len);
  close_tag(buffer, name);
}

}  // namespace

void persist_appendxml_int(vbuf_t *buffer, const char *name, int64_t value) {
  append_number(buffer, name, value);
}

void persist_appendxml_time(vbuf_t *buffer, const char *name, time_t value) {
  append_number(buffer, name, static_cast<int64_t>(value));
}

void persist_appendxml_string(vbuf_t *buffer, const char *name, const char *text) {
  append_text(buffer, name, text, text != nullptr ? static_cast<int>(strlen(text)) : 0);
}

void persist_appendxml_vbuf(vbuf_t *buffer, const char *name, const vbuf_t *value) {
  if (value == nullptr) return;
  append_text(buffer, name, vbuf_notnull(value), static_cast<int>(vbuf_length(value)));
}

void persist_appendxml_vbuf_hex(vbuf_t *buffer, const char *name, const vbuf_t *value) {
  if (buffer == nullptr || name == nullptr || vbuf_length(value) == 0) return;
  open_tag(buffer, name, true);
  vbuf_appendhex2(buffer, vbuf_notnull(value), static_cast<int>(vbuf_length(value)));
  close_tag(buffer, name);
}
