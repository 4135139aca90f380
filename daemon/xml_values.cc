// Reading one value element of kiv.xml: its text as a number, bytes or a heap string.
//
// Texts come from the parser as UTF-8; the writer put each byte as one character, so characters up
// to U+00FF are turned back into those bytes. With encoding='hex' the text is the bytes in
// hexadecimal.
#include <libxml/tree.h>
#include <stdlib.h>
#include <string.h>

#include "base/text/gsmchar.h"
#include "base/vbuftype.h"
#include "base/text/xstring.h"
#include "daemon/xmlspool.h"

namespace {

struct xml_text {
  xmlChar *text;
  explicit xml_text(const xmlNode *node) : text(xmlNodeGetContent(node)) {}
  ~xml_text() { xmlFree(text); }
  xml_text(const xml_text &) = delete;
  xml_text &operator=(const xml_text &) = delete;
  const char *str() const { return text != nullptr ? reinterpret_cast<const char *>(text) : ""; }
};

bool is_hex(const xmlNode *node) {
  xmlChar *enc = xmlGetProp(node, reinterpret_cast<const xmlChar *>("encoding"));
  bool hex = enc != nullptr && strcmp(reinterpret_cast<const char *>(enc), "hex") == 0;
  xmlFree(enc);
  return hex;
}

// The element's value into out; false when it is empty or not valid hexadecimal.
bool element_bytes(const xmlNode *node, const char *name, vbuf_t *out) {
  if (node == nullptr || node->type != XML_ELEMENT_NODE || name == nullptr || out == nullptr ||
      strcmp(reinterpret_cast<const char *>(node->name), name) != 0)
    return false;
  xml_text content(node);
  const char *text = content.str();
  const int len = static_cast<int>(strlen(text));
  if (len == 0) return false;
  if (is_hex(node)) {
    if (!valid_hexmessage(text)) return false;
    vbuf_init_from_hex(out, text, len);
    return true;
  }
  vbuf_init(out);
  conv_utf8_to_latin1(text, len, out, '?');
  return vbuf_length(out) > 0;
}

}  // namespace

int64_t persist_parsexml_int(xmlDoc * /*doc*/, xmlNode *node) {
  if (node == nullptr) return 0;
  xml_text content(node);
  return strtoll(content.str(), nullptr, 10);
}

int persist_parsexml_match_vbuf(xmlDoc * /*doc*/, xmlNode *node, const char *name,
                                vbuf_t *buffer) {
  vbuf_t value;
  vbuf_init0(&value);
  const bool ok = element_bytes(node, name, &value);
  if (ok) vbuf_set_slice(buffer, slice_from_vbuf(&value));
  vbuf_freeptr(&value);
  return ok ? 0 : -1;
}

int persist_parsexml_match_string(xmlDoc * /*doc*/, xmlNode *node, const char *name,
                                  char **string) {
  if (string == nullptr) return -1;
  vbuf_t value;
  vbuf_init0(&value);
  const bool ok = element_bytes(node, name, &value);
  if (ok) {
    free(*string);
    *string = vbuf_strdup(&value);
  }
  vbuf_freeptr(&value);
  return ok ? 0 : -1;
}
