// The UCP-to-SMPP error map of an SMPP connector: a UCP partner's error code (the answer of a
// proxied partner session on a UCP connector) becomes the command_status an SMPP client reads.
// Every SMPP connector starts with the built-in rows; a UCP_TO_SMPP_MAP file adds its lines on
// top (a line for a built-in code replaces it). The reverse maps belong to the UCP driver.
//
// The map is the connector's configuration: built while the connector is created (before its
// threads run), swapped whole by a reload and freed when the connector is cleared. Sessions only
// read it.
#include "connector/connector.h"
#include "message/store/tcdriver.h"
#include "protocol/drivers.h"
#include "protocol/smpp/smpp.h"

namespace {

// UCP error codes from first to last (inclusive) and the command_status they become.
struct Row {
  int first, last, status;
};

constexpr Row kBuiltIn[] = {
    {1, 1, 0x08},    {2, 2, 0xFF},    {3, 4, 0x03},    {5, 5, 0x64},    {6, 6, 0x0B},
    {7, 7, 0x0D},    {8, 11, 0xFF},   {12, 13, 0x06},  {14, 21, 0xFF},  {22, 22, 0x62},
    {23, 23, 0x15},  {24, 24, 0xC2},  {25, 25, 0xFF},  {26, 26, 0x15},  {27, 27, 0x0C},
    {28, 30, 0xFF},  {31, 32, 0x15},  {33, 38, 0xFF},  {103, 103, 0x15}, {104, 104, 0x14},
};

}  // namespace

void populate_ucp_to_smpp_map(connector_t *connector) {
  if (connector == nullptr || connector->ucp_to_smpp_map != nullptr) return;
  map_t *map = map_create(MAP_INT);
  for (const Row &r : kBuiltIn)
    for (int code = r.first; code <= r.last; code++) map_add(map, code, r.status);
  connector->ucp_to_smpp_map = map;
}

int smpp_read_ucp_to_smpp_map(connector_t *connector, const char *file) {
  if (connector == nullptr || file == nullptr || *file == '\0') return 0;
  populate_ucp_to_smpp_map(connector);
  // A bad line is reported by the reader; the lines before it stay.
  return map_read(static_cast<map_t *>(connector->ucp_to_smpp_map), slice_from_str(file));
}

void smpp_cleanup_connector(connector_t *connector) {
  if (connector == nullptr) return;
  map_free(static_cast<map_t *>(connector->ucp_to_smpp_map));
  connector->ucp_to_smpp_map = nullptr;
}
