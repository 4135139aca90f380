// Fuzz target: receipts as drivers hand them to the delivery-report store. The input's lines are
// the receipt's SMSC id, error text, info text, destination, source and part id; its first byte
// picks the status and the connector's DLR_IDSTRIP, DLRMINMATCHLENGTH, DLR_ERR_HEX and
// DLRIGNOREKEYWORD. A few silent records wait under ids with and without leading zeros. Whatever
// the receipt, no record is left in use.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "config/ozmstatus.h"
#include "connector/connector.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"
#include "message/ozm.h"
#include "services/dlr.h"
#include "services/dlr_match.h"
#include "services/dlr_records.h"

namespace {

connector_t *connector;
connectorchild_t *cc;

void setup() {
  ozm_init_options();
  connector = connector_create("smsc");
  cc = connectorchild_create(connector, 0);
}

void add_record(const char *id, const char *keyword, const char *dest, const char *source) {
  dlr_t *dlr = dlr_create();
  vbuf_append(&dlr->id, id);
  vbuf_append(&dlr->keyword, keyword);
  vbuf_append(&dlr->destaddr, dest);
  vbuf_append(&dlr->sourceaddr, source);
  dlr->status = DLRVALUE_FINAL;
  dlr->flags = DLR_FLAG_FAKE;  // absorbs its receipts: no report is routed
  dlr->expires = 2000000000;
  if (dlr_cache(dlr) != 0) dlr_free(dlr);
}

int busy_visit(const dlr_t *dlr, void * /*arg*/) { return dlr->busy != 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  if (size == 0) return 0;
  const uint8_t knobs = data[0];
  std::vector<std::string> fields(6);
  size_t f = 0;
  for (size_t i = 1; i < size && f < fields.size(); i++) {
    if (data[i] == '\n') {
      f++;
      continue;
    }
    fields[f] += static_cast<char>(data[i]);
  }

  connector->dlr_idstrip = static_cast<int8_t>(knobs & 0x3);
  connector->dlrminmatchlength = (knobs >> 2) & 0x3;
  connector->flags2 = (knobs & 0x10) ? CONNECTOR_FLAG2_DLR_ERR_HEX : 0;
  connector->flags = (knobs & 0x20) ? CONNECTOR_FLAG_DLRIGNOREKEYWORD : 0;

  dlr_store_clear();
  add_record("a1", "42", "4915100000", "4930123");
  add_record("a2", "0042", "4915100001", "4930123");
  add_record("b", "7", "4915100000", "4930124");
  add_record("3f2a-uuid", "x-9", "", "");

  dlrinfo_t info;
  dlrinfo_init(&info);
  info.status = static_cast<ozm_status_t>((knobs >> 6) + 1);
  vbuf_append2(&info.keyword, fields[0].data(), static_cast<int>(fields[0].size()));
  info.err = slice_t{static_cast<uint32_t>(fields[1].size()), fields[1].data()};
  info.infotext = slice_t{static_cast<uint32_t>(fields[2].size()), fields[2].data()};
  info.part_id = slice_t{static_cast<uint32_t>(fields[5].size()), fields[5].data()};
  const slice_t dest{static_cast<uint32_t>(fields[3].size()), fields[3].data()};
  const slice_t source{static_cast<uint32_t>(fields[4].size()), fields[4].data()};
  dlr_extract_and_send(cc, source, dest, &info, nullptr);
  dlrinfo_destroy(&info);
  if (dlr_list_foreach(DLR_LIST_EXPIRES, busy_visit, nullptr) != 0) abort();
  return 0;
}
