// Connector creation from a configuration, with the plug-ins and SAT pools it depends on.
#include "connector/creation.h"
#include "daemon/startup.h"

int update_connectors(dynconf3_t *conf, int update, int testonly, int init_db) {
  return update_connectors_and_deps(conf, update, testonly, init_db);
}

int update_connectors_and_deps(dynconf3_t *conf, int update, int testonly, int) {
  return connector_createall(conf, update, testonly);
}
