// Stand-in until the UCP driver lands: the UCP tables that connector creation prepares are empty.
//
// There are no tables to load yet, and no network error map to build.
#include "connector/connector.h"
#include "protocol/drivers.h"

void ucp_load_maps(connector_t * /*connector*/, const vbuf_t * /*general_map_file*/) {}

void ucp_populate_network_tree(void) {}
