// Reading a <qe> element of the XML export back into a QE.
//
// Each child element names an option by its keyword in lower case or as "num_" and the number.
// encoding='hex' is accepted on any element; other values are text whose code points up to 255
// are the option's bytes (the export writes bytes as ISO-8859-1 code points).
#include <libxml/tree.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/text/gsmchar.h"
#include "base/log.h"
#include "base/text/numparse.h"
#include "base/vbuftype.h"
#include "base/text/xstring.h"
#include "message/queuetype.h"

namespace {

const char *name_of(const xmlNode *node) { return (const char *)node->name; }

// The option number of an element name; 0 when it names none.
int key_of(const char *name) {
  if (strncmp(name, "num_", 4) == 0) {
    int64_t key = 0;
    int rc = num_parse(name + 4, strlen(name + 4), 10, 1, INT_MAX, &key, nullptr);
    return rc == NUM_OK ? (int)key : 0;
  }
  std::string upper(name);
  for (char &c : upper) c = (char)toupper((unsigned char)c);
  const ozm_kwh_t *kwh = ozm_getkwh((int)upper.size(), upper.data());
  return kwh && strcmp(kwh->keyword, upper.c_str()) == 0 ? kwh->key : 0;
}

bool is_hex(const xmlNode *node) {
  xmlChar *enc = xmlGetProp(node, (const xmlChar *)"encoding");
  bool hex = enc && strcmp((const char *)enc, "hex") == 0;
  xmlFree(enc);
  return hex;
}

// The element's value as bytes; false when a hex value does not decode.
bool element_value(const xmlNode *node, vbuf_t *out) {
  xmlChar *content = xmlNodeGetContent(node);
  const char *text = content ? (const char *)content : "";
  bool ok = true;
  vbuf_init(out);
  if (is_hex(node)) {
    ok = valid_hexmessage(text) != 0;
    if (ok) vbuf_init_from_hex(out, text, (int)strlen(text));
  } else {
    conv_utf8_to_latin1(text, (int)strlen(text), out, '?');
  }
  xmlFree(content);
  return ok;
}

}  // namespace

QE *queue_readxml(const struct _xmlNode *node) {
  if (!node || node->type != XML_ELEMENT_NODE || strcmp(name_of(node), "qe") != 0) return nullptr;
  QE *qe = qe_create();
  if (!qe) return nullptr;
  vbuf_t value;
  vbuf_init0(&value);
  for (const xmlNode *child = node->children; child; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    const char *name = name_of(child);
    if (!element_value(child, &value)) {
      xlog(XLOG_WARNING, "%s: element <%s> holds no valid hexadecimal value, ignored\n", __func__,
           name);
      continue;
    }
    if (strcmp(name, "holduntil") == 0) {
      qe->holduntil.tv_sec = (time_t)vbuf_atoi64(&value, 0);
      qe->holduntil.tv_usec = 0;
      continue;
    }
    if (strcmp(name, "tries") == 0) {
      qe->tries = vbuf_atoi(&value, 0);
      continue;
    }
    int key = key_of(name);
    if (key <= 0) {
      xlog(XLOG_INFO, "%s: unknown element <%s> ignored\n", __func__, name);
      continue;
    }
    qe_option_add2(qe, key, vbuf_notnull(&value), (int)vbuf_length(&value));
    // An exported header is the one that was generated: it keeps a single part's concatenation
    // element, so that it exports the same bytes again.
    if (key == OZM_KEY_UDH && qe->udh) qe->udh->flags |= UDH_FLAG_KEEP_CONCAT;
  }
  vbuf_freeptr(&value);
  return qe;
}
