// INTERIM matching until receipt matching lands: nothing matches and an unmatched receipt goes
// nowhere. Weak, so the real matcher replaces it.
#include "services/dlr_match.h"

#define KIV_WEAK __attribute__((weak))

KIV_WEAK dlr_t *dlr_extract(connectorchild_t * /*cc*/, const char * /*keyword*/, int /*len*/,
                            dlrinfo_t * /*info*/) {
  return nullptr;
}
KIV_WEAK int dlr_receipt_unmatched(connectorchild_t * /*cc*/, slice_t /*source*/,
                                   slice_t /*dest*/, dlrinfo_t * /*info*/, qeid_t * /*qeid*/) {
  return 0;
}
