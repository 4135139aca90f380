// INTERIM report builder until the report messages land: no report is made; the record's step
// ends as the store says (kept or removed by its status). Weak, so the real builder replaces it.
#include "services/dlr_records.h"
#include "services/dlr_report.h"

#define KIV_WEAK __attribute__((weak))

KIV_WEAK int dlr_send2(connectorchild_t * /*cc*/, dlr_t *dlr, slice_t /*source*/,
                       slice_t /*dest*/, dlrinfo_t *info, qeid_t * /*qeid*/) {
  if (dlr == nullptr) return 0;
  dlr_keepifneeded(dlr, info != nullptr ? static_cast<int>(info->status) : 0);
  return 1;
}
KIV_WEAK void dlr_update_charge(connectorchild_t * /*cc*/, dlr_t * /*dlr*/, const QE * /*qe*/) {}
KIV_WEAK void dlr_keep_or_remove(QE * /*report*/, dlr_t *dlr, int status) {
  dlr_keepifneeded(dlr, status);
}
