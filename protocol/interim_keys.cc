// Stand-in until the UCP driver lands: the per-connector map files are checked, then dropped.
//
// The connector key groups read them. Each file is read and checked as the drivers' maps are, then
// dropped: the connector keeps no map yet.
#include "message/store/tcdriver.h"
#include "protocol/drivers.h"

namespace {

int check_map(maptype_t type, const char *file) {
  if (file == nullptr || *file == '\0') return 0;
  map_t *map = map_create(type);
  int rc = map_read(map, slice_from_str(file));
  map_free(map);
  return rc;
}

}  // namespace

// the result of reading the file; nothing is kept.
int ucp_read_esme_to_ec_map(connector_t * /*connector*/, const char *file) {
  return check_map(MAP_INT, file);
}

// the result of reading the file; nothing is kept.
int ucp_read_smpp_nec_to_ucp_map(connector_t * /*connector*/, const char *file) {
  return check_map(MAP_INT_INT, file);
}

// the file is read and dropped.
void ucp_read_merr_to_mers_map(connector_t * /*connector*/, const char *file) {
  check_map(MAP_INT, file);
}
