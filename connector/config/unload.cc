// Emptying a connector's text replacement list (connector_clear_replacements): every replacement
// is freed, the list itself stays with its owner. The driver unload
// (connector_unload_plugins) and the connector's own free functions live with the connector
// record in connector.cc.
#include "base/list.h"
#include "connector/config/creation.h"
#include "connector/connector.h"
#include "connector/config/replace.h"

void connector_clear_replacements(list_t *list) {
  if (list == nullptr) return;
  replace_t *r;
  while ((r = static_cast<replace_t *>(list_extractfirst(list))) != nullptr) replace_destroy(r);
}
