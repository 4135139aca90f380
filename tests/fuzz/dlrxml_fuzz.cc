// Fuzz target: the <dlr> elements of an XML import file, read into the delivery-report store
// (in memory) with their parts, options and delay, then the store emptied again.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <stddef.h>
#include <stdint.h>

#include "daemon/xmlspool.h"
#include "message/ozm.h"
#include "services/dlr_db.h"
#include "services/dlr_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    ozm_init_options();
    dlr_db_setbackend(0);  // records in memory only
    return true;
  }();
  (void)once;
  xmlDocPtr doc =
      xmlReadMemory(reinterpret_cast<const char *>(data), static_cast<int>(size), "import.xml",
                    nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) return 0;
  xmlNodePtr root = xmlDocGetRootElement(doc);
  for (xmlNodePtr n = root ? root->children : nullptr; n; n = n->next)
    if (n->type == XML_ELEMENT_NODE) persist_parsexml_dlr(doc, n, nullptr);
  xmlFreeDoc(doc);
  dlr_store_clear();
  return 0;
}
