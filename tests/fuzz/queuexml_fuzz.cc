// Fuzz target: queued messages read from an XML import file.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <stddef.h>
#include <stdint.h>

#include "message/queuetype.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  xmlDocPtr doc = xmlReadMemory(reinterpret_cast<const char *>(data), static_cast<int>(size),
                                "import.xml", nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR |
                                XML_PARSE_NOWARNING);
  // Without XML_PARSE_RECOVER, malformed input gives no document, so only well-formed XML gets
  // past here.
  if (!doc) return 0;
  xmlNodePtr root = xmlDocGetRootElement(doc);
  // Only direct children of the root are read, whatever the root's name.
  for (xmlNodePtr n = root ? root->children : nullptr; n; n = n->next) {
    // Line breaks between elements are text nodes in this list.
    if (n->type != XML_ELEMENT_NODE) continue;
    QE *qe = queue_readxml(n);
    qe_free0(qe);
  }
  xmlFreeDoc(doc);
  return 0;
}
