// INTERIM versions of the protocol drivers' services that the connector framework calls before the
// drivers exist: the clean-up of the error-code maps that a connector's configuration owns, so that
// clearing and freeing a connector releases them. The drivers' own code replaces this file.
#include "connector/connector.h"
#include "message/tcdriver.h"
#include "protocol/drivers.h"

namespace {

void free_map(void **map) {
  map_free(static_cast<map_t *>(*map));
  *map = nullptr;
}

}  // namespace

void smpp_cleanup_connector(connector_t *connector) {
  if (connector == nullptr) return;
  free_map(&connector->ucp_to_smpp_map);
}

void ucp_cleanup_connector(connector_t *connector) {
  if (connector == nullptr) return;
  free_map(&connector->smpp_to_ucp_ec_map);
  free_map(&connector->smpp_nec_to_ucp_rsn_merr_map);
  free_map(&connector->merr_to_mers_map);
}
